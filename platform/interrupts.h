// Ctrl-C and the divide-error interrupt.
//
// SIGINT, SIGTERM and SIGHUP set a pending Ctrl-C that is acted on at the next DOS
// service call, as DOS does: CheckBreak calls the break handler (interrupt
// 23h), which the termination module sets to end the program through its halt
// sequence, so that termination procedures still run. SIGFPE is the divide
// error (interrupt 0): its handler is called at once, and the process ends
// with 255 if the handler returns, since a divide error cannot be resumed.
// Without handlers of the program's own, Ctrl-C runs the exit procedures
// (dos_process.h) and ends with 0, as DOS's own int 23h ends a program.
#pragma once

namespace platform {

using InterruptHandler = void (*)();

// Installs the signal handlers (once): SIGINT, SIGTERM and SIGHUP without SA_RESTART,
// so that a blocking read returns and its service acts on the Ctrl-C; SIGFPE;
// and SIGPIPE ignored, so that a write to a closed pipe fails with a code
// (29) that the caller reports instead of ending the program silently.
void InstallInterrupts();
// Set the handlers (nullptr: the default); both also install the signals.
void SetBreakHandler(InterruptHandler handler);
void SetDivideErrorHandler(InterruptHandler handler);
InterruptHandler DivideErrorHandler();

// Acts on a pending Ctrl-C: clears it and calls the break handler.
void CheckBreak();
// For a caller that must finish a step and say what it did (its lines go
// through DOS calls, which act on a Ctrl-C first) before a Ctrl-C may end the
// program: BreakPending tells whether one waits; TakeBreak clears it and
// tells whether one waited, for RaiseBreak to put back once the step is done.
bool BreakPending();
bool TakeBreak();
// Marks a Ctrl-C as pending (the signal handlers and the keyboard use it).
void RaiseBreak();

}  // namespace platform
