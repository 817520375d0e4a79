// Searching and sorting: FindInList, SortList.
#include <algorithm>

#include "lists/gen_list.h"
#include "lists/list_nodes.h"
#include "text/strings.h"

using namespace genlist;

uint16_t FindInList(ConstStr pattern, List l, uint16_t from, uint16_t to, uint16_t& offset) {
  ListHeader* h = Resolve(l);
  if (h == nullptr) {
    ListStatus = 3;
    return 0;
  }
  if (!Seek(h, from)) return 0;
  const uint16_t m = Length(pattern);
  const bool up = to > from;
  ListNode* node = NodeAt(h->cursor);
  for (;;) {
    if (m > 0) {
      const uint16_t p = FindBlock(pattern.data(), m, ElementBytes(node), node->size);
      if (p < node->size) {
        offset = p;
        ListStatus = 0;
        return h->position;
      }
    }
    const bool last = h->position == to;
    const NodeRef step = up ? node->next : node->previous;
    if (step == kNilNode) break;
    h->cursor = step;
    node = NodeAt(step);
    h->position = up ? h->position + 1 : h->position - 1;
    if (last) break;
  }
  ListStatus = 0;
  return 0;
}

namespace {

// Node fields are packed and unaligned: they are moved by value. Where the
// bytes lie moves with them; where each node lies stays.
void Exchange(ListNode* x, ListNode* y) {
  const bool registered = BytesRegistered(x);
  const uint16_t size = x->size;
  const int16_t kind = x->kind;
  const Handle data = x->data;
  x->bulk = BulkFlags(BytesRegistered(y), InNodeBlock(x));
  x->size = y->size;
  x->kind = y->kind;
  x->data = y->data;
  y->bulk = BulkFlags(registered, InNodeBlock(y));
  y->size = size;
  y->kind = kind;
  y->data = data;
}

class Sorter {
 public:
  explicit Sorter(CompareProc compare) : compare_(compare) {}

  // Sorts the len elements lo..hi by exchanging contents. A pass scans
  // from both ends towards each other and exchanges the pairs that stand on
  // the wrong side of the pivot; scans stop at elements equal to it, so runs
  // of equal elements split evenly instead of one at a time. The smaller part
  // of each pass is sorted by recursion, the larger by the loop, so the depth
  // stays logarithmic.
  void Sort(ListNode* lo, ListNode* hi, uint32_t len) {
    while (len > 1) {
      if (len >= 3) MedianToFront(lo, len);
      // lo holds the pivot and keeps it until the pass ends.
      const void* pivot = ElementBytes(lo);
      const uint16_t pivotSize = lo->size;
      ListNode* up = lo;
      uint32_t upAt = 0;
      ListNode* down = nullptr;  // one past hi
      uint32_t downAt = len;
      for (;;) {
        do {
          up = NodeAt(up->next);
          ++upAt;
        } while (upAt < len - 1 && compare_(pivot, pivotSize, ElementBytes(up), up->size) > 0);
        do {
          down = downAt == len ? hi : NodeAt(down->previous);
          --downAt;
        } while (downAt > 0 && compare_(ElementBytes(down), down->size, pivot, pivotSize) > 0);
        if (upAt >= downAt) break;
        Exchange(up, down);
      }
      // The pivot goes between the parts: before it none sorts after it,
      // after it none sorts before it.
      Exchange(lo, down);
      const uint32_t before = downAt;
      const uint32_t after = len - 1 - downAt;
      if (before < after) {
        if (before > 1) Sort(lo, NodeAt(down->previous), before);
        if (after < 2) return;
        lo = NodeAt(down->next);
        len = after;
      } else {
        if (after > 1) Sort(NodeAt(down->next), hi, after);
        if (before < 2) return;
        hi = NodeAt(down->previous);
        len = before;
      }
    }
  }

 private:
  bool After(const ListNode* x, const ListNode* y) {
    return compare_(ElementBytes(x), x->size, ElementBytes(y), y->size) > 0;
  }

  // The median of three elements taken at pseudo-random places becomes the
  // pivot. Fixed places (first, middle, last) meet the leftovers of earlier
  // passes again: on reversed input the largest element travels to the front
  // of the right part and is sampled once more, pass after pass.
  void MedianToFront(ListNode* lo, uint32_t len) {
    uint32_t at[3] = {Next() % len, Next() % len, Next() % len};
    std::sort(at, at + 3);
    ListNode* sample[3];
    ListNode* node = lo;
    uint32_t position = 0;
    for (int k = 0; k < 3; ++k) {
      for (; position < at[k]; ++position) node = NodeAt(node->next);
      sample[k] = node;
    }
    ListNode* a = sample[0];
    ListNode* b = sample[1];
    ListNode* c = sample[2];
    ListNode* median;
    if (After(a, b)) {
      median = After(b, c) ? b : (After(a, c) ? c : a);
    } else {
      median = !After(b, c) ? b : (After(a, c) ? a : c);
    }
    if (median != lo) Exchange(median, lo);
  }

  // xorshift: the same sequence for every sort, so results repeat exactly.
  uint32_t Next() {
    random_ ^= random_ << 13;
    random_ ^= random_ >> 17;
    random_ ^= random_ << 5;
    return random_;
  }

  uint32_t random_ = 2463534242u;
  CompareProc compare_;
};

}  // namespace

void SortList(List l, CompareProc compare) {
  ListHeader* h = Resolve(l);
  if (h == nullptr) {
    ListStatus = 3;
    return;
  }
  ListStatus = 0;
  if (h->count < 2) return;
  Sorter(compare).Sort(NodeAt(h->first), NodeAt(h->last), h->count);
}
