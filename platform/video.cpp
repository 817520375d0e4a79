/*
 * Keeps a PC text screen as an array of character and attribute bytes and mirrors it on a terminal
 * with ANSI sequences. Callers change the array through VideoBios, or write through the pointer
 * from VideoMemory and then report the range with VideoMemoryChanged. Both paths meet in Render,
 * which compares the array with a record of what was last drawn and sends the differences as one
 * string. Mode and terminal are settled on first need, unless SetVideoMode or SetVideoTerminal has
 * set them before. Changing either voids the record, so cells count as undrawn again.
 */
#include "platform/video.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/settings.h"
#include "platform/standard_output.h"
#include "platform/stderr_lines.h"

namespace platform {

namespace {

// Unicode of each code page 437 character. The control range shows the PC's
// glyphs; 00h shows as a blank.
constexpr uint16_t kCp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 38
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 58
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,  // 78
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

constexpr uint16_t kColourSegment = 0xB800;
constexpr uint16_t kMonoSegment = 0xB000;
constexpr uint8_t kCursorOff = 0x20;  // bit 5 of the start line

// The memory is the whole 32 KB window, of which the screen takes the first columns * rows * 2
// bytes: 4000 in 80 x 25. The cursor position is stored as the caller gave it and may lie off the
// screen, so its users compare the offset with ScreenBytes.
struct Adapter {
  bool started = false;
  uint8_t mode = 3;
  uint16_t columns = 80;
  uint8_t rows = 25;
  bool font_service = true;
  uint8_t cursor_row = 0, cursor_column = 0;
  uint8_t cursor_start = 6, cursor_end = 7;
  uint8_t memory[kVideoMemorySize] = {};
};

struct Renderer {
  int fd = -2;  // -2: not decided yet, -1: none
  // TRUE when the descriptor was opened here and so must be closed here; one passed to
  // SetVideoTerminal stays its caller's.
  bool opened_tty = false;
  // Until this is set, cursor_hidden says nothing about the terminal, and the next Render sends
  // the cursor state whatever it is.
  bool cursor_known = false;
  bool cursor_hidden = false;
  // What the terminal shows of each cell; known is FALSE for cells the
  // renderer has not drawn since the mode was set.
  uint8_t shown[kVideoMemorySize] = {};
  // One flag for each two-byte cell, so the index is the byte offset halved; the bytes in shown
  // count only where the flag is set.
  bool known[kVideoMemorySize / 2] = {};
};

Adapter adapter;
Renderer renderer;

// The product fits 16 bits because ResetMode keeps the screen within the 32 KB window.
uint16_t ScreenBytes() { return static_cast<uint16_t>(adapter.columns * adapter.rows * 2); }

bool IsForty(uint8_t mode) {
  return mode == 0 || mode == 1 || mode == 4 || mode == 5 || mode == 0x0D || mode == 0x13;
}

void ResetMode(uint8_t mode, uint8_t rows) {
  adapter.mode = mode;
  adapter.columns = IsForty(mode) ? 40 : 80;
  adapter.rows = rows;
  // A screen larger than the memory falls back to 25 rows. With 80 columns, 204 rows take 32640
  // bytes and fit, while 205 would take 32800.
  if (adapter.columns * adapter.rows * 2 > kVideoMemorySize) adapter.rows = 25;
  for (uint16_t i = 0; i < kVideoMemorySize; i += 2) {
    adapter.memory[i] = ' ';
    adapter.memory[i + 1] = 0x07;
  }
  adapter.cursor_row = adapter.cursor_column = 0;
  adapter.cursor_start = mode == 7 ? 11 : 6;
  adapter.cursor_end = mode == 7 ? 12 : 7;
  // The terminal is not cleared here. Forgetting what it shows makes later Render calls draw even
  // the blanks in their range.
  std::memset(renderer.known, 0, sizeof renderer.known);
}

void EnsureAdapter() {
  if (adapter.started) return;
  // Set before the setting is read, so the environment is consulted once per process, and not at
  // all if SetVideoMode came first.
  adapter.started = true;
  uint8_t mode = 3;
  if (const char* setting = Setting("BOXSWEEP_VIDEO_MODE")) {
    char* end = nullptr;
    long value = std::strtol(setting, &end, 10);
    // The whole string must be a decimal number from 0 to 255: "7" is accepted, while "7x" and an
    // empty string are reported.
    if (end == setting || *end != '\0' || value < 0 || value > 255) {
      BadSetting("BOXSWEEP_VIDEO_MODE", setting);
    }
    mode = static_cast<uint8_t>(value);
  }
  ResetMode(mode, 25);
}

int TerminalFd() {
  if (renderer.fd == -2) {
    // Failure is remembered too: after one unsuccessful try the answer stays -1 until
    // SetVideoTerminal changes it.
    renderer.fd = -1;
    int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      if (isatty(fd)) {
        renderer.fd = fd;
        renderer.opened_tty = true;
      } else {
        close(fd);
      }
    }
  }
  return renderer.fd;
}

void WriteAll(int fd, const std::string& bytes) {
  ReleaseStandardOutput();
  size_t done = 0;
  while (done < bytes.size()) {
    // One write may take just part of the bytes, so the loop goes on from the first unsent one.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that went away shows nothing more
    done += static_cast<size_t>(n);
  }
}

void AppendNumber(std::string& out, unsigned n) { out += std::to_string(n); }

// SGR of an attribute: colours in the colour modes, the monochrome adapter's
// styles (underline, reverse, hidden, bright) in mode 7.
void AppendAttribute(std::string& out, uint8_t attr) {
  uint8_t fg = attr & 0x0F;
  uint8_t bg = (attr >> 4) & 0x07;
  // Each sequence starts with 0, which resets the style, so underline or blink of the cell before
  // does not carry over.
  out += "\033[0";
  if (adapter.mode == 7) {
    uint8_t f = fg & 0x07;
    if (bg == 7 && f == 0) {
      out += ";7";
    } else if (bg == 0 && f == 0) {
      out += ";8";
    } else if (bg == 0 && f == 1) {
      out += ";4";
    }
    // Brightness combines with the style chosen above: 09h gives "0;4;1", underlined and bright.
    if (fg & 0x08) out += ";1";
  } else {
    out += ';';
    // Foregrounds 8 to 15 are the bright forms of 0 to 7. For 1Eh the foreground is 14, giving 90
    // + kAnsiColour[6] = 93, and the background is 1, giving 40 + 4 = 44.
    AppendNumber(out, fg < 8 ? 30u + kAnsiColour[fg] : 90u + kAnsiColour[fg - 8]);
    out += ';';
    AppendNumber(out, 40u + kAnsiColour[bg]);
  }
  if (attr & 0x80) out += ";5";
  out += 'm';
}

void AppendCursorVisibility(std::string& out) {
  bool hidden = (adapter.cursor_start & kCursorOff) != 0;
  // Sends nothing when the terminal already has this state, so an unchanged Render stays silent.
  if (renderer.cursor_known && hidden == renderer.cursor_hidden) return;
  renderer.cursor_known = true;
  renderer.cursor_hidden = hidden;
  out += hidden ? "\033[?25l" : "\033[?25h";
}

// Draws the cells among the bytes [offset, offset + count) that differ from
// what the terminal shows.
void Render(uint32_t offset, uint32_t count) {
  int fd = TerminalFd();
  if (fd < 0) return;
  uint32_t end = offset + count;
  // Memory past the visible screen can be written but has no place on the terminal. The sum is
  // made in 32 bits, so two large 16-bit arguments do not wrap.
  if (end > ScreenBytes()) end = ScreenBytes();
  std::string out;
  int last_cell = -2;
  int last_attr = -1;
  // Rounding down to an even offset redraws the whole cell when just its attribute byte changed:
  // offset 1 with count 1 draws cell 0.
  for (uint32_t i = offset & ~1u; i < end; i += 2) {
    uint32_t cell = i / 2;
    uint8_t c = adapter.memory[i], a = adapter.memory[i + 1];
    if (renderer.known[cell] && renderer.shown[i] == c && renderer.shown[i + 1] == a) continue;
    renderer.known[cell] = true;
    renderer.shown[i] = c;
    renderer.shown[i + 1] = a;
    // Octal escapes end after three digits, so this is ESC followed by "7", which saves the cursor
    // and its style; ESC "8" below restores both, and console text keeps its own place and colour.
    if (out.empty()) out += "\0337";
    // Neighbouring cells need no new position, since printing moves the cursor on. Each row start
    // gets one anyway, because the terminal may be wider than the screen and would not wrap there.
    // Cell 164 in 80 columns becomes row 3, column 5.
    if (static_cast<int>(cell) != last_cell + 1 || cell % adapter.columns == 0) {
      out += "\033[";
      AppendNumber(out, cell / adapter.columns + 1);
      out += ';';
      AppendNumber(out, cell % adapter.columns + 1);
      out += 'H';
    }
    if (a != last_attr) AppendAttribute(out, a);
    char utf8[4];
    // The order of argument evaluation does not matter: append receives the pointer, and the
    // conversion has filled the buffer before append reads it.
    out.append(utf8, Cp437ToUtf8(c, utf8));
    last_cell = static_cast<int>(cell);
    last_attr = a;
  }
  if (!out.empty()) out += "\0338";
  AppendCursorVisibility(out);
  if (!out.empty()) WriteAll(fd, out);
}

uint32_t CellOffset(uint8_t row, uint8_t column) {
  return (static_cast<uint32_t>(row) * adapter.columns + column) * 2;
}

// CH,CL is the top left corner, DH,DL the bottom right, AL the number of lines and BH the
// attribute of the emptied rows.
void ScrollUp(VideoRegisters& r) {
  uint8_t top = r.ch, left = r.cl, bottom = r.dh, right = r.dl;
  if (bottom >= adapter.rows) bottom = adapter.rows - 1;
  if (right >= adapter.columns) right = static_cast<uint8_t>(adapter.columns - 1);
  // Also catches a window that starts beyond the screen, since the far corner has just been
  // clipped.
  if (top > bottom || left > right) return;
  uint8_t height = bottom - top + 1;
  uint8_t lines = (r.al == 0 || r.al > height) ? height : r.al;
  uint16_t width = right - left + 1;
  // Rows go from the top down, so each source row is read before it is overwritten. For rows 1 to
  // 3 and one line, row 1 takes row 2, row 2 takes row 3, and row 3 is blanked.
  for (uint8_t row = top; row <= bottom; ++row) {
    uint8_t* dst = adapter.memory + CellOffset(row, left);
    if (row + lines <= bottom) {
      std::memmove(dst, adapter.memory + CellOffset(row + lines, left), width * 2u);
    } else {
      for (uint16_t k = 0; k < width; ++k) {
        dst[2 * k] = ' ';
        dst[2 * k + 1] = r.bh;
      }
    }
  }
  // The range runs through full rows between the corners; cells beside the window that are already
  // drawn are skipped by Render.
  Render(CellOffset(top, 0), CellOffset(bottom, right) + 2 - CellOffset(top, 0));
}

void WriteCells(const VideoRegisters& r) {
  uint16_t count = static_cast<uint16_t>(r.ch << 8 | r.cl);
  uint32_t at = CellOffset(adapter.cursor_row, adapter.cursor_column);
  uint32_t n = 0;
  // The count in CX runs on across row ends, as the cells are consecutive in memory, and stops at
  // the end of the screen. A cursor off the screen writes nothing.
  for (; n < count && at + 2 * n < ScreenBytes(); ++n) {
    adapter.memory[at + 2 * n] = r.al;
    adapter.memory[at + 2 * n + 1] = r.bl;
  }
  Render(at, 2 * n);
}

}  // namespace

