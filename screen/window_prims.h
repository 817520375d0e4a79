// Window primitives: pop a framed window over the screen and take it away
// again without a trace.
//
// A window saves the rectangle it covers (SaveRegion) and puts it back
// (RestoreRegion), whatever the output method, and keeps the colours, the
// cursor position and the cursor size on three stacks so that nested windows
// leave everything as they found it. Frames are drawn in code page 437 box
// characters. The stack records come from DosAlloc; a push that finds no room
// writes "Too little memory" on standard output, waits for a key and ends the
// program, since a report would need a window of its own.
#pragma once

#include <array>
#include <cstdint>

#include "storage/vstorage.h"

// Eight frame characters (top-left, top, top-right, left, right, bottom-left,
// bottom, bottom-right) and a NUL.
using FrameSet = std::array<char, 9>;
extern FrameSet SingleFrame;  // DA C4 BF B3 B3 C0 C4 D9
extern FrameSet DoubleFrame;  // C9 CD BB BA BA C8 CD BC

// The cells of a saved rectangle, owned by the region until RestoreRegion
// gives them back to the screen and frees them.
struct SavedRegion {
  uint16_t width = 0;  // cells per row
  uint16_t size = 0;   // bytes: width x height x 2
  Handle cells = kNilHandle;
};

// Save and restore the current colours of the screen output.
void PushColours();
void PopColours();
// Save the current cursor position, and move back to the saved one.
void PushCursorPos();
void PopCursorPos();
// Save the current cursor size, and set the saved one again.
void PushCursorSize();
void PopCursorSize();

// The cursor position (1-based): the BIOS's, or under ANSI the terminal's
// answer to the position request, read from the keyboard. An answer that
// does not convert is reported with its text and leaves column and row alone.
void CurrentCursorPos(uint16_t& column, uint16_t& row);
// The cursor height in scan lines from the BIOS; 0 when it is switched off.
uint16_t CurrentCursorSize();

// Copies the cells of the rectangle (clipped to the screen) out of the
// ShadowBuffer into a new block that region then owns. The first call fills
// the ShadowBuffer from the screen.
void SaveRegion(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom, SavedRegion& region);
// Puts the saved cells back at left, top (the corner given to SaveRegion),
// on the screen and in the ShadowBuffer, and frees the block.
void RestoreRegion(uint16_t left, uint16_t top, SavedRegion& region);

// Draws a frame in the current attribute; nothing when it would be 0 or more
// than 128 columns wide.
void DrawFrame(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom, const FrameSet& set);

// Fills the frame sets, installs the window AskAbort, notes the cursor size
// and registers its restore at program end. Runs once.
void StartWindowPrims();
