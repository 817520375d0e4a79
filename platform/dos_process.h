// The process as DOS presents it: program segment prefix, environment block,
// DOS version, EXEC of a child program, exit procedures and process end.
//
// The command tail is built from argv as DOS builds it: a length byte n, then
// n characters (a blank and the words, each as given, joined by single
// blanks), a CR, zeros to the 128th byte. With no words n is 0 and the CR
// follows at once. DOS's command line holds 127 characters with its CR, so n
// is at most 126; a longer command line is refused by SetCommandLine before
// any work is done, never cut (the caller prints the refusal). The environment
// block is the host environment ended by an empty string, with one search path
// in DOS form (its entries separated by ";", a drive's colon as in C:\DOS
// kept): a path spelt otherwise than PATH (path=C:\MAIL, set for this
// program) when there is one, else the host's PATH; other path entries are
// left out, since DOS finds the path in any case. Then the 16-bit count 1
// and the program's own full host path (/proc/self/exe) with a NUL; strings
// that would make the block exceed DOS's 32 KiB are left out. The DOS version
// is 5.0 unless SetDosVersion or BOXSWEEP_DOS_VERSION says otherwise ("2.11":
// major 2, minor 11; "3.30": minor 30; "6": 6.0).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Builds the command tail and the environment block from main's arguments.
// FALSE (nothing changed) when the tail would exceed 126 characters. Until it
// is called the tail is empty.
bool SetCommandLine(int argc, const char* const* argv);
// The 128 bytes at PSP:0080h.
const uint8_t* CommandTail();
// The environment block (NAME=VALUE strings, an empty string, count, path).
const std::vector<char>& EnvironmentBlock();
// The running program's own full host path, however long (/proc/self/exe:
// links resolved, so that a program started through a link in another
// directory is in the directory of its real file); empty when unknown.
std::string ProgramHostPath();
// Rebuilds the environment block from the host environment now (for tests that
// change variables after start).
void RefreshEnvironment();
// Segment words that the library only passes around (fixed, never 0).
uint16_t PspSegmentValue();
uint16_t EnvironmentSegmentValue();

void DosGetVersion(uint8_t& major, uint8_t& minor);
void SetDosVersion(uint8_t major, uint8_t minor);

// EXEC (function 4B00h): runs program (a DOS name, resolved as dos_names.h
// does, no PATH search) with the words of the 128-byte command tail (split at
// blanks) as its arguments and the current host environment, waits for it,
// and sets code to its return-code word: low byte the exit code and high byte
// 0 for a normal end; 0100h when SIGINT or SIGTERM ended it (Ctrl-C); 0200h
// when another signal did (a critical error). The child starts with default
// signal handling. Returns the DOS error code (2 no such program, 3 no such
// directory, 5 a directory or not executable, 11 not a program, 15 another
// drive), 0 when it ran.
uint16_t DosExec(const char* program, const uint8_t* tail, uint16_t& code);

// The run-time's exit procedures: run once each, newest first, by RunExitProcs.
// Each is taken off the list before it runs; a RunExitProcs called while the
// list runs (an exit procedure that halts) returns at once.
void AddExitProc(void (*proc)());
void RunExitProcs();
// The code the process ends with once its exit procedures have run: set by
// whatever ends the program (the halt sequence, a run-time error) before it
// runs them, so that an exit procedure can report how the program ended, and
// change it when its own work fails. 0 until set.
void SetEndingCode(uint8_t code);
uint8_t EndingCode();
// Ends the process with code (function 4Ch), at once: output is unbuffered, so
// there is nothing to flush, and the exit procedures are the caller's to run.
[[noreturn]] void DosExit(uint8_t code);

}  // namespace platform
