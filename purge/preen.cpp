#include "purge/preen.h"

#include "errors/keys.h"
#include "errors/report_error.h"
#include "indexed_file/ndx_open.h"
#include "indexed_file/ndx_repair.h"
#include "text/strings.h"
#include "text/text_streams.h"

namespace {

constexpr char kPrefix[] = "BOXSWEEP --preen: ";

// TRUE while the damage handler of the library runs.
bool repairing = false;
void (*libraryDamaged)(NdxFile& f) = nullptr;

void PreenDamaged(NdxFile& f) {
  repairing = true;
  libraryDamaged(f);
  repairing = false;
}

// Says on standard error what was answered; TRUE when the answer is to go on.
bool Answer() {
  if (repairing) {
    WriteLn(2, " - continued");
  } else {
    WriteLn(2, " - aborted: no safe answer without a person");
  }
  return repairing;
}

bool PreenAskAbort(ConstStr message) {
  WriteStr(2, kPrefix);
  WriteStr(2, message);
  return !Answer();
}

// A key asked for outside AskAbort (a keyed explanation in its window, whose
// text is on standard error already): C inside the repair, any other key
// aborts.
uint16_t PreenReadKey(const KeySet& allowed) {
  WriteStr(2, kPrefix);
  WriteStr(2, "a key");
  return Answer() ? 'C' : 'A';
}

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
