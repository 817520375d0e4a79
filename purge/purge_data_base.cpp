// Until the record manager is in place no data base can be opened: the open
// fails as it would with no record manager resident, and nothing is purged.
#include "purge/purge_data_base.h"

#include "errors/termination.h"
#include "text/text_streams.h"

namespace {

// Status of a call with no record manager resident.
constexpr uint16_t kRecordManagerInactive = 20;

void WriteUsage() {
  WriteLn(1, "Could not open E-mail File - program terminated");
  WriteLn(1, "Usage - make network drive current drive ");
  WriteLn(1, "        and mail directory current dir before starting");
  WriteLn(1, "");
  WriteLn(1, "               - OR - ");
  WriteLn(1, "");
  WriteLn(1, " BOXSWEEP /path to e-mail.dat / path to e-mail.msg");
  WriteLn(1, "");
}

}  // namespace

void OpenMailDataBase(ConstStr dataPath) {
  WriteUsage();
  Halt(0);
}

void PurgeDataBase(const Date& today) {}

uint16_t LookUpMessage(ConstStr name) { return kRecordManagerInactive; }
