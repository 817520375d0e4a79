// The process as DOS presents it: program segment prefix, environment block,
// DOS version, EXEC of a child program, exit procedures and process end.
//
// The command tail is built from argv as DOS builds it: a length byte, a blank,
// the words joined by single blanks, a CR. A command line that does not fit
// DOS's 127 characters is refused by SetCommandLine before any work is done,
// never cut. The environment block is the host environment (PATH in DOS form,
// its entries separated by ";") ended by an empty string, followed by a 16-bit
// count and the program's own path. The DOS version is 5.0 unless
// SetDosVersion or BOXSWEEP_DOS_VERSION (for example "2.11") says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Builds the command tail and the environment block from main's arguments.
// FALSE (nothing changed) when the words do not fit in 127 characters.
bool SetCommandLine(int argc, const char* const* argv);
// The 128 bytes at PSP:0080h.
const uint8_t* CommandTail();
// The environment block (NAME=VALUE strings, an empty string, count, path).
const std::vector<char>& EnvironmentBlock();
// Rebuilds the environment block from the host environment now (for tests that
// change variables after start).
void RefreshEnvironment();
// Segment words that the library only passes around.
uint16_t PspSegmentValue();
uint16_t EnvironmentSegmentValue();

void DosGetVersion(uint8_t& major, uint8_t& minor);
void SetDosVersion(uint8_t major, uint8_t minor);

// EXEC (function 4B00h): runs program (a path, no PATH search) with the given
// 128-byte command tail, waits for it, and sets code to its return-code word
// (low byte the exit code, high byte 0 for a normal end, 1 for Ctrl-C, ...).
// Returns the DOS error code (2 when the program does not exist, 5 when it may
// not be run), 0 when it ran.
uint16_t DosExec(const char* program, const uint8_t* tail, uint16_t& code);

// The run-time's exit procedures: run once each, newest first, by RunExitProcs.
void AddExitProc(void (*proc)());
void RunExitProcs();
// Ends the process with code (function 4Ch).
[[noreturn]] void DosExit(uint8_t code);

}  // namespace platform
