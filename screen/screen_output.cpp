/*
 * Puts characters, colours and the cursor on a text screen by one of three routes: copying cells
 * into video memory, BIOS calls, or ANSI sequences on standard output. StartScreenOutput picks the
 * route and learns the screen's size, and must run before the drawing calls. WriteAt and
 * ClearRegion then draw in the current Attribute, which is worked out from Foreground and
 * Background. They also record the cells in ShadowBuffer, a copy of the screen as character and
 * attribute pairs. Columns and rows count from 1 in the interface and from 0 in cell indexes and
 * BIOS registers.
 */
#include "screen/screen_output.h"

#include <algorithm>
#include <cstring>

#include "calendar/command_line.h"
#include "errors/report_error.h"
#include "platform/dos_files.h"
#include "platform/video.h"
#include "text/conversions.h"
#include "text/text_streams.h"

ScreenMethodKind ScreenMethod = kDmaMethod;
uint8_t ScreenMode = 3;
uint16_t VideoSegment = 0xB800;
uint8_t* VideoAddress = nullptr;
bool RetraceWait = false;
CopyProc CopyToScreen = PlainCopy;
bool ColourDisplay = true;
uint8_t Foreground = 7, Background = 0;
uint8_t Attribute = 0x07;
uint8_t StyleSet = 1 << kNormalStyle;
// WriteAt sets these to the cell after its text, so after a full 80-column row CursorColumn is 81.
// GotoXY does not touch them.
uint16_t CursorColumn = 1, CursorRow = 1;
Handle ShadowBuffer = kNilHandle;

namespace {

constexpr uint8_t kNormalSet = 1 << kNormalStyle;

// The ANSI sequence texts of the styles, by bit number.
constexpr const char* kStyleSequence[6] = {"0m", "1m", "4m", "5m", "7m", "8m"};

bool started = false;
uint16_t columns = 80, rows = 25;
// Size given to Alloc, kept because Dealloc needs it when the buffer is freed.
uint16_t shadow_size = 0;
char method_value[80];

bool Has(uint8_t set, uint8_t bit) { return (set & (1u << bit)) != 0; }

bool GraphicsMode() { return ScreenMode >= 4 && ScreenMode != 7; }

// Background fills the high four bits and foreground the low four: 2 on 1 gives 0x12.
void ComputeAttribute() { Attribute = static_cast<uint8_t>(Background * 16 + Foreground); }

// The style set a colour pair stands for on a monochrome display.
uint8_t StyleOfPair(uint8_t f, uint8_t b) {
  // The 8s are taken off first, so that the tests below see only the base colours. Foreground 0 on
  // background 15 becomes blink with 0 on 7, which adds reverse. Hidden replaces the whole set, so
  // 8 on 0 is hidden and not bold.
  uint8_t set = kNormalSet;
  if (b >= 8) {
    set = 1 << kBlinkStyle;
    b -= 8;
  }
  if (f >= 8) {
    set |= 1 << kBoldStyle;
    f -= 8;
  }
  if (b == 0 && f == 1) set |= 1 << kUnderlineStyle;
  if (b == 0 && f == 0) set = 1 << kHiddenStyle;
  if (b == 7 && f == 0) set |= 1 << kReverseStyle;
  return set;
}

// Sets the colours that the style set stands for.
void ColoursOfStyle() {
  uint8_t f = Foreground, b = Background;
  // Hidden outranks normal, and normal outranks the rest. Reverse is applied after underline and
  // so wins over it; bold and blink then add 8 to whatever pair resulted. Reverse with blink gives
  // 0 on 15, attribute 0xF0.
  if (Has(StyleSet, kHiddenStyle)) {
    f = 0, b = 0;
  } else if (Has(StyleSet, kNormalStyle)) {
    f = 7, b = 0;
  } else {
    if (Has(StyleSet, kUnderlineStyle)) f = 1, b = 0;
    if (Has(StyleSet, kReverseStyle)) f = 0, b = 7;
    if (Has(StyleSet, kBoldStyle) && f < 8) f += 8;
    if (Has(StyleSet, kBlinkStyle) && b < 8) b += 8;
  }
  Foreground = f;
  Background = b;
  ComputeAttribute();
}

// SendAnsi of the decimal of n followed by suffix.
void SendNumber(uint16_t n, const char* suffix) {
  char text[16];
  CardToText(n, 0, text);
  Append(text, ConstStr(suffix, std::strlen(suffix) + 1));
  SendAnsi(text);
}

// The SGR code of PC colour c (0..15) on base 30 (foreground) or 40
// (background): the PC's colour order becomes the terminal's, and the bright
// colours 8..15 take the bright codes 90..97 and 100..107, never 38 or 48,
// which would introduce an extended colour and swallow the next code.
uint16_t AnsiColour(uint8_t c, uint16_t base) {
  const uint16_t bright = (c & 8) != 0 ? 60 : 0;
  return static_cast<uint16_t>(base + bright + platform::kAnsiColour[c & 7]);
}

void QueryMode() {
  platform::VideoRegisters r;
  r.ah = 0x11;
  r.al = 0x30;
  r.dl = 24;  // stays when the adapter has no font service
  platform::VideoBios(r);
  rows = static_cast<uint16_t>(r.dl + 1);
  r = {};
  r.ah = 0x0F;
  platform::VideoBios(r);
  columns = r.ah;
  // After a report of an unknown mode the BIOS's value is kept.
  ScreenMode = r.al;
  if (ScreenMode > 16) ReportError(ConstStr("Unrecognized Screen Mode"));
}

// Fills count cells of the ShadowBuffer from cell index first on.
void FillShadow(uint32_t first, uint32_t count, uint8_t character, uint8_t attribute) {
  // Until a buffer exists a clear is not recorded. The range is not checked here, so callers must
  // pass cells inside the screen.
  if (IsNilHandle(ShadowBuffer)) return;
  auto* cells = static_cast<uint8_t*>(Lock(ShadowBuffer));
  for (uint32_t i = first; i < first + count; ++i) {
    cells[2 * i] = character;
    cells[2 * i + 1] = attribute;
  }
  Unlock(ShadowBuffer);
}

}  // namespace

