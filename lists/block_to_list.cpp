// BlockToList: a block becomes a list in place, with bulk nodes pointing into
// it, one node block for all of them and no copy of the data.
#include <cstring>

#include "errors/report_error.h"
#include "lists/block_layout.h"
#include "lists/list_conversions.h"
#include "lists/list_nodes.h"
#include "platform/heap.h"

using namespace genlist;

namespace {

class Builder {
 public:
  Builder(BlockView block, const Layout& layout, uint8_t* nodes, uint32_t count)
      : block_(block), layout_(layout), nodes_(nodes), count_(count) {}

  // Builds one level into self from the read position on. emptyAt is where an
  // end delimiter shows that the level has no elements.
  void Level(List self, ListHeader* h, uint32_t emptyAt) {
    if (layout_.twoDelims && block_.At(emptyAt, layout_.b, layout_.lenB)) {
      p_ = emptyAt;
      return;
    }
    bool closed = false;
    while (used_ < count_ && !closed) {
      auto* node = reinterpret_cast<ListNode*>(nodes_ + used_ * sizeof(ListNode));
      ++used_;
      node->bulk = 1;
      if (layout_.twoDelims && layout_.lenA > 0) p_ = block_.Past(p_, layout_.a, layout_.lenA);
      if (layout_.recordSize > 0) {
        Element(node, p_, layout_.recordSize, layout_.kind);
        p_ = used_ * layout_.recordSize;
      } else if (layout_.typed && p_ >= 2 && p_ + 2 <= block_.size &&
                 block_.KindAt(p_) == kSubListKind) {
        SubList(self, node);
      } else {
        Delimited(node);
      }
      if (layout_.twoDelims && block_.At(p_, layout_.b, layout_.lenB)) closed = true;
      LinkLast(h, node);
    }
  }

  bool ShortOfMemory() const { return shortOfMemory_; }

 private:
  void Element(ListNode* node, uint32_t at, uint32_t size, int16_t kind) {
    at = std::min(at, block_.size);
    node->size = static_cast<uint16_t>(std::min(size, block_.size - at));
    node->kind = kind;
    node->data = RefOf(block_.bytes + at);
  }

  // A sublist: the 4 bytes before its kind field become the child's List.
  void SubList(List self, ListNode* node) {
    const uint32_t kindAt = p_;
    p_ += 2;
    List child;
    NewList(child);
    ListHeader* ch = Resolve(child);
    if (ch == nullptr) {
      // No child to hold the elements: the element names no list.
      shortOfMemory_ = true;
      Element(node, kindAt - 2, 0, kSubListKind);
      return;
    }
    std::memcpy(block_.bytes + kindAt - 2, &child, 4);
    ch->parent = self;
    Element(node, kindAt - 2, 4, kSubListKind);
    Level(child, ch, p_);
    p_ = block_.Past(p_, layout_.b, layout_.lenB);
  }

  void Delimited(ListNode* node) {
    uint32_t start = p_;
    int16_t kind = layout_.kind;
    if (layout_.typed) {
      if (p_ + 2 > block_.size) {
        Element(node, block_.size, 0, kind);
        p_ = block_.size;
        return;
      }
      kind = block_.KindAt(p_);
      start = p_ + 2;
    }
    const uint32_t end = block_.Find(start, layout_.b, layout_.lenB);
    Element(node, start, end - start, kind);
    p_ = end >= block_.size ? block_.size : std::min(block_.size, end + layout_.lenB);
  }