void VideoBios(VideoRegisters& r) {
  EnsureAdapter();
  switch (r.ah) {
    case 0x01:
      adapter.cursor_start = r.ch;
      adapter.cursor_end = r.cl;
      // An empty range draws no cells but still sends a changed cursor visibility.
      Render(0, 0);
      break;
    case 0x02:
      adapter.cursor_row = r.dh;
      adapter.cursor_column = r.dl;
      break;
    case 0x03:
      r.dh = adapter.cursor_row;
      r.dl = adapter.cursor_column;
      r.ch = adapter.cursor_start;
      r.cl = adapter.cursor_end;
      break;
    case 0x06:
      ScrollUp(r);
      break;
    case 0x08: {
      uint32_t at = CellOffset(adapter.cursor_row, adapter.cursor_column);
      if (at < ScreenBytes()) {
        r.al = adapter.memory[at];
        r.ah = adapter.memory[at + 1];
      } else {
        // A cursor off the screen reads as a blank in 07h instead of reaching past the visible
        // cells.
        r.al = ' ';
        r.ah = 0x07;
      }
      break;
    }
    case 0x09:
      WriteCells(r);
      break;
    case 0x0F:
      r.al = adapter.mode;
      r.ah = static_cast<uint8_t>(adapter.columns);
      r.bh = 0;
      break;
    case 0x11:
      if (r.al == 0x30 && adapter.font_service) {
        uint8_t points = adapter.mode == 7 ? 14 : (adapter.rows > 25 ? 8 : 16);
        r.ch = 0;
        r.cl = points;
        // The last row's number, not the count: 50 rows give 49.
        r.dl = adapter.rows - 1;
      }
      break;
    default:
      break;
  }
}

