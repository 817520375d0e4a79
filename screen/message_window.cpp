#include "screen/message_window.h"

#include <algorithm>
#include <cstring>

#include "errors/report_error.h"
#include "lists/text_lists.h"
#include "platform/video.h"
#include "screen/screen_output.h"
#include "screen/window_prims.h"

const WindowCorner WindowPlaces[8] = {
    {24, 3}, {24, 14}, {44, 9}, {4, 9}, {4, 3}, {4, 14}, {44, 3}, {44, 14},
};

namespace {

constexpr char kQuestion[] = ". Press C to continue, anything else to abort.";
constexpr uint8_t kWindowForeground = 7, kWindowBackground = 0;

// The box of a window: text width, line count, corners.
struct WindowBox {
  uint16_t left, top, right, bottom;
};

// The part of showing a window that comes before its text is written.
WindowBox OpenWindow(uint8_t position, uint16_t width, uint16_t lines, SavedRegion& region) {
  PushColours();
  PushCursorPos();
  PushCursorSize();
  SetCursorSize(0);
  RequestColours(kWindowForeground, kWindowBackground, kNormalStyle);
  const WindowCorner corner = WindowPlaces[std::min<uint8_t>(position, 7)];
  WindowBox box{corner.left, corner.top, static_cast<uint16_t>(corner.left + width + 3),
                static_cast<uint16_t>(corner.top + lines + 3)};
  SaveRegion(box.left, box.top, box.right, box.bottom, region);
  ClearRegion(box.left, box.top, box.right, box.bottom);
  DrawFrame(box.left, box.top, box.right, box.bottom, SingleFrame);
  return box;
}

// Writes line i (from 1) of the window's text, and echoes it where there is
// no screen to see it on.
void WindowLine(const WindowBox& box, uint16_t i, const char* text, uint16_t n) {
  WriteAt(box.left + 2, box.top + 1 + i, text, n);
  platform::EchoWindowLine(text, n);
}

void CloseWindow(const WindowBox& box, SavedRegion& region) {
  RestoreRegion(box.left, box.top, region);
  PopCursorPos();
  PopCursorSize();
  PopColours();
}

}  // namespace

uint16_t BreakMessage(ConstStr message, char (&lines)[kMessageLines][kMessageLineLength + 1]) {
  const uint16_t length = Length(message);
  uint16_t at = 0, count = 0;
  while (at < length && count < kMessageLines) {
    uint16_t take = length - at;
    if (take > kMessageLineLength) {
      take = kMessageLineLength;
      for (uint16_t i = kMessageLineLength; i > 0; --i) {
        const char c = message[at + i - 1];
        if (c == ' ' || c == '-') {
          take = i;
          break;
        }
      }
    }
    std::memcpy(lines[count], message.data() + at, take);
    lines[count][take] = '\0';
    ++count;
    at += take;
  }
  return count;
}

void MessageWindow(uint8_t position, ConstStr message, const KeySet& allowed, uint16_t& key) {
  char lines[kMessageLines][kMessageLineLength + 1];
  const uint16_t count = BreakMessage(message, lines);
  uint16_t width = kMinWindowWidth;
  for (uint16_t i = 0; i < count; ++i) width = std::max<uint16_t>(width, Length(lines[i]));
  SavedRegion region;
  const WindowBox box = OpenWindow(position, width, count, region);
  for (uint16_t i = 0; i < count; ++i) WindowLine(box, i + 1, lines[i], Length(lines[i]));
  key = ReadKey(allowed);
  CloseWindow(box, region);
}

