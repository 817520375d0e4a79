// TextFileToList, LfTextFileToList: a whole text file loaded as a list of
// lines, in chunks as large as memory allows; the lines point into the chunks,
// which the list owns.
#include <cstdint>

#include "calendar/command_line.h"
#include "dos/file_handles.h"
#include "lists/list_conversions.h"
#include "lists/list_nodes.h"
#include "text/text_streams.h"

using namespace genlist;

namespace {

constexpr uint16_t kChunk = 65000;
constexpr uint16_t kLineSearch = 32000;  // a chunk's last line starts this near its end
constexpr uint16_t kNoMemory = 8;
constexpr uint16_t kInvalidData = 13;
constexpr uint16_t kNotAList = 9;  // "Invalid memory block address"

// The number of bytes after the last line end among the buffer's last
// kLineSearch bytes; FALSE when there is none. In a file of CR LF lines a
// lone LF is part of a line: cutting after it would leave the bytes before it
// without a line end in this chunk and outside the next one.
bool BytesAfterLastLineEnd(const uint8_t* buffer, uint16_t n, bool lfEnds, uint16_t& after) {
  const uint16_t from = n > kLineSearch ? n - kLineSearch : 0;
  const uint32_t least = lfEnds ? from + 1u : from + 2u;
  for (uint32_t i = n; i >= least; --i) {
    if (buffer[i - 1] == 0x0A && (lfEnds || buffer[i - 2] == 0x0D)) {
      after = static_cast<uint16_t>(n - i);
      return true;
    }
  }
  return false;
}

// Lines loaded at LF keep a CR that stood before it out of their text.
void DropCarriageReturns(List lines) {
  for (NodeRef r = Resolve(lines)->first; r != kNilNode; r = NodeAt(r)->next) {
    ListNode* node = NodeAt(r);
    if (node->size > 0 && ElementBytes(node)[node->size - 1] == 0x0D) --node->size;
  }
}

uint16_t CloseWith(uint16_t handle, uint16_t status) {
  CloseFile(handle);
  return status;
}

// Both loaders: lines end at CR LF, or (lfEnds) at LF with or without a CR
// before it.
uint16_t LoadLines(ConstStr name, List& l, bool lfEnds, const char* reportName) {
  if (CheckList(l, reportName) == nullptr) return kNotAList;
  char path[81];
  Assign(name, path);
  uint16_t handle;
  const uint16_t opened = FindAndOpen(handle, path, "PATH");
  if (opened != 0) return opened;
  int32_t remaining = FileSize(handle);
  while (remaining > 0) {
    const uint16_t chunk = DosAvail(kChunk) ? kChunk : LargestBlock(100);
    if (remaining > chunk && remaining < 64000) {
      DisposeList(l);
      return CloseWith(handle, kNoMemory);
    }
    const auto n = static_cast<uint16_t>(remaining < chunk ? remaining : chunk);
    if (n == 0 || !DosAvail(n)) return CloseWith(handle, kNoMemory);
    remaining -= n;
    Address buffer;
    DosAlloc(buffer, n);
    const uint16_t read = ReadBytes(handle, buffer, n);
    if (read != 0) {
      DosDealloc(buffer, n);
      return CloseWith(handle, read);
    }
    if (remaining > 0) {
      uint16_t after;
      if (!BytesAfterLastLineEnd(static_cast<uint8_t*>(buffer), n, lfEnds, after)) {
        DosDealloc(buffer, n);
        return CloseWith(handle, kInvalidData);
      }
      // The next chunk starts right after that line end.
      remaining += after;
      SeekFile(handle, 1, -static_cast<int32_t>(after));
    }
    List lines;
    NewList(lines);
    if (ListStatus != 0) {
      DosDealloc(buffer, n);
      return CloseWith(handle, kNoMemory);
    }
    if (lfEnds) {
      BlockToList(AddressHandle(buffer), n, "\n", "\n", 0, kTextKind, lines);
      DropCarriageReturns(lines);
    } else {
      BlockToList(AddressHandle(buffer), n, CrLf, CrLf, 0, kTextKind, lines);
    }
    if (Resolve(Resolve(lines)->blocks) == nullptr) {
      // The lines did not fit one node block, or memory ran short: the
      // buffer is still ours to release.
      DisposeList(lines);
      DosDealloc(buffer, n);
      return CloseWith(handle, kNoMemory);
    }
    Join(lines, l, 0xFFFF);
    if (Resolve(lines) != nullptr) {
      DisposeList(lines);
      return CloseWith(handle, kNoMemory);
    }
  }
  return CloseFile(handle);
}

}  // namespace

uint16_t TextFileToList(ConstStr name, List& l) {
  return LoadLines(name, l, false, "TextFileToList");
}

uint16_t LfTextFileToList(ConstStr name, List& l) {
  return LoadLines(name, l, true, "LfTextFileToList");
}