  BlockView block_;
  const Layout& layout_;
  uint8_t* nodes_;
  uint32_t count_;
  uint32_t used_ = 0;
  uint32_t p_ = 0;
  bool shortOfMemory_ = false;
};

uint32_t CountDelimiters(const BlockView& block, const Layout& layout) {
  uint32_t count = 0;
  for (uint32_t p = block.Find(0, layout.b, layout.lenB); p < block.size;
       p = block.Find(p + layout.lenB, layout.b, layout.lenB)) {
    ++count;
  }
  return count;
}

// The node block opens with its own registry entry and the bulk node that
// links that entry into the registry, so that registering costs no further
// allocation; the element nodes follow. A node block too full for them
// (more than 3853 nodes) holds the element nodes alone, and the entry is an
// element of the registry of its own.
constexpr uint32_t kRegistryPart = sizeof(BlockEntry) + sizeof(ListNode);

// The most element nodes a node block the heap grants can hold (3854).
constexpr uint32_t kMostBlockNodes = platform::kLargestHeapBlock / sizeof(ListNode);

// Obtains the node block and makes the registry entry that gives l the node
// block and the data block. FALSE (ListStatus 6) when memory is short; then
// nothing is owned.
bool Register(ListHeader* h, uint32_t count, Handle block, uint16_t size, uint8_t*& nodes) {
  const bool entryInside = kRegistryPart + count * sizeof(ListNode) <= platform::kLargestHeapBlock;
  const uint32_t bytes = (entryInside ? kRegistryPart : 0) + count * sizeof(ListNode);
  if (!DosAvail(bytes)) return false;
  // The node block first: a registry made for a node block that then finds
  // no room would stay behind empty, and the caller would take the data
  // block for registered.
  Address p;
  DosAlloc(p, static_cast<uint16_t>(bytes));
  auto* start = static_cast<uint8_t*>(p);
  if (Resolve(h->blocks) == nullptr) {
    List registry;
    NewList(registry);
    if (ListStatus != 0) {
      DosDealloc(p, static_cast<uint16_t>(bytes));
      return false;
    }
    h->blocks = registry;
  }
  const BlockEntry entry{RefOf(start), static_cast<uint16_t>(bytes), block, size};
  if (!entryInside) {
    InsertBytes(&entry, sizeof entry, kBlockEntryKind, h->blocks, 0xFFFF);
    if (ListStatus != 0) {
      DosDealloc(p, static_cast<uint16_t>(bytes));
      return false;
    }
    nodes = start;
    return true;
  }
  std::memcpy(start, &entry, sizeof entry);
  auto* node = reinterpret_cast<ListNode*>(start + sizeof(BlockEntry));
  node->bulk = 1;
  node->size = sizeof(BlockEntry);
  node->kind = kBlockEntryKind;
  node->data = RefOf(start);
  LinkLast(Resolve(h->blocks), node);
  nodes = start + kRegistryPart;
  return true;
}

}  // namespace

void BlockToList(Handle block, uint16_t size, ConstStr a, ConstStr b, uint16_t recordSize,
                 int16_t kind, List l) {
  ListHeader* h = CheckList(l, "BlockToList");
  if (h == nullptr) return;
  const Layout layout = MakeLayout(a, b, recordSize, kind);
  if (recordSize > 0 && (layout.lenA > 0 || layout.lenB > 0)) {
    Report("Delim-RecSize conflict");
    return;
  }
  const BlockView view{BlockBytes(block), size};
  const uint32_t count = recordSize > 0 ? size / recordSize : CountDelimiters(view, layout);
  if (count > kMostBlockNodes) {
    ReleaseBlockBytes(block);
    Report("RecSize too small");
    // The node block would be larger than any block the heap grants: as short
    // of memory as a refused node block, and the block is still the caller's.
    ListStatus = 6;
    return;
  }
  uint8_t* nodes;
  if (!Register(h, count, block, size, nodes)) {
    ReleaseBlockBytes(block);
    ListStatus = 6;
    return;
  }
  bool shortOfMemory = false;
  if (count > 0) {
    Builder builder(view, layout, nodes, count);
    builder.Level(l, h, layout.typed ? 2 : 0);
    shortOfMemory = builder.ShortOfMemory();
  }
  ReleaseBlockBytes(block);
  if (recordSize > 0 && size % recordSize != 0) {
    ListStatus = 1;
    Report("Bad Recsize");
  } else {
    ListStatus = shortOfMemory ? 6 : 0;
  }
}
