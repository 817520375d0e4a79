// Screen output: positioned, coloured text on the PC text screen.
//
// Three ways of putting text on the screen hide behind one set of operations:
// writing straight into video memory (DMA, the default and the fastest),
// calling the video BIOS (ROM), or sending ANSI escape sequences through
// standard output (ANSI). The environment variable "VideoMethod" chooses; a
// graphics mode always gets ROM. Whatever the method, the module keeps a copy
// of the whole screen, the ShadowBuffer, so that windows can save and restore
// what lies under them. Rows and columns count from 1 at the top left.
//
// Console text written with WriteStr/WriteLn does not pass through here.
#pragma once

#include <cstdint>

#include "storage/vstorage.h"
#include "text/strings.h"

enum ScreenMethodKind : uint8_t { kAnsiMethod = 0, kRomMethod = 1, kDmaMethod = 2 };

// Monochrome display styles, as bit numbers of StyleSet.
enum StyleBit : uint8_t {
  kNormalStyle = 0,
  kBoldStyle = 1,
  kUnderlineStyle = 2,
  kBlinkStyle = 3,
  kReverseStyle = 4,
  kHiddenStyle = 5,
};

// Copies n bytes from source into video memory at offset; the plain move or the
// move that waits for the display's retrace first.
using CopyProc = void (*)(uint16_t offset, const void* source, uint16_t n);

// ---- Module state (set by StartScreenOutput; read by the window primitives).

extern ScreenMethodKind ScreenMethod;
extern uint8_t ScreenMode;     // BIOS video mode (2 under ANSI)
extern uint16_t VideoSegment;  // B000h in mode 7, B800h in every other mode
extern uint8_t* VideoAddress;  // video memory at VideoSegment:0, or nullptr
extern bool RetraceWait;
extern CopyProc CopyToScreen;  // PlainCopy or RetraceCopy, as RetraceWait says
extern bool ColourDisplay;
extern uint8_t Foreground, Background;    // 0..15
extern uint8_t Attribute;                 // Background * 16 + Foreground
extern uint8_t StyleSet;                  // bits of StyleBit
extern uint16_t CursorColumn, CursorRow;  // where the last WriteAt ended
// rows x columns cells of 2 bytes (character, attribute); nil until first use.
extern Handle ShadowBuffer;

void PlainCopy(uint16_t offset, const void* source, uint16_t n);
void RetraceCopy(uint16_t offset, const void* source, uint16_t n);

// ---- Operations.

// Writes ESC, "[" and text to handle 1 in one DOS write; a failed write is
// not checked.
void SendAnsi(ConstStr text);

// Moves the cursor; positions beyond the screen go to its last row or column.
void GotoXY(uint16_t column, uint16_t row);

// Cursor height in scan lines (0 hides it, more than the cell height gives a
// full block). Nothing under ANSI.
void SetCursorSize(uint16_t lines);

// Sets both colours; the monochrome styles follow from the pair. Under ANSI
// the PC colours are sent in the terminal's colour order, the bright ones
// (8..15) as 90..97 and 100..107.
void SetColours(uint8_t foreground, uint8_t background);

// Adds a monochrome style (0 makes the set {normal}); the colours follow.
void SelectStyle(uint8_t style);

// The request the windows make: on a colour display the colour pair, on a
// monochrome display the style.
void RequestColours(uint8_t foreground, uint8_t background, uint8_t style);

// Blanks a rectangle in the current attribute, clipped to the screen.
void ClearRegion(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom);

// Writes count characters at a position in the current attribute, clipped to
// the row's end. The string form writes the string's text.
void WriteAt(uint16_t column, uint16_t row, const char* characters, uint16_t count);
void WriteAt(uint16_t column, uint16_t row, ConstStr text);

// The screen size; outside ANSI the columns are read from the BIOS data word.
uint16_t ScreenColumns();
uint16_t ScreenRows();
// The cells in a row of the ShadowBuffer: the width found at the start. The
// BIOS's word may change later (a program run from here may set another
// mode), so places in the buffer are worked out with this width.
uint16_t ShadowColumns();

// Allocates the ShadowBuffer (rows x columns x 2 bytes, zero) when it does not
// exist yet. FALSE when virtual storage refuses; nothing is reported.
bool MakeShadowBuffer();

// Reads "VideoMethod" and chooses the method, mode and colours. Runs once.
void StartScreenOutput();
// For tests: forget the start so that StartScreenOutput chooses again, and
// release the ShadowBuffer.
void RestartScreenOutput();