uint8_t* VideoMemory(uint16_t segment) {
  EnsureAdapter();
  uint16_t decoded = adapter.mode == 7 ? kMonoSegment : kColourSegment;
  // The segment is checked here alone; a pointer kept across a mode change still reaches the same
  // memory.
  return segment == decoded ? adapter.memory : nullptr;
}

uint16_t BiosDataWord(uint16_t offset) {
  EnsureAdapter();
  return offset == 0x4A ? adapter.columns : 0;
}

void VideoMemoryChanged(uint16_t offset, uint16_t count) {
  EnsureAdapter();
  Render(offset, count);
}

void SetVideoMode(uint8_t mode, uint8_t rows) {
  // Keeps EnsureAdapter from later replacing this mode with the one from the environment.
  adapter.started = true;
  ResetMode(mode, rows);
}

void SetFontService(bool present) {
  EnsureAdapter();
  adapter.font_service = present;
}

void SetVideoTerminal(int fd) {
  if (renderer.opened_tty && renderer.fd >= 0) close(renderer.fd);
  renderer.opened_tty = false;
  renderer.fd = fd;
  // Another terminal may show anything, so both the cursor state and the cells count as unknown.
  renderer.cursor_known = false;
  std::memset(renderer.known, 0, sizeof renderer.known);
}

// Asking can itself open /dev/tty, when no terminal has been decided yet.
bool VideoRendering() { return TerminalFd() >= 0; }

void EchoWindowLine(const char* text, uint16_t count) {
  if (VideoRendering()) return;
  // A warning: the window shows a report and its question, and whether the
  // run fails by it is told by the answer's line or the end of the run.
  WriteAll(2, StderrLine(LinePriority::kWarning, std::string_view(text, count)));
}

uint16_t Cp437ToUtf8(uint8_t c, char* out) {
  uint16_t u = kCp437[c];
  if (u < 0x80) {
    out[0] = static_cast<char>(u);
    return 1;
  }
  if (u < 0x800) {
    out[0] = static_cast<char>(0xC0 | (u >> 6));
    out[1] = static_cast<char>(0x80 | (u & 0x3F));
    return 2;
  }
  // Three bytes suffice because the table holds 16-bit values. C9h maps to U+2554, which becomes
  // E2 95 94.
  out[0] = static_cast<char>(0xE0 | (u >> 12));
  out[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (u & 0x3F));
  return 3;
}

}  // namespace platform
