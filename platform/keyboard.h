// The keyboard through DOS console input without echo (interrupt 21h, 08h).
//
// One byte from handle 0 per call. When handle 0 is a terminal it is put in raw
// mode for the read only (no echo, no line editing, Ctrl-C as a byte). The
// escape sequences that terminals (xterm, vt100/vt220, the Linux console, tmux
// and screen, rxvt) send for function and cursor keys arrive as DOS delivers
// extended keys: a 0, then the scan code at the next call (F1 gives 0, 59).
// Ctrl-C (byte 3) acts as the break key: the pending Ctrl-C is acted on at once
// (interrupts.h), and the call reads on if the break handler returns. At the
// end of input the call yields 'N', a key that is not C, so that an unattended
// run whose input is exhausted ends instead of waiting forever.
//
// A terminal answers the cursor-position request ESC "[6n" on the same input,
// as ESC "[" row ";" column "R". While a caller waits for that answer
// (ExpectCursorReport), it arrives as its plain bytes, one per call, so the
// caller can read it; otherwise such a sequence is no key and is dropped,
// except that "[1;" modifier "R" is F3 with a modifier.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

uint8_t DosConsoleInputNoEcho();

// TRUE once a read of handle 0 for a key found the end of the input (or
// failed): the key delivered then was no answer anybody gave.
bool ConsoleInputEnded();

// The scan codes of the extended keys that terminals send sequences for.
enum ScanCode : uint8_t {
  kScanF1 = 59,  // F1..F10 are 59..68
  kScanHome = 71,
  kScanUp = 72,
  kScanPageUp = 73,
  kScanLeft = 75,
  kScanRight = 77,
  kScanEnd = 79,
  kScanDown = 80,
  kScanPageDown = 81,
  kScanInsert = 82,
  kScanDelete = 83,
  kScanF11 = 133,
  kScanF12 = 134,
};

// What the bytes after an ESC make.
struct EscapeDecoding {
  enum Kind {
    kIncomplete,    // a sequence has begun and needs more bytes
    kKey,           // a complete sequence of a known key: scan holds its code
    kUnknown,       // a complete sequence of no key this keyboard knows
    kNoSequence,    // the first byte begins no sequence (ESC is a key by itself)
    kCursorReport,  // a cursor-position report that a caller waits for: plain bytes
  } kind;
  uint8_t scan;
};

// Decodes after_esc, the bytes that followed an ESC (without it): CSI
// sequences "[" parameters final, with the Linux console's "[[A".."[[E" for
// F1..F5, and SS3 sequences "O" final. Modifier parameters ("1;5A") are
// ignored: Ctrl-Up is Up. "[" digits ";" digits "R" is a cursor-position
// report when cursor_report_expected is TRUE (then also "[1;5R", which some
// terminals send for Ctrl-F3).
EscapeDecoding DecodeEscapeSequence(std::string_view after_esc,
                                    bool cursor_report_expected = false);

// TRUE from the moment a caller sends the cursor-position request until it has
// read the answer, FALSE then. While TRUE, a report reaches DosConsoleInputNoEcho
// as its bytes, and a terminal on handle 0 stays in raw mode, so that an
// answer arriving before the first read is neither echoed nor held back for
// a line end.
void ExpectCursorReport(bool expect);

}  // namespace platform
