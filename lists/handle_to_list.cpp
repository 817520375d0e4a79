// HandleToList: a block read into a list by copying, each element in its own
// storage; the block is released afterwards.
#include <algorithm>

#include "lists/block_layout.h"
#include "lists/list_conversions.h"
#include "lists/list_nodes.h"

using namespace genlist;

namespace {

class Reader {
 public:
  Reader(BlockView block, const Layout& layout) : block_(block), layout_(layout) {}

  // Reads one level, appending its elements to self (nil: the level is read
  // past without keeping anything, after a child list could not be made).
  void Level(List self) {
    const uint16_t lenA = layout_.lenA;
    const uint16_t lenB = layout_.lenB;
    for (;;) {
      if (layout_.twoDelims && lenA > 0) {
        while (p_ < block_.size && !block_.At(p_, layout_.a, lenA)) p_ += lenA;
        p_ = std::min(block_.size, p_ + lenA);
      }
      if (p_ >= block_.size) return;
      int16_t kind = layout_.kind;
      if (layout_.typed && layout_.twoDelims) {
        if (p_ + 2 > block_.size) {
          p_ = block_.size;
          return;
        }
        kind = block_.KindAt(p_);
        p_ += 2;
      }
      // A nested level is only entered after a kind field or a begin
      // delimiter has been consumed, so every level moves the read on.
      const bool nested = layout_.twoDelims && lenA > 0 && block_.At(p_, layout_.a, lenA);
      const bool sublist =
          depth_ < kMaxNodes &&
          (nested || (layout_.twoDelims && kind == kSubListKind && (layout_.typed || lenA > 0)));
      if (sublist) {
        SubList(self);
      } else {
        Element(self, kind);
      }
      if (p_ < block_.size && !(layout_.twoDelims && block_.At(p_, layout_.b, lenB))) continue;
      p_ = std::min(block_.size, p_ + lenB);
      return;
    }
  }

  // TRUE when an element or a child list found no memory and is missing.
  bool ShortOfMemory() const { return shortOfMemory_; }

 private:
  void SubList(List self) {
    List child = kNilList;
    if (self != kNilList) NewList(child);
    if (block_.At(p_, layout_.b, layout_.lenB)) {
      p_ += layout_.lenB;
    } else {
      ++depth_;
      Level(child);
      --depth_;
    }
    if (child == kNilList) return;
    InsertBytes(ListAddress(child), 4, kSubListKind, self, 0xFFFF);
    if (ListStatus == 6) {
      shortOfMemory_ = true;
      DisposeList(child);
    }
  }

  void Element(List self, int16_t kind) {
    const uint32_t left = block_.size - p_;
    const uint32_t length = layout_.recordSize > 0 ? std::min<uint32_t>(layout_.recordSize, left)
                                                   : block_.Find(p_, layout_.b, layout_.lenB) - p_;
    if (self != kNilList) {
      InsertBytes(block_.bytes + p_, static_cast<uint16_t>(length), kind, self, 0xFFFF);
      if (ListStatus == 6) shortOfMemory_ = true;
    }
    p_ = std::min(block_.size, p_ + length + layout_.lenB);
  }

  BlockView block_;
  const Layout& layout_;
  uint32_t p_ = 0;
  uint32_t depth_ = 0;  // levels below the list being read into
  bool shortOfMemory_ = false;
};

}  // namespace

void HandleToList(Handle block, uint16_t size, ConstStr a, ConstStr b, uint16_t recordSize,
                  int16_t kind, List l) {
  if (CheckList(l, "HandleToList") == nullptr) return;
  const Layout layout = MakeLayout(a, b, recordSize, kind);
  if (recordSize > 0 && (layout.lenA > 0 || layout.lenB > 0)) {
    Report("Delim-RecSize conflict");
    return;
  }
  if (recordSize > 0 && size % recordSize != 0) {
    Report("Bad Recsize");
    return;
  }
  Reader reader(BlockView{BlockBytes(block), size}, layout);
  reader.Level(l);
  ReleaseBlockBytes(block);
  if (size > 0) Dealloc(block, size);
  ListStatus = reader.ShortOfMemory() ? 6 : 0;
}
