#include "errors/report_error.h"

#include "errors/keys.h"
#include "errors/termination.h"
#include "platform/dos_process.h"
#include "text/strings.h"
#include "text/text_streams.h"

namespace {

// The run-time's exit code for a fatal failure the user chose not to continue
// from.
constexpr uint8_t kFatalExitCode = 1;

// The capacity of the prompt text: message and question together.
constexpr int kPromptCapacity = 256;

constexpr char kQuestion[] = ". Press C to continue, anything else to abort.";

// Steps shared by the standard report and FatalError: TRUE when the program is
// to end. A report raised while another is being handled (from inside AskAbort,
// or from a termination procedure after an abort) is dropped.
bool AbortWanted(std::span<const char> message) {
  if (Reporting) return false;
  Reporting = true;
  if (Length(message) == 0) return true;
  if (AskAbort(message)) return true;  // the flag stays set while the program ends
  Reporting = false;
  return false;
}

bool started = false;

}  // namespace

void (*ReportError)(std::span<const char> message) = StandardReport;
bool (*AskAbort)(std::span<const char> message) = ConsoleAskAbort;
bool Reporting = false;

void StandardReport(std::span<const char> message) {
  if (AbortWanted(message)) Halt(CurrentHaltCodes().aborted);
}

bool ConsoleAskAbort(std::span<const char> message) {
  char text[kPromptCapacity];
  Assign(message, text);
  Append(text, kQuestion);
  WriteLn(2, "");
  WriteLn(2, text);
  return Cap(ReadKey(AnyKey)) != 'C';
}

void FatalError(std::span<const char> message) {
  if (!AbortWanted(message)) return;
  // Ends the process directly, past the exit procedures of the halt sequence.
  SetEndingCode(kFatalExitCode);
  RunTermProcs();
  platform::DosExit(EndingCode());
}

void StartReportError() {
  if (started) return;
  started = true;
  StartStrings();
  StartTextStreams();
  StartKeys();
  StartTermination();
  ReportError = StandardReport;
  AskAbort = ConsoleAskAbort;
  Reporting = false;
}