void PlainCopy(uint16_t offset, const void* source, uint16_t n) {
  // The offset counts bytes, two to a cell. A copy running past the end of video memory is cut
  // short, and under the ANSI method there is no video memory to write to.
  if (VideoAddress == nullptr || offset >= platform::kVideoMemorySize) return;
  n = std::min<uint16_t>(n, platform::kVideoMemorySize - offset);
  std::memcpy(VideoAddress + offset, source, n);
  platform::VideoMemoryChanged(offset, n);
}

// The emulated adapter shows no snow, so waiting for the retrace costs nothing
// and the move is the plain one.
void RetraceCopy(uint16_t offset, const void* source, uint16_t n) { PlainCopy(offset, source, n); }

void SendAnsi(ConstStr text) {
  char sequence[130] = "\x1b[";
  // Two bytes go to the escape and bracket, which leaves 128 for the text; anything longer is cut.
  uint16_t n = std::min<uint16_t>(Length(text), sizeof sequence - 2);
  std::memcpy(sequence + 2, text.data(), n);
  uint16_t written = 0;
  platform::DosWrite(1, sequence, static_cast<uint16_t>(n + 2), written);
}

void GotoXY(uint16_t column, uint16_t row) {
  // Positions off the screen move to the nearest edge. ANSI wants the row first, so column 10, row
  // 12 is sent as 12;10H, while the BIOS gets column 9, row 11.
  row = std::clamp<uint16_t>(row, 1, rows);
  column = std::clamp<uint16_t>(column, 1, columns);
  if (ScreenMethod == kAnsiMethod) {
    char text[16];
    char number[8];
    CardToText(row, 0, text);
    Append(text, ";");
    CardToText(column, 0, number);
    Append(text, number);
    Append(text, "H");
    SendAnsi(text);
    return;
  }
  platform::VideoRegisters r;
  r.ah = 0x02;
  r.bh = 0;
  r.dh = static_cast<uint8_t>(row - 1);
  r.dl = static_cast<uint8_t>(column - 1);
  platform::VideoBios(r);
}

void SetCursorSize(uint16_t lines) {
  if (ScreenMethod == kAnsiMethod) return;
  const bool mono = ScreenMode == 7;
  const uint8_t end = mono ? 13 : 7;
  const uint16_t cell = mono ? 14 : 8;
  uint8_t start;
  if (lines == 0) {
    start = 0x20;
  } else if (lines > cell) {
    start = 0;
  } else {
    // The cursor fills the bottom lines of the cell: 2 lines in an 8-line cell start at 7 - 2 + 1
    // = 6 and end at 7. The start value 0x20 above hides it.
    start = static_cast<uint8_t>(end - lines + 1);
  }
  platform::VideoRegisters r;
  r.ah = 0x01;
  r.ch = start;
  r.cl = end;
  platform::VideoBios(r);
}

void SetColours(uint8_t foreground, uint8_t background) {
  // This comparison needs the old colours, so it comes before they are overwritten. The reset sent
  // first also drops styles such as bold or reverse that the terminal still has on.
  if (ScreenMethod == kAnsiMethod && (foreground != Foreground || background != Background)) {
    SendAnsi("0m");
    SendNumber(AnsiColour(foreground, 30), "m");
    SendNumber(AnsiColour(background, 40), "m");
  }
  Foreground = foreground;
  Background = background;
  StyleSet = StyleOfPair(foreground, background);
  ComputeAttribute();
}

