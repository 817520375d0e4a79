/*
 * Keeps and gives back what a window disturbs: the cells beneath it, the colours, and the cursor's
 * place and size. SaveRegion copies a rectangle out of the ShadowBuffer into virtual storage, and
 * RestoreRegion writes it to both the buffer and the screen, then frees it. Colours and cursor
 * settings go on three separate linked stacks, so pushes and pops need to pair up only within one
 * kind. StartWindowPrims has to run first, as it starts the modules used here and fills the frame
 * sets.
 */
#include "screen/window_prims.h"

#include <algorithm>
#include <cstring>

#include "errors/keys.h"
#include "errors/report_error.h"
#include "errors/termination.h"
#include "lists/gen_list.h"
#include "lists/text_lists.h"
#include "platform/keyboard.h"
#include "platform/video.h"
#include "screen/message_window.h"
#include "screen/screen_output.h"
#include "text/conversions.h"
#include "text/text_streams.h"

// Eight characters in drawing order: top left, top edge, top right, left side, right side, bottom
// left, bottom edge, bottom right. A zero byte follows them. StartWindowPrims fills both sets.
FrameSet SingleFrame;
FrameSet DoubleFrame;

namespace {

// Push and Pop handle the three record types alike and rely only on the field next, which leads to
// the record pushed before.
struct ColourRecord {
  uint8_t foreground, background;
  Address next;
};
struct PositionRecord {
  uint16_t column, row;
  Address next;
};
struct SizeRecord {
  uint16_t lines;
  Address next;
};

bool started = false;
Address colour_stack = nullptr;
Address position_stack = nullptr;
Address size_stack = nullptr;
// The cursor height found at the start, put back by RestoreCursorSize when the program ends.
uint16_t saved_cursor_size = 0;

constexpr char kMisuse[] = "Misuse of Push/Pop routines in WindowPrims";

// No room for a window's own bookkeeping: a report would need a window too,
// so the message goes to the console and the program ends.
[[noreturn]] void TooLittleMemory() {
  WriteLn(1, "Too little memory");
  ReadKey(AnyKey);
  Halt(CurrentHaltCodes().aborted);
}

// Returns a record that is already linked in but whose other fields are not set; the caller must
// fill them before anything pops it. Without room it does not return.
template <typename Record>
Record* Push(Address& head) {
  if (!DosAvail(sizeof(Record))) TooLittleMemory();
  Address p = nullptr;
  DosAlloc(p, sizeof(Record));
  auto* record = static_cast<Record*>(p);
  record->next = head;
  head = p;
  return record;
}

// Takes the top record off the stack into out; FALSE (after the report) when
// the stack is empty, and then nothing is read.
template <typename Record>
bool Pop(Address& head, Record& out) {
  if (IsNilAddress(head)) {
    ReportError(ConstStr(kMisuse));
    return false;
  }
  Address p = head;
  // The record is copied out and the head moved on before its storage is released, since nothing
  // in it may be read afterwards.
  out = *static_cast<Record*>(p);
  head = out.next;
  DosDealloc(p, sizeof(Record));
  return true;
}

// The rectangle of a region clipped to the screen. The screen is the one the
// ShadowBuffer was made for, whatever the BIOS says later, so that no row of
// a region lies beyond the buffer.
struct Box {
  uint16_t left, top, width, height;
};

// The result is never empty: a width or height of 0 becomes 1. On 80 columns, left 79 with width 5
// gives width 2, and left 100 gives column 80 with width 1.
Box ClipBox(uint16_t left, uint16_t top, uint16_t width, uint16_t height) {
  const uint16_t columns = ShadowColumns(), rows = ScreenRows();
  Box b;
  b.left = std::clamp<uint16_t>(left, 1, columns);
  b.top = std::clamp<uint16_t>(top, 1, rows);
  // The limit depends on the left edge already clamped, so the edges have to come first.
  b.width = std::clamp<uint16_t>(width, 1, columns - b.left + 1);
  b.height = std::clamp<uint16_t>(height, 1, rows - b.top + 1);
  return b;
}

// Counts cells from 0, so callers double it for a byte offset: column 3, row 2 on 80 columns is
// cell 82, byte 164.
uint32_t CellIndex(uint16_t column, uint16_t row) {
  return static_cast<uint32_t>(row - 1) * ShadowColumns() + column - 1;
}

// The BIOS cursor, for the methods that hide it while they work cell by cell.
struct BiosCursor {
  // Holds both position and shape, because the cell loops move the cursor as well as needing it
  // hidden. The destructor puts both back when the block is left.
  platform::VideoRegisters saved;
  BiosCursor() {
    saved.ah = 0x03;
    platform::VideoBios(saved);
    platform::VideoRegisters hide;
    hide.ah = 0x01;
    // Bit 0x20 of the start line hides the cursor.
    hide.ch = 0x20;
    hide.cl = saved.cl;
    platform::VideoBios(hide);
  }
  ~BiosCursor() {
    platform::VideoRegisters r;
    r.ah = 0x02;
    r.dh = saved.dh;
    r.dl = saved.dl;
    platform::VideoBios(r);
    r = {};
    r.ah = 0x01;
    r.ch = saved.ch;
    r.cl = saved.cl;
    platform::VideoBios(r);
  }
};

// Fills a new ShadowBuffer with what the screen shows.
void FillShadowFromScreen() {
  const uint16_t columns = ShadowColumns(), rows = ScreenRows();
  const uint32_t bytes = static_cast<uint32_t>(columns) * rows * 2;
  auto* cells = static_cast<uint8_t*>(Lock(ShadowBuffer));
  switch (ScreenMethod) {
    case kDmaMethod:
      // Video memory in text modes has the same layout of character and attribute as the buffer,
      // so one copy does it: 80 x 25 x 2 = 4000 bytes.
      if (VideoAddress != nullptr) std::memcpy(cells, VideoAddress, bytes);
      break;
    case kRomMethod: {
      BiosCursor cursor;
      for (uint16_t row = 1; row <= rows; ++row) {
        for (uint16_t column = 1; column <= columns; ++column) {
          // BIOS service 08h reads the cell under the cursor, so the cursor must visit each cell.
          GotoXY(column, row);
          platform::VideoRegisters r;
          r.ah = 0x08;
          platform::VideoBios(r);
          cells[2 * CellIndex(column, row)] = r.al;
          cells[2 * CellIndex(column, row) + 1] = r.ah;
        }
      }
      break;
    }
    case kAnsiMethod:
      // Nothing is read back from the terminal; the buffer is filled as a blank screen in the
      // current attribute.
      for (uint32_t i = 0; i < bytes; i += 2) {
        cells[i] = ' ';
        cells[i + 1] = Attribute;
      }
      break;
  }
  Unlock(ShadowBuffer);
}

// Writes the cells of one row of the ShadowBuffer under ANSI, in runs of equal
// attribute.
void AnsiRow(const uint8_t* cells, uint16_t column, uint16_t row, uint16_t width) {
  // One move is enough for the row, as the terminal's cursor advances with the text. The colours
  // are left at those of the last run, so RestoreRegion saves them around its calls.
  GotoXY(column, row);
  uint16_t i = 0;
  while (i < width) {
    const uint8_t attribute = cells[2 * i + 1];
    // A run can be as long as the row, so width must not exceed 256.
    char run[256];
    uint16_t n = 0;
    while (i < width && cells[2 * i + 1] == attribute) {
      // A zero byte would take up no column on a terminal and shift the rest of the row, so it
      // goes out as a blank.
      run[n++] = cells[2 * i] == 0 ? ' ' : static_cast<char>(cells[2 * i]);
      ++i;
    }
    // The low half is the foreground, the high half the background: 0x1E gives 14 on 1.
    SetColours(attribute & 0x0F, attribute >> 4);
    WriteStr(1, ConstStr(run, n));
  }
}

void RestoreCursorSize() { SetCursorSize(saved_cursor_size); }

void FillFrame(FrameSet& set, const char* characters) {
  std::memcpy(set.data(), characters, 8);
  set[8] = '\0';
}

}  // namespace

