#include "platform/interrupts.h"

#include <signal.h>
#include <unistd.h>

#include "platform/dos_process.h"

namespace platform {
namespace {

volatile sig_atomic_t break_pending = 0;

// What DOS does without a program's own handlers: Ctrl-C ends the program
// (after the run-time's exit procedures), a divide error ends it with 255.
void DefaultBreak() {
  RunExitProcs();
  DosExit(0);
}

void DefaultDivideError() {
  RunExitProcs();
  DosExit(255);
}

InterruptHandler break_handler = &DefaultBreak;
InterruptHandler divide_handler = &DefaultDivideError;

extern "C" void OnBreakSignal(int) { break_pending = 1; }

// A divide error cannot be resumed: the handler ends the program, and if it
// returns the process ends here all the same.
extern "C" void OnDivideSignal(int) {
  divide_handler();
  _exit(255);
}

}  // namespace

void InstallInterrupts() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking read returns EINTR so that the service acts on
  // the pending Ctrl-C instead of waiting on.
  action.sa_handler = &OnBreakSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A hang-up (the session that started the run went away) stops the run the
  // same way, so the record manager it loaded is stopped too.
  sigaction(SIGHUP, &action, nullptr);
  action.sa_handler = &OnDivideSignal;
  action.sa_flags = SA_NODEFER;
  sigaction(SIGFPE, &action, nullptr);
  // A write to a closed pipe, or one past the file-size limit, fails with an
  // error code (EPIPE, EFBIG) that the file services report, instead of ending
  // the process without its exit procedures.
  struct sigaction ignore = {};
  sigemptyset(&ignore.sa_mask);
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

void SetBreakHandler(InterruptHandler handler) {
  InstallInterrupts();
  break_handler = handler != nullptr ? handler : &DefaultBreak;
}

void SetDivideErrorHandler(InterruptHandler handler) {
  InstallInterrupts();
  divide_handler = handler != nullptr ? handler : &DefaultDivideError;
}

InterruptHandler DivideErrorHandler() { return divide_handler; }

void CheckBreak() {
  if (break_pending == 0) return;
  break_pending = 0;
  break_handler();
}

void RaiseBreak() { break_pending = 1; }

bool BreakPending() { return break_pending != 0; }

bool TakeBreak() {
  const bool pending = break_pending != 0;
  break_pending = 0;
  return pending;
}

}  // namespace platform