void SelectStyle(uint8_t style) {
  if (style > kHiddenStyle) return;
  bool change;
  if (style == kNormalStyle) {
    change = StyleSet != kNormalSet;
    StyleSet = kNormalSet;
  } else {
    change = !Has(StyleSet, style);
    // Styles add up, and a single one cannot be taken away: only selecting the normal style clears
    // the others.
    StyleSet = static_cast<uint8_t>((StyleSet | (1u << style)) & ~kNormalSet);
  }
  if (!change) return;
  if (ScreenMethod == kAnsiMethod) SendAnsi(ConstStr(kStyleSequence[style], 3));
  ColoursOfStyle();
}

void RequestColours(uint8_t foreground, uint8_t background, uint8_t style) {
  // A colour display uses the colours and ignores the style; a monochrome one does the reverse.
  if (ColourDisplay) {
    if (foreground != Foreground || background != Background) SetColours(foreground, background);
    return;
  }
  if (style > kHiddenStyle || Has(StyleSet, style)) return;
  // With the set empty, SelectStyle(kNormalStyle) below sees a change and sends its reset, even if
  // the set was already normal. Starting from 7 on 0 keeps the old colours out of the new style.
  StyleSet = 0;
  Foreground = 7;
  Background = 0;
  ComputeAttribute();
  if (ScreenMethod == kAnsiMethod) {
    SelectStyle(kNormalStyle);
    SelectStyle(style);
  } else {
    StyleSet = static_cast<uint8_t>(1u << style);
    ColoursOfStyle();
  }
}

void ClearRegion(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom) {
  // The far edges are clamped first because they bound the near ones. Left 50 with right 40
  // becomes left 40, a region one column wide, so width cannot wrap below zero.
  bottom = std::clamp<uint16_t>(bottom, 1, rows);
  right = std::clamp<uint16_t>(right, 1, columns);
  left = std::clamp<uint16_t>(left, 1, right);
  top = std::clamp<uint16_t>(top, 1, bottom);
  const uint16_t width = right - left + 1;
  const bool whole = left == 1 && top == 1 && right == columns && bottom == rows;
  if (whole) {
    FillShadow(0, static_cast<uint32_t>(rows) * columns, ' ', Attribute);
  } else {
    for (uint16_t row = top; row <= bottom; ++row) {
      FillShadow(static_cast<uint32_t>(row - 1) * columns + left - 1, width, ' ', Attribute);
    }
  }
  if (ScreenMethod != kAnsiMethod && !GraphicsMode()) {
    platform::VideoRegisters r;
    r.ah = 0x06;
    // Function 6 with a line count of 0 blanks the whole window instead of scrolling it, using the
    // attribute in BH.
    r.al = 0;
    r.bh = Attribute;
    r.ch = static_cast<uint8_t>(top - 1);
    r.cl = static_cast<uint8_t>(left - 1);
    r.dh = static_cast<uint8_t>(bottom - 1);
    r.dl = static_cast<uint8_t>(right - 1);
    platform::VideoBios(r);
    return;
  }
  if (ScreenMethod == kAnsiMethod && whole) {
    SendAnsi("2J");
    return;
  }
  char blanks[256];
  std::memset(blanks, ' ', sizeof blanks);
  for (uint16_t row = top; row <= bottom; ++row) {
    GotoXY(left, row);
    uint16_t n = width;
    // Writing the last cell of the screen would scroll it.
    if (ScreenMethod == kAnsiMethod && row == rows && right == columns) --n;
    if (ScreenMethod == kAnsiMethod) {
      if (n > 0) WriteStr(1, ConstStr(blanks, n));
    } else {
      WriteAt(left, row, blanks, n);
    }
  }
}

