// ListToBlock: a list written into one new block, sized exactly in advance.
#include <cstring>

#include "lists/block_layout.h"
#include "lists/list_conversions.h"
#include "lists/list_nodes.h"

using namespace genlist;

namespace {

struct Measure {
  uint64_t total = 0;     // bytes of all elements that are not sublists
  uint64_t elements = 0;  // all elements, sublists included
  uint64_t lists = 0;     // sublist elements
};

void MeasureList(List l, Measure& m) {
  ListHeader* h = Resolve(l);
  if (h == nullptr) return;
  for (NodeRef r = h->first; r != kNilNode; r = NodeAt(r)->next) {
    const ListNode* node = NodeAt(r);
    ++m.elements;
    if (node->kind == kSubListKind) {
      ++m.lists;
      MeasureList(OwnedChild(l, node), m);
    } else {
      m.total += node->size;
    }
  }
}

uint8_t* Put(uint8_t* out, const void* bytes, uint32_t n) {
  if (n > 0) std::memcpy(out, bytes, n);
  return out + n;
}

// Every element: in a typed block A and its kind; its bytes, or for a sublist
// its child's elements; then B.
uint8_t* WriteList(List l, uint8_t* out, const Layout& layout) {
  ListHeader* h = Resolve(l);
  if (h == nullptr) return out;
  for (NodeRef r = h->first; r != kNilNode; r = NodeAt(r)->next) {
    const ListNode* node = NodeAt(r);
    if (layout.typed) {
      out = Put(out, layout.a, layout.lenA);
      *out++ = static_cast<uint8_t>(node->kind & 0xFF);
      *out++ = static_cast<uint8_t>((node->kind >> 8) & 0xFF);
    }
    if (node->kind == kSubListKind) {
      out = WriteList(OwnedChild(l, node), out, layout);
    } else {
      out = Put(out, ElementBytes(node), node->size);
    }
    out = Put(out, layout.b, layout.lenB);
  }
  return out;
}

}  // namespace

void ListToBlock(List l, ConstStr a, ConstStr b, Address& block, uint16_t& size,
                 uint16_t& recordSize) {
  block = NilAddress();
  size = 0;
  recordSize = 0;
  Measure m;
  MeasureList(l, m);
  Layout layout = MakeLayout(a, b, 0, 0);
  uint64_t delimiters = 0;
  if (layout.lenA == 0 && layout.lenB == 0) {
    layout.typed = false;
  } else if (!layout.twoDelims) {
    layout.typed = false;
    delimiters = static_cast<uint64_t>(layout.lenB) * m.elements;
  } else {
    layout.typed = true;
    delimiters = static_cast<uint64_t>(layout.lenA + 2 + layout.lenB) * m.elements;
  }
  if (m.total > MaxBlock || m.total + delimiters > MaxBlock ||
      (m.total > 0 && !DosAvail(static_cast<uint32_t>(m.total)))) {
    ListStatus = 6;
    return;
  }
  const auto bytes = static_cast<uint32_t>(m.total + delimiters);
  if (bytes > 0 && !DosAvail(bytes)) {
    ListStatus = 6;
    ReportLackMemory();
    return;
  }
  // An empty result holds no block.
  if (bytes > 0) DosAlloc(block, static_cast<uint16_t>(bytes));
  size = static_cast<uint16_t>(bytes);
  const uint64_t leaves = m.elements - m.lists;
  if (leaves > 0 && m.total % leaves == 0) recordSize = static_cast<uint16_t>(bytes / leaves);
  if (bytes > 0) WriteList(l, static_cast<uint8_t*>(block), layout);
  ListStatus = 0;
}