namespace {

// Lays out the lines of run (all texts) to width, paragraph after paragraph.
void LayOutRun(List run, uint16_t width) {
  for (uint16_t line = 1; line <= ListLength(run);) {
    const uint16_t from = line;
    uint16_t cursor_line = 0, cursor_column = 0;
    int16_t lines_added = 0, chars_added = 0;
    uint32_t offset = 0;
    Reflow(run, 0, width, line, cursor_line, cursor_column, lines_added, chars_added, offset);
    if (line <= from) break;
  }
}

// A copy of lines laid out to width, or nil when memory runs short. Each run
// of texts is laid out apart, so that an element of another kind neither joins
// a paragraph nor takes one in; it keeps its place as an empty element of its
// kind (it is never written, and so names no child list). The last element is
// a paragraph of its own, the window's closing question; closing receives the
// number of lines it became.
List LaidOut(List lines, uint16_t width, uint16_t& closing) {
  List result = kNilList;
  NewList(result);
  if (!IsList(result)) return kNilList;
  const uint16_t count = ListLength(lines);
  closing = 0;
  uint32_t i = 1;
  bool short_of_memory = false;
  while (i <= count && !short_of_memory) {
    if (ElementKind(lines, static_cast<uint16_t>(i)) != kTextKind) {
      InsertBytes(nullptr, 0, ElementKind(lines, static_cast<uint16_t>(i)), result, 0xFFFF);
      short_of_memory = ListStatus == 6;
      closing = 1;
      ++i;
      continue;
    }
    List run = kNilList;
    NewList(run);
    if (!IsList(run)) break;
    do {
      Address address = nullptr;
      uint16_t size = 0;
      int16_t kind = 0;
      Get(lines, static_cast<uint16_t>(i), address, size, kind);
      InsertBytes(address, size, kTextKind, run, 0xFFFF);
      short_of_memory = ListStatus == 6;
      ++i;
    } while (!short_of_memory && i < count &&
             ElementKind(lines, static_cast<uint16_t>(i)) == kTextKind);
    if (!short_of_memory) LayOutRun(run, width);
    closing = ListLength(run);
    Join(run, result, 0xFFFF);
    if (IsList(run)) {
      short_of_memory = true;
      DisposeList(run);
    }
  }
  if (i > count && !short_of_memory) return result;
  DisposeList(result);
  return kNilList;
}

// Writes element n of text in row `row` of the window when it is a text.
void WindowTextLine(const WindowBox& box, uint16_t row, List text, uint16_t n) {
  if (ElementKind(text, n) != kTextKind) return;
  Address address = nullptr;
  uint16_t size = 0;
  int16_t kind = 0;
  Get(text, n, address, size, kind);
  WindowLine(box, row, static_cast<const char*>(address), TextLength(text, n));
}

}  // namespace

void ListWindow(uint8_t position, List lines, const KeySet& allowed, uint16_t& key) {
  const uint16_t columns = ScreenColumns(), rows = ScreenRows();
  const uint16_t widest = columns > 47 + kMinWindowWidth ? columns - 47 : kMinWindowWidth;
  const uint16_t width =
      std::max<uint16_t>(std::min<uint16_t>(MaxTextLength(lines), widest), kMinWindowWidth);
  // The layout works on a copy; without memory for one the lines are shown
  // as they stand.
  uint16_t closing = 0;
  List text = LaidOut(lines, width, closing);
  const bool copied = IsList(text);
  if (!copied) {
    text = lines;
    closing = ListLength(lines) > 0 ? 1 : 0;
  }
  // The closing question is always shown; when the lines do not all fit,
  // text lines before it are left out.
  const uint16_t total = ListLength(text);
  const uint16_t most = rows > 18 ? rows - 17 : 1;
  uint16_t closing_shown = closing, text_shown = total - closing;
  if (total > most) {
    closing_shown = std::min(closing, most);
    text_shown = most - closing_shown;
  }
  SavedRegion region;
  const WindowBox box = OpenWindow(position, width, text_shown + closing_shown, region);
  for (uint16_t i = 1; i <= text_shown; ++i) WindowTextLine(box, i, text, i);
  for (uint16_t i = 1; i <= closing_shown; ++i) {
    WindowTextLine(box, text_shown + i, text, total - closing_shown + i);
  }
  key = ReadKey(allowed);
  CloseWindow(box, region);
  if (copied) DisposeList(text);
}

bool WindowAskAbort(ConstStr message) {
  char text[256];
  Assign(message, text);
  Append(text, kQuestion);
  uint16_t key = 0;
  MessageWindow(6, text, AnyKey, key);
  return Cap(key) != 67;
}
