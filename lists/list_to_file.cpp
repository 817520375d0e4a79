// ListToFile: a list written to an open file as one element, in one write
// when memory allows, element by element otherwise.
#include "dos/file_handles.h"
#include "lists/list_conversions.h"
#include "lists/list_nodes.h"

using namespace genlist;

namespace {

// Writes and counts; the first failure ends the operation with its status.
class Output {
 public:
  Output(uint16_t file, int32_t& written) : file_(file), written_(written) {}

  bool Put(const void* bytes, uint32_t n) {
    // A write of no bytes would set the end of the file here.
    if (n == 0 || status_ != 0) return status_ == 0;
    status_ = WriteBytes(file_, bytes, static_cast<uint16_t>(n));
    if (status_ == 0) written_ += static_cast<int32_t>(n);
    return status_ == 0;
  }
  bool Put(ConstStr s) { return Put(s.data(), Length(s)); }
  bool PutKind(int16_t kind) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(kind & 0xFF),
                              static_cast<uint8_t>((kind >> 8) & 0xFF)};
    return Put(bytes, 2);
  }
  void Fail(uint16_t status) { status_ = status; }
  void Count(int32_t n) { written_ += n; }
  uint16_t Status() const { return status_; }

 private:
  uint16_t file_;
  int32_t& written_;
  uint16_t status_ = 0;
};

void WriteElements(List l, uint16_t file, ConstStr a, ConstStr b, uint16_t depth, bool typed,
                   Output& out) {
  ListHeader* h = Resolve(l);
  if (h == nullptr) return;
  for (NodeRef r = h->first; r != kNilNode && out.Status() == 0; r = NodeAt(r)->next) {
    const ListNode* node = NodeAt(r);
    out.Put(a);
    if (typed) out.PutKind(node->kind);
    if (node->kind == kSubListKind) {
      int32_t inner = 0;
      const uint16_t status = ListToFile(OwnedChild(l, node), file, a, b, depth + 1, inner);
      out.Count(inner);
      if (status != 0) {
        out.Fail(status);
        return;
      }
    } else {
      out.Put(ElementBytes(node), node->size);
    }
    out.Put(b);
  }
}

}  // namespace

uint16_t ListToFile(List l, uint16_t file, ConstStr a, ConstStr b, uint16_t depth,
                    int32_t& written) {
  written = 0;
  Output out(file, written);
  const bool typed = Length(a) > 0 && Length(b) > 0;
  if (depth == 0) {
    out.Put(a);
    if (typed) out.PutKind(kSubListKind);
    if (out.Status() != 0) return out.Status();
  }
  Address block;
  uint16_t size;
  uint16_t recordSize;
  ListToBlock(l, a, b, block, size, recordSize);
  if (ListStatus == 0) {
    out.Put(block, size);
    if (size > 0) DosDealloc(block, size);
  } else {
    WriteElements(l, file, a, b, depth, typed, out);
  }
  if (depth == 0) out.Put(b);
  return out.Status();
}
