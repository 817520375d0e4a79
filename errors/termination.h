// Termination procedures and the end of the program.
//
// Modules that hold something outside the process (the record manager this
// run loaded, the screen cursor) register a procedure with AddTermProc. Halt
// runs the exit procedures of the run-time once, among them RunTermProcs, which
// runs the registered procedures once each, newest first, and then ends the
// process. Ctrl-C ends the program through Halt(0); a division by zero writes
// "Divide by zero" with its CR LFs to standard error and ends through Halt(255).
#pragma once

#include <cstdint>

using TermProc = void (*)();

void AddTermProc(TermProc p);
void RunTermProcs();
[[noreturn]] void Halt(uint16_t code);

void StartTermination();
