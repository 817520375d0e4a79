#include "purge/preen.h"

#include <string>
#include <string_view>

#include "errors/keys.h"
#include "errors/report_error.h"
#include "indexed_file/ndx_open.h"
#include "indexed_file/ndx_repair.h"
#include "text/error_lines.h"
#include "text/strings.h"
#include "text/text_streams.h"

namespace {

constexpr std::string_view kPrefix = "BOXSWEEP --preen: ";

// TRUE while the damage handler of the library runs.
bool repairing = false;
void (*libraryDamaged)(NdxFile& f) = nullptr;

void PreenDamaged(NdxFile& f) {
  repairing = true;
  libraryDamaged(f);
  repairing = false;
}

// Says on standard error, in one line, what was asked and what answered;
// TRUE when the answer is to go on. A repair that goes on is a warning; an
// abort ends the night short of its work.
bool Answer(const std::string& question) {
  if (repairing) {
    ErrorLine(LinePriority::kWarning, std::string(kPrefix) + question + " - continued");
  } else {
    ErrorLine(LinePriority::kFailure,
              std::string(kPrefix) + question + " - aborted: no safe answer without a person");
  }
  return repairing;
}

bool PreenAskAbort(ConstStr message) {
  return !Answer(std::string(message.data(), Length(message)));
}

// A key asked for outside AskAbort (a keyed explanation in its window, whose
// text is on standard error already): C inside the repair, any other key
// aborts.
uint16_t PreenReadKey(const KeySet& allowed) { return Answer("a key") ? 'C' : 'A'; }

bool PreenTruncateAnswer() {
  // The answer shows after the question, as if typed.
  WriteLn(1, "N");
  return false;
}

}  // namespace

void InstallPreenAnswers() {
  libraryDamaged = NdxDamaged;
  NdxDamaged = PreenDamaged;
  AskAbort = PreenAskAbort;
  ReadKey = PreenReadKey;
  TruncateAnswer = PreenTruncateAnswer;
}
