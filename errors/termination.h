// Termination procedures and the end of the program.
//
// Modules that hold something outside the process (the record manager this
// run loaded, the screen cursor) register a procedure with AddTermProc. Halt
// runs the exit procedures of the run-time once, among them RunTermProcs, which
// runs the registered procedures once each, newest first, and then ends the
// process. Ctrl-C ends the program through Halt(0); a division by zero writes
// "Divide by zero" with its CR LFs to standard error and ends through Halt(255).
//
// The library ends a run it cannot carry on with exit code 0: an abort chosen
// at a continue-or-abort question (also at the end of input), Ctrl-C, a failed
// write on output. A program whose callers must tell those ends from a normal
// one installs codes of its own with SetHaltCodes; the library's halts read
// them from here, so no module below the program needs to know them.
#pragma once

#include <cstdint>

using TermProc = void (*)();

// The exit codes of the ends that the library chooses itself.
struct HaltCodes {
  uint8_t aborted = 0;      // abort at a question, or its input ended
  uint8_t stopped = 0;      // Ctrl-C (SIGINT, SIGTERM, SIGHUP)
  uint8_t writeFailed = 0;  // a write on a text stream failed
};
void SetHaltCodes(const HaltCodes& codes);
const HaltCodes& CurrentHaltCodes();

// The code the program ends with, for a termination procedure that reports
// how the run ended: Halt's code (or FatalError's, or a run-time error's),
// which a termination procedure may change when its own work fails (a report
// not written). Kept by the platform's process (dos_process.h).
uint8_t EndingCode();
void SetEndingCode(uint8_t code);

void AddTermProc(TermProc p);
void RunTermProcs();
[[noreturn]] void Halt(uint16_t code);

void StartTermination();
