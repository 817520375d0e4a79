#include "platform/keyboard.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>

#include "platform/interrupts.h"
#include "platform/standard_output.h"

namespace platform {
namespace {

constexpr uint8_t kEsc = 27;
constexpr uint8_t kCtrlC = 3;
constexpr uint8_t kEndOfInput = 'N';
bool input_ended = false;
// How long the rest of an escape sequence may take to arrive after its ESC.
constexpr int kSequenceWaitMs = 50;
// No terminal sends a longer sequence for a key.
constexpr size_t kLongestSequence = 16;

// The scan code of an extended key, delivered at the call after its 0.
std::deque<uint8_t> pending_keys;
// Bytes read after an ESC that began no sequence: read again as input.
std::deque<uint8_t> pushed_back;

uint8_t ScanOfTilde(int n) {
  switch (n) {
    case 1:
    case 7:
      return kScanHome;
    case 2:
      return kScanInsert;
    case 3:
      return kScanDelete;
    case 4:
    case 8:
      return kScanEnd;
    case 5:
      return kScanPageUp;
    case 6:
      return kScanPageDown;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return static_cast<uint8_t>(kScanF1 + n - 11);  // F1..F5
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return static_cast<uint8_t>(kScanF1 + 5 + n - 17);  // F6..F10
    case 23:
      return kScanF11;
    case 24:
      return kScanF12;
    default:
      return 0;
  }
}

// The key of a final byte of a CSI or SS3 sequence; 0 for none.
uint8_t ScanOfFinal(char c) {
  switch (c) {
    case 'A':
      return kScanUp;
    case 'B':
      return kScanDown;
    case 'C':
      return kScanRight;
    case 'D':
      return kScanLeft;
    case 'H':
      return kScanHome;
    case 'F':
      return kScanEnd;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return static_cast<uint8_t>(kScanF1 + (c - 'P'));  // F1..F4
    default:
      return 0;
  }
}

// Row and column of a cursor-position report: digits, ";", digits.
bool IsPositionReport(std::string_view parameters) {
  const size_t separator = parameters.find(';');
  if (separator == 0 || separator == std::string_view::npos || separator + 1 == parameters.size()) {
    return false;
  }
  for (size_t k = 0; k < parameters.size(); ++k) {
    if (k != separator && (parameters[k] < '0' || parameters[k] > '9')) return false;
  }
  return true;
}

EscapeDecoding Known(uint8_t scan) {
  return scan != 0 ? EscapeDecoding{EscapeDecoding::kKey, scan}
                   : EscapeDecoding{EscapeDecoding::kUnknown, 0};
}

// One byte from handle 0: 1 delivered, 0 end of input, -1 none within the wait
// (wait_ms < 0: wait as long as it takes).
int ReadByte(uint8_t& byte, int wait_ms) {
  // Whoever is asked sees everything written before the question.
  ReleaseStandardOutput();
  if (!pushed_back.empty()) {
    byte = pushed_back.front();
    pushed_back.pop_front();
    return 1;
  }
  for (;;) {
    if (wait_ms >= 0) {
      pollfd p = {0, POLLIN, 0};
      int r = poll(&p, 1, wait_ms);
      if (r == 0) return -1;
      if (r < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
    }
    ssize_t n = read(0, &byte, 1);
    if (n == 1) return 1;
    if (n == 0) return 0;
    if (errno == EINTR) {
      // A signal while waiting: a SIGINT or SIGTERM is acted on now.
      CheckBreak();
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p = {0, POLLIN, 0};
      poll(&p, 1, -1);
      continue;
    }
    return 0;
  }
}

// Raw mode on handle 0 is held by the read of a key and by a caller waiting
// for a cursor-position report; the terminal's own mode is kept while any
// holder lives and put back when the last one goes.
int raw_holders = 0;
bool raw_active = false;
struct termios own_mode = {};
bool cursor_report_expected = false;

void SetRaw() {
  struct termios raw = own_mode;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(0, TCSANOW, &raw);
}

void HoldRaw() {
  if (raw_holders++ > 0) return;
  raw_active = isatty(0) && tcgetattr(0, &own_mode) == 0;
  if (raw_active) SetRaw();
}

void ReleaseRaw() {
  if (--raw_holders > 0) return;
  if (raw_active) tcsetattr(0, TCSANOW, &own_mode);
  raw_active = false;
}

// Handle 0 in raw mode while it lives, when it is a terminal.
class RawMode {
 public:
  RawMode() { HoldRaw(); }
  ~RawMode() { ReleaseRaw(); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
};

// Acts on a Ctrl-C typed while raw. The break handler may end the program,
// which leaves no destructor to run, so the terminal has its own mode back
// for it; raw mode returns if the handler does.
void BreakKey() {
  RaiseBreak();
  if (raw_active) tcsetattr(0, TCSANOW, &own_mode);
  CheckBreak();
  if (raw_active) SetRaw();
}

// The next key as DOS delivers it; the scan code of an extended key is left
// in pending_keys.
uint8_t ReadKeyByte() {
  for (;;) {
    uint8_t byte;
    if (!pending_keys.empty()) {
      byte = pending_keys.front();
      pending_keys.pop_front();
      return byte;
    }
    RawMode raw;
    if (ReadByte(byte, -1) == 0) {
      input_ended = true;
      return kEndOfInput;
    }
    if (byte == kCtrlC) {
      BreakKey();
      continue;  // the break handler returned: DOS reads on
    }
    if (byte != kEsc) return byte;
    std::string rest;
    EscapeDecoding d = DecodeEscapeSequence(rest);
    for (;;) {
      uint8_t next;
      if (ReadByte(next, kSequenceWaitMs) != 1) break;
      rest.push_back(static_cast<char>(next));
      d = DecodeEscapeSequence(rest, cursor_report_expected);
      if (d.kind != EscapeDecoding::kIncomplete || rest.size() >= kLongestSequence) break;
    }
    if (d.kind == EscapeDecoding::kKey) {
      pending_keys.push_back(d.scan);
      return 0;
    }
    if (d.kind == EscapeDecoding::kUnknown) continue;  // a key DOS has no code for
    // A lone ESC, or ESC and bytes that begin no sequence (Alt and a key, or an
    // unfinished sequence), or a cursor-position report that a caller waits
    // for: ESC is a key, the bytes after it come next.
    pushed_back.insert(pushed_back.begin(), rest.begin(), rest.end());
    return kEsc;
  }
}

}  // namespace

EscapeDecoding DecodeEscapeSequence(std::string_view s, bool report_expected) {
  if (s.empty()) return {EscapeDecoding::kIncomplete, 0};
  if (s[0] == 'O') {
    // SS3: optional modifier digits, then one final letter.
    size_t i = 1;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';')) ++i;
    if (i >= s.size()) return {EscapeDecoding::kIncomplete, 0};
    return Known(ScanOfFinal(s[i]));
  }
  if (s[0] != '[') return {EscapeDecoding::kNoSequence, 0};
  if (s.size() >= 2 && s[1] == '[') {
    // The Linux console's F1..F5.
    if (s.size() == 2) return {EscapeDecoding::kIncomplete, 0};
    char c = s[2];
    return Known(c >= 'A' && c <= 'E' ? static_cast<uint8_t>(kScanF1 + (c - 'A')) : 0);
  }
  // CSI: parameter bytes 30h..3Fh, intermediate bytes 20h..2Fh, a final byte.
  size_t i = 1;
  while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3F) ++i;
  std::string_view parameters = s.substr(1, i - 1);
  const size_t parameters_end = i;
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
  if (i >= s.size()) return {EscapeDecoding::kIncomplete, 0};
  char final = s[i];
  if (final < 0x40 || final > 0x7E) return {EscapeDecoding::kNoSequence, 0};
  if (report_expected && final == 'R' && i == parameters_end && IsPositionReport(parameters)) {
    return {EscapeDecoding::kCursorReport, 0};
  }
  // The first parameter names the key; the ones after it are modifiers.
  std::string_view first = parameters.substr(0, parameters.find(';'));
  int number = first.empty() ? -1 : 0;
  for (char c : first) {
    if (c < '0' || c > '9' || number > 999) return {EscapeDecoding::kUnknown, 0};
    number = number * 10 + (c - '0');
  }
  if (final == '~') return Known(number >= 0 ? ScanOfTilde(number) : 0);
  if (number > 1) return {EscapeDecoding::kUnknown, 0};  // "[1;5A" is Ctrl-Up, still Up
  return Known(ScanOfFinal(final));
}

void ExpectCursorReport(bool expect) {
  if (expect == cursor_report_expected) return;
  cursor_report_expected = expect;
  if (expect) {
    HoldRaw();
  } else {
    ReleaseRaw();
  }
}

bool ConsoleInputEnded() { return input_ended; }

uint8_t DosConsoleInputNoEcho() {
  CheckBreak();
  return ReadKeyByte();
}

}  // namespace platform