void PushColours() {
  auto* record = Push<ColourRecord>(colour_stack);
  record->foreground = Foreground;
  record->background = Background;
}

void PopColours() {
  ColourRecord record;
  if (Pop(colour_stack, record)) SetColours(record.foreground, record.background);
}

void PushCursorPos() {
  // The room is made sure of before the position is asked for.
  auto* record = Push<PositionRecord>(position_stack);
  // These values stand if the terminal's answer cannot be read, since CurrentCursorPos then leaves
  // its arguments alone.
  record->column = 1;
  record->row = 1;
  CurrentCursorPos(record->column, record->row);
}

void PopCursorPos() {
  PositionRecord record;
  if (Pop(position_stack, record)) GotoXY(record.column, record.row);
}

void PushCursorSize() {
  uint16_t lines = CurrentCursorSize();
  Push<SizeRecord>(size_stack)->lines = lines;
}

void PopCursorSize() {
  SizeRecord record;
  if (Pop(size_stack, record)) SetCursorSize(record.lines);
}

void CurrentCursorPos(uint16_t& column, uint16_t& row) {
  if (ScreenMethod != kAnsiMethod) {
    platform::VideoRegisters r;
    r.ah = 0x03;
    platform::VideoBios(r);
    // The BIOS counts from 0, this module from 1.
    column = r.dl + 1;
    row = r.dh + 1;
    return;
  }
  // The keyboard hands the answer over as it stands, not as a key.
  platform::ExpectCursorReport(true);
  SendAnsi("6n");
  // The answer arrives as keys: ESC [ row ; column R. A terminal of today
  // ends it with the R and no CR, so the R ends the reading too.
  char answer[10] = {};
  uint16_t n = 0;
  // Stops at nine characters to leave room for the closing zero.
  while (n < 9) {
    const uint8_t c = platform::DosConsoleInputNoEcho();
    if (c == '\r') break;
    // A backspace takes back the character before it.
    if (c == 0x08) {
      if (n > 0) answer[--n] = '\0';
      continue;
    }
    // Control characters are dropped, the ESC of the answer among them, so what is collected
    // starts at the "[".
    if (c < 0x20 || c > 0x7E) continue;
    answer[n++] = static_cast<char>(c);
    if (c == 'R') break;
  }
  platform::ExpectCursorReport(false);
  answer[n] = '\0';
  uint16_t skip = 0;
  while (answer[skip] == 0x1B || answer[skip] == '[') ++skip;
  // With "[25;80R" the text starts at "25;80R": the first two characters give row 25, the
  // separator is at 2, and the two after it give column 80.
  ConstStr text(answer + skip, sizeof answer - skip);
  char part[3];
  uint16_t r = 0, c = 0;
  Extract(text, 0, 2, part);
  bool ok = TextToCard(part, 0, r);
  const uint16_t separator = Pos(";", text);
  Extract(text, separator + 1, 2, part);
  ok = ok && separator < Length(text) && TextToCard(part, 0, c);
  // The caller's column and row are written only when both numbers were read.
  if (!ok) {
    ReportError(ConstStr(answer));
    return;
  }
  column = c;
  row = r;
}

