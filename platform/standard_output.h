// Standard output held in the process while it is not a terminal.
//
// A purge writes a line for every record it judges, and a write of its own
// for each would make the host's write call a large share of a night's work.
// Once a program asks for it, what it writes to handle 1 while that handle is
// not a terminal is kept in a buffer and handed to the host a piece at a
// time. What is held always goes out first whenever anything else could show
// the program's output to someone, so that it keeps its place among the
// program's other output and nothing written is lost:
//   * before any other DOS file service (a write to standard error or a file,
//     a read of a question's answer, a seek or close of handle 1),
//   * before a line of standard error (stderr_lines.h), before the screen is
//     drawn on (video.h) and before a key is read (keyboard.h),
//   * before another program is started (DosExec) and
//   * when the program ends (the exit procedures, DosExit), also after Ctrl-C
//     or a signal that ends it the same way (interrupts.h).
// A terminal is written to at once, as before.
#pragma once

#include <cstdint>

namespace platform {

// From now on, while handle 1 is not a terminal, its writes are held.
void HoldStandardOutput();

// report is called when the held output could not be written at a moment
// that no write of the program answers for (any of those above): with the
// DOS error code, or 0 when the host took fewer bytes (a full disk). It may
// end the program. Without one such a failure passes in silence.
void OnHeldOutputFailure(void (*report)(uint16_t code));

// Hands what is held to the host now.
void ReleaseStandardOutput();

// DosWrite's part for handle 1: TRUE when it took the count bytes of buffer
// into the held output (written = count, code 0) or failed writing what was
// held before them (written = 0, code the DOS error code or 0 for a short
// write); FALSE when the write is DosWrite's own to make (nothing is held).
bool HeldWrite(const void* buffer, uint16_t count, uint16_t& written, uint16_t& code);

}  // namespace platform
