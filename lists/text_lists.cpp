// Measuring and editing lines of a text list: TextLength, MaxTextLength,
// TextTotal, FirstNonBlank, InsertText.
#include "lists/text_lists.h"

#include <cstring>

#include "lists/gen_list.h"
#include "lists/list_nodes.h"
#include "storage/vstorage.h"

using namespace genlist;

namespace {

// The largest block the storage grants.
constexpr uint32_t kLargestBlock = 65532;

// A line read in place: its characters and their number.
struct Line {
  const uint8_t* chars;
  uint16_t length;
  int16_t kind;
};

Line ReadLine(List l, uint16_t n) {
  Address address;
  uint16_t size;
  int16_t kind = 0;
  Get(l, n, address, size, kind);
  const uint16_t length = kind == kTextKind ? TextChars(address, size) : size;
  return Line{static_cast<const uint8_t*>(address), length, kind};
}

}  // namespace

uint16_t TextLength(List l, uint16_t n) { return ReadLine(l, n).length; }

uint16_t MaxTextLength(List l) {
  const uint16_t count = ListLength(l);
  uint16_t longest = 0;
  for (uint32_t i = 1; i <= count; ++i) {
    const uint16_t length = TextLength(l, static_cast<uint16_t>(i));
    if (length > longest) longest = length;
  }
  return longest;
}

uint32_t TextTotal(List l, uint16_t from, uint16_t to) {
  const uint16_t count = ListLength(l);
  const uint32_t last = to < count ? to : count;
  uint32_t total = 0;
  for (uint32_t i = from > 0 ? from : 1; i <= last; ++i) {
    total += TextLength(l, static_cast<uint16_t>(i));
  }
  return total;
}

int16_t FirstNonBlank(List l, uint16_t n) {
  const Line line = ReadLine(l, n);
  if (line.length == 0) return -1;
  uint16_t i = 0;
  while (i < line.length && line.chars[i] == ' ') ++i;
  return static_cast<int16_t>(i);
}

void InsertText(List l, uint16_t n, const void* source, uint16_t count, uint16_t position) {
  Address address;
  uint16_t size;
  int16_t kind = 0;
  Get(l, n, address, size, kind);
  if (ListStatus == 3 || ListLength(l) == 0) return;
  // After a failed seek the report has been made; work on the cursor's line.
  const uint16_t target = CurrentPos(l);
  if (kind != kTextKind) Report("Not a string");
  const uint16_t length = TextChars(address, size);
  if (position > length) position = length;
  const uint32_t total = static_cast<uint32_t>(length) + count;
  if (total > kLargestBlock) {
    ListStatus = 6;
    ReportLackMemory();
    return;
  }
  if (total == 0) {
    ReplaceBytes(address, 0, kTextKind, l, target);
    return;
  }
  // The temporary block is asked for first: the layout of a message window
  // joins lines with this, and explaining a lack of memory must not end the
  // program for want of a few bytes.
  if (!DosAvail(total)) {
    ListStatus = 6;
    ReportLackMemory();
    return;
  }
  Address temporary;
  DosAlloc(temporary, static_cast<uint16_t>(total));
  auto* text = static_cast<uint8_t*>(temporary);
  const auto* line = static_cast<const uint8_t*>(address);
  std::memcpy(text, line, position);
  if (count > 0) std::memcpy(text + position, source, count);
  std::memcpy(text + position + count, line + position, length - position);
  ReplaceBytes(temporary, static_cast<uint16_t>(total), kTextKind, l, target);
  DosDealloc(temporary, static_cast<uint16_t>(total));
}