uint16_t CurrentCursorSize() {
  platform::VideoRegisters r;
  r.ah = 0x03;
  platform::VideoBios(r);
  // The hide bit counts as height 0, which SetCursorSize turns back into a hidden cursor.
  // Otherwise start 6 and end 7 give 2 lines.
  if (r.ch & 0x20) return 0;
  if (r.ch <= r.cl) return r.cl - r.ch + 1;
  return 2;
}

void SaveRegion(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom, SavedRegion& region) {
  // Only a buffer made here has to be filled from the screen; one that exists already holds a copy
  // of it.
  if (IsNilHandle(ShadowBuffer)) {
    if (!MakeShadowBuffer()) TooLittleMemory();
    FillShadowFromScreen();
  }
  // Worked out as int so that a right edge left of the left one goes negative and does not wrap:
  // 10 to 5 gives -4, which is raised to 1.
  const int width = static_cast<int>(right) - left + 1;
  const int height = static_cast<int>(bottom) - top + 1;
  const Box box = ClipBox(left, top, static_cast<uint16_t>(std::max(width, 1)),
                          static_cast<uint16_t>(std::max(height, 1)));
  const uint16_t size = static_cast<uint16_t>(box.width * box.height * 2);
  Handle h = kNilHandle;
  if (!Alloc(h, size)) TooLittleMemory();
  // The clipped width is stored, not the one asked for, because RestoreRegion works out the height
  // from size and width.
  region.width = box.width;
  region.size = size;
  region.cells = h;
  const auto* shadow = static_cast<const uint8_t*>(Lock(ShadowBuffer));
  auto* saved = static_cast<uint8_t*>(Lock(h));
  // A region as large as the screen lies in one piece in the buffer; a smaller one has other cells
  // between its rows and is copied row by row.
  if (box.width == ShadowColumns() && box.height == ScreenRows()) {
    std::memcpy(saved, shadow, size);
  } else {
    const uint16_t row_bytes = box.width * 2;
    for (uint16_t i = 0; i < box.height; ++i) {
      std::memcpy(saved + i * row_bytes, shadow + 2 * CellIndex(box.left, box.top + i), row_bytes);
    }
  }
  Unlock(h);
  Unlock(ShadowBuffer);
}

