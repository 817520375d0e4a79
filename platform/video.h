// The video adapter: a colour text-mode adapter and its BIOS (interrupt 10h).
//
// The screen module writes the PC text screen through video memory, through
// the video BIOS services or through an ANSI driver on standard output. This
// module is the adapter behind the first two: a cell array (character byte,
// attribute byte, row by row) decoded at segment B800h, or B000h in the
// monochrome mode 7; the BIOS data word at 0040h:004Ah (columns); and the BIOS
// services the screen module calls: 0Fh (mode and columns), 1130h (font rows
// in DL), 01h (cursor shape), 02h (set cursor), 03h (cursor position and
// shape), 06h (scroll up / clear a window), 08h (read character and attribute)
// and 09h (write character and attribute).
//
// The adapter starts in mode 3 (80 x 25, colour), or in the mode that
// BOXSWEEP_VIDEO_MODE names; SetVideoMode changes it for tests. Graphics modes
// keep character cells too, so that the BIOS services work in them as they do
// on a PC.
//
// A renderer shows every change on the controlling terminal at once: cells in
// their colours (the attribute as ANSI SGR), characters translated from code
// page 437 to UTF-8 (so the frames are box-drawing characters), the cursor
// switched on and off with its shape. Cells are drawn with the terminal's own
// cursor saved and put back, because the console text of the program (written
// through handle 1) flows at the terminal's cursor and is not in video memory;
// the BIOS cursor position is kept and reported by 03h but does not move the
// terminal's cursor. The terminal is /dev/tty when it can be opened and is a
// terminal; otherwise there is no renderer, and the message windows send their
// text to standard error through EchoWindowLine instead.
#pragma once

#include <cstdint>

namespace platform {

// The PC's colour numbers 0..7 (blue before red) as the terminal's ANSI
// colour numbers: 30 + kAnsiColour[c] shows PC colour c.
inline constexpr uint8_t kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The registers of an interrupt 10h call (AX = AH:AL, and so on). The service
// is chosen by AH (and AL for 1130h); results come back in the same record.
struct VideoRegisters {
  uint8_t al = 0, ah = 0;
  uint8_t bl = 0, bh = 0;
  uint8_t cl = 0, ch = 0;
  uint8_t dl = 0, dh = 0;
};

// Interrupt 10h. Services the adapter does not know leave the registers alone.
void VideoBios(VideoRegisters& r);

// The video memory decoded at segment, or nullptr when the adapter decodes
// nothing there in the current mode (B800h for every mode but 7, B000h for 7).
uint8_t* VideoMemory(uint16_t segment);
// Bytes of video memory (one 32 KB window).
constexpr uint16_t kVideoMemorySize = 0x8000;

// The word at 0040h:offset of the BIOS data area: 4Ah is the column count.
// Other offsets read 0.
uint16_t BiosDataWord(uint16_t offset);

// Whoever wrote into video memory directly tells the adapter which bytes
// changed (offset from the start of video memory), so the renderer shows them.
void VideoMemoryChanged(uint16_t offset, uint16_t count);

// Sets the mode as BIOS function 00h does: clears the screen to blanks in
// attribute 07h, homes the cursor and gives it the mode's shape. rows is the
// row count the font service reports (25 unless a test asks for 43 or 50).
// Modes 0, 1, 4, 5, 0Dh and 13h have 40 columns, every other 80.
void SetVideoMode(uint8_t mode, uint8_t rows = 25);
// When FALSE, function 1130h leaves DL alone, as an adapter without the font
// service does (the caller's preset then stands). TRUE from the start.
void SetFontService(bool present);

// The renderer's terminal: a descriptor to draw on, or -1 for none. Without
// this call the adapter opens /dev/tty at its first change.
void SetVideoTerminal(int fd);
// TRUE when a renderer draws on a terminal.
bool VideoRendering();

// One line of a message window's text. Without a renderer it goes to standard
// error as a warning line (stderr_lines.h), so that a log shows why a run
// stopped; with one it is on the screen already and nothing is written.
void EchoWindowLine(const char* text, uint16_t count);

// The UTF-8 form of a code page 437 character (1 to 3 bytes); NUL shows as a
// blank. Returns the byte count written to out (which holds 4 bytes).
uint16_t Cp437ToUtf8(uint8_t c, char* out);

}  // namespace platform
