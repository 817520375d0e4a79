#include "errors/termination.h"

#include "platform/dos_files.h"
#include "platform/dos_process.h"
#include "platform/interrupts.h"
#include "storage/vstorage.h"

namespace {

constexpr uint16_t kSlots = 8;
constexpr uint8_t kDivideErrorExitCode = 255;

// Procedures beyond the eighth go on a list of nodes that are never released:
// the registry only grows until the program ends.
struct TermNode {
  TermProc proc;
  TermNode* next;
};

uint16_t count = 0;
TermProc slots[kSlots + 1];  // slots[1..8]
TermNode* overflow = nullptr;
bool terminating = false;
HaltCodes haltCodes;

// Set when the module starts, cleared by the first Halt: the exit procedures run
// once, and a later Halt (a second Ctrl-C, a Halt from a termination procedure)
// ends the process at once.
bool exitHook = false;
platform::InterruptHandler savedDivideError = nullptr;

void BreakHandler() { Halt(haltCodes.stopped); }

void DivideErrorHandler() {
  static const char kText[] = "\r\nDivide by zero\r\n";
  uint16_t written = 0;
  platform::DosWrite(2, kText, sizeof kText - 1, written);
  Halt(kDivideErrorExitCode);
}

bool started = false;

}  // namespace

void SetHaltCodes(const HaltCodes& codes) { haltCodes = codes; }
const HaltCodes& CurrentHaltCodes() { return haltCodes; }

void AddTermProc(TermProc p) {
  ++count;
  if (count <= kSlots) {
    slots[count] = p;
    return;
  }
  Address a = NilAddress();
  DosAlloc(a, sizeof(TermNode));
  auto* node = static_cast<TermNode*>(a);
  node->proc = p;
  node->next = overflow;
  overflow = node;
}

void RunTermProcs() {
  if (terminating) return;
  if (count == 0 && overflow == nullptr) return;
  terminating = true;
  if (count >= kSlots) {
    for (TermNode* node = overflow; node != nullptr; node = node->next) {
      node->proc();
      --count;
    }
  }
  for (; count > 0; --count) slots[count]();
}

void Halt(uint16_t code) {
  platform::SetDivideErrorHandler(savedDivideError);
  if (exitHook) {
    exitHook = false;
    platform::SetEndingCode(static_cast<uint8_t>(code & 0xFF));
    platform::RunExitProcs();
    platform::DosExit(platform::EndingCode());
  }
  platform::DosExit(static_cast<uint8_t>(code & 0xFF));
}

uint8_t EndingCode() { return platform::EndingCode(); }
void SetEndingCode(uint8_t code) { platform::SetEndingCode(code); }

void StartTermination() {
  if (started) return;
  started = true;
  count = 0;
  overflow = nullptr;
  terminating = false;
  platform::InstallInterrupts();
  savedDivideError = platform::DivideErrorHandler();
  platform::SetDivideErrorHandler(DivideErrorHandler);
  platform::SetBreakHandler(BreakHandler);
  exitHook = true;
}
