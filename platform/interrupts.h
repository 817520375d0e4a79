// Ctrl-C and the divide-error interrupt.
//
// SIGINT and SIGTERM set a pending Ctrl-C that is acted on at the next DOS
// service call, as DOS does: CheckBreak calls the break handler (interrupt
// 23h), which the termination module sets to end the program through its halt
// sequence, so that termination procedures still run. SIGFPE is the divide
// error (interrupt 0): its handler is called at once.
#pragma once

namespace platform {

using InterruptHandler = void (*)();

// Installs the signal handlers (once).
void InstallInterrupts();
void SetBreakHandler(InterruptHandler handler);
void SetDivideErrorHandler(InterruptHandler handler);
InterruptHandler DivideErrorHandler();

// Acts on a pending Ctrl-C: clears it and calls the break handler.
void CheckBreak();
// Marks a Ctrl-C as pending (the signal handlers and the keyboard use it).
void RaiseBreak();

}  // namespace platform