void WriteAt(uint16_t column, uint16_t row, const char* characters, uint16_t count) {
  // If ReportError returns, the text is still drawn, only without a shadow copy.
  const bool shadow = MakeShadowBuffer();
  if (!shadow) ReportError(ConstStr("Too little memory"));
  if (count == 0) return;
  column = std::clamp<uint16_t>(column, 1, columns);
  row = std::clamp<uint16_t>(row, 1, rows);
  // Text is cut at the right edge and never wraps: 10 characters at column 78 of 80 leave 3.
  const uint16_t n = std::min<uint16_t>(count, columns - column + 1);
  CursorColumn = column + n;
  CursorRow = row;
  // Row 5, column 46 on 80 columns is cell 4 * 80 + 45 = 365, at byte 730.
  const uint32_t cell = static_cast<uint32_t>(row - 1) * columns + column - 1;
  uint8_t cells[2 * 256];
  for (uint16_t i = 0; i < n; ++i) {
    cells[2 * i] = static_cast<uint8_t>(characters[i]);
    cells[2 * i + 1] = Attribute;
  }
  if (shadow) {
    auto* buffer = static_cast<uint8_t*>(Lock(ShadowBuffer));
    std::memcpy(buffer + 2 * cell, cells, 2u * n);
    Unlock(ShadowBuffer);
  }
  switch (ScreenMethod) {
    case kDmaMethod:
      CopyToScreen(static_cast<uint16_t>(2 * cell), cells, static_cast<uint16_t>(2 * n));
      break;
    case kRomMethod:
      for (uint16_t i = 0; i < n; ++i) {
        // Function 9 writes at the cursor without moving it, so the cursor is placed anew for each
        // cell.
        GotoXY(column + i, row);
        platform::VideoRegisters r;
        r.ah = 0x09;
        r.al = cells[2 * i];
        r.bh = 0;
        r.bl = Attribute;
        r.cl = 1;
        platform::VideoBios(r);
      }
      break;
    case kAnsiMethod:
      GotoXY(column, row);
      WriteStr(1, ConstStr(characters, std::min<uint16_t>(n, 128)));
      break;
  }
}

void WriteAt(uint16_t column, uint16_t row, ConstStr text) {
  WriteAt(column, row, text.data(), Length(text));
}

uint16_t ScreenColumns() {
  if (ScreenMethod == kAnsiMethod) return columns;
  // Read afresh from the BIOS data area, whereas ShadowColumns gives the width found at start, by
  // which the shadow cells are laid out.
  return platform::BiosDataWord(0x4A);
}

uint16_t ScreenRows() { return rows; }

uint16_t ShadowColumns() { return columns; }

bool MakeShadowBuffer() {
  if (!IsNilHandle(ShadowBuffer)) return true;
  const uint32_t size = static_cast<uint32_t>(rows) * columns * 2;
  // Alloc takes a 16-bit size. An 80 by 25 screen needs 4000 bytes.
  if (size > 65535) return false;
  Handle h = kNilHandle;
  if (!Alloc(h, static_cast<uint16_t>(size))) return false;
  ShadowBuffer = h;
  shadow_size = static_cast<uint16_t>(size);
  std::memset(Lock(ShadowBuffer), 0, size);
  Unlock(ShadowBuffer);
  return true;
}

void StartScreenOutput() {
  if (started) return;
  started = true;
  StartStrings();
  StartConversions();
  StartTextStreams();
  StartCommandLine();
  StartReportError();
  // The handle is dropped without being freed, so a restart must go through RestartScreenOutput,
  // which frees the buffer first.
  ShadowBuffer = kNilHandle;
  GetEnv("VideoMethod", method_value);
  if (EqualStr(method_value, "ANSI")) {
    ScreenMethod = kAnsiMethod;
  } else if (EqualStr(method_value, "ROM")) {
    ScreenMethod = kRomMethod;
  } else {
    ScreenMethod = kDmaMethod;
  }
  Foreground = 7;
  Background = 0;
  StyleSet = kNormalSet;
  ComputeAttribute();
  CopyToScreen = PlainCopy;
  RetraceWait = false;
  VideoAddress = nullptr;
  if (ScreenMethod == kAnsiMethod) {
    SendAnsi("0m");
    // Mode 2 counts as monochrome, so RequestColours works by style on a terminal. Returning here
    // also avoids the BIOS queries.
    ScreenMode = 2;
    columns = 80;
    rows = 25;
    ColourDisplay = false;
    return;
  }
  QueryMode();
  VideoSegment = ScreenMode == 7 ? 0xB000 : 0xB800;
  VideoAddress = platform::VideoMemory(VideoSegment);
  // In graphics modes video memory holds pixels, not character cells, so text has to go through
  // the BIOS.
  if (GraphicsMode()) ScreenMethod = kRomMethod;
  if (EqualStr(method_value, "DMAWAIT")) {
    RetraceWait = true;
  } else if (EqualStr(method_value, "DMA")) {
    RetraceWait = false;
  } else {
    RetraceWait = ScreenMode < 7;
  }
  CopyToScreen = RetraceWait ? RetraceCopy : PlainCopy;
  const uint8_t m = ScreenMode;
  ColourDisplay = !(m == 0 || m == 2 || m == 5 || m == 6 || m == 7 || m == 15);
}

void RestartScreenOutput() {
  // Uses the stored size, not rows and columns. Clearing started lets the next StartScreenOutput
  // read the environment and the video mode again.
  if (!IsNilHandle(ShadowBuffer)) Dealloc(ShadowBuffer, shadow_size);
  ShadowBuffer = kNilHandle;
  started = false;
}