void RestoreRegion(uint16_t left, uint16_t top, SavedRegion& region) {
  // A region already restored has nil cells, so a second call does nothing. The width test guards
  // the division below.
  if (IsNilHandle(region.cells) || region.width == 0) return;
  // A width of 10 and a size of 100 bytes give 100 / 20 = 5 rows.
  const uint16_t height = region.size / (region.width * 2);
  const Box box = ClipBox(left, top, region.width, height);
  // Saved rows are stepped by the saved width, even when clipping at the new place makes the box
  // narrower.
  const uint16_t row_bytes = region.width * 2;
  auto* saved = static_cast<const uint8_t*>(Lock(region.cells));
  // If the buffer cannot be had, the screen itself is still restored.
  if (MakeShadowBuffer()) {
    auto* shadow = static_cast<uint8_t*>(Lock(ShadowBuffer));
    for (uint16_t i = 0; i < box.height; ++i) {
      std::memcpy(shadow + 2 * CellIndex(box.left, box.top + i), saved + i * row_bytes,
                  box.width * 2u);
    }
    Unlock(ShadowBuffer);
  }
  switch (ScreenMethod) {
    case kDmaMethod:
      for (uint16_t i = 0; i < box.height; ++i) {
        CopyToScreen(static_cast<uint16_t>(2 * CellIndex(box.left, box.top + i)),
                     saved + i * row_bytes, box.width * 2u);
      }
      break;
    case kRomMethod: {
      BiosCursor cursor;
      for (uint16_t i = 0; i < box.height; ++i) {
        for (uint16_t k = 0; k < box.width; ++k) {
          // Service 09h writes a character with its attribute but does not move the cursor, so
          // each cell is addressed first.
          GotoXY(box.left + k, box.top + i);
          platform::VideoRegisters r;
          r.ah = 0x09;
          r.al = saved[i * row_bytes + 2 * k];
          r.bl = saved[i * row_bytes + 2 * k + 1];
          r.cl = 1;
          platform::VideoBios(r);
        }
      }
      break;
    }
    case kAnsiMethod:
      // AnsiRow changes the colours and the cursor position, so both are kept around the loop.
      PushColours();
      PushCursorPos();
      for (uint16_t i = 0; i < box.height; ++i) {
        AnsiRow(saved + i * row_bytes, box.left, box.top + i, box.width);
      }
      PopCursorPos();
      PopColours();
      break;
  }
  Unlock(region.cells);
  Dealloc(region.cells, region.size);
  // Marks the region as given back, which the test at the top relies on.
  region.cells = kNilHandle;
}

void DrawFrame(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom, const FrameSet& set) {
  const int width = static_cast<int>(right) - left + 1;
  // The upper limit is the size of line; a frame that is wider, or has no width, is not drawn at
  // all.
  if (width <= 0 || width > 128) return;
  char line[128];
  // Builds a whole edge in line, ready for one WriteAt. Width 4 gives first, middle, middle, last;
  // width 1 gives only first.
  auto Edge = [&](char first, char middle, char last) {
    line[0] = first;
    for (int i = 1; i < width - 1; ++i) line[i] = middle;
    if (width > 1) line[width - 1] = last;
  };
  Edge(set[0], set[1], set[2]);
  WriteAt(left, top, line, static_cast<uint16_t>(width));
  // Covers only the rows between the edges: top 3 and bottom 6 give rows 4 and 5.
  for (uint16_t row = top + 1; row < bottom; ++row) {
    WriteAt(left, row, &set[3], 1);
    WriteAt(right, row, &set[4], 1);
  }
  Edge(set[5], set[6], set[7]);
  WriteAt(left, bottom, line, static_cast<uint16_t>(width));
}

void StartWindowPrims() {
  if (started) return;
  started = true;
  StartScreenOutput();
  StartKeys();
  StartReportError();
  StartTermination();
  StartGenList();
  FillFrame(SingleFrame, "\xDA\xC4\xBF\xB3\xB3\xC0\xC4\xD9");
  FillFrame(DoubleFrame, "\xC9\xCD\xBB\xBA\xBA\xC8\xCD\xBC");
  AskAbort = WindowAskAbort;
  // Has to be read before RestoreCursorSize is registered: until then the saved size is 0, which
  // would hide the cursor at the end.
  saved_cursor_size = CurrentCursorSize();
  AddTermProc(RestoreCursorSize);
  colour_stack = NilAddress();
  position_stack = NilAddress();
  size_stack = NilAddress();
}
