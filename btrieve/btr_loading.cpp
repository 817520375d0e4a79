#include "btrieve/btr_loading.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "btrieve/btr_calls.h"
#include "calendar/command_line.h"
#include "errors/report_error.h"
#include "errors/termination.h"
#include "platform/dos_process.h"

bool LoadedRecordManager = false;
char BtrCommand[kBtrCommandSize];

namespace {

// The part of BtrCommand that takes part in a load.
constexpr uint16_t kLoadPart = 61;
constexpr uint16_t kTempDataSize = 21;
constexpr uint16_t kTempKeySize = 61;
constexpr uint16_t kTailSize = 128;
constexpr uint16_t kTailText = 127;
constexpr uint16_t kNameSize = 257;
constexpr uint16_t kFcbSize = 16;
constexpr uint16_t kProgramPathSize = 80;
constexpr char kLoaderName[] = "recmgr";

bool started = false;

// DOS EXEC's parameter block: the environment segment (0: the child inherits
// this program's), the command tail and the two FCBs.
struct ExecBlock {
  uint16_t environment;
  const uint8_t* commandTail;
  const uint8_t* firstFcb;
  const uint8_t* secondFcb;
};

// One call on a temporary file record made for it, as Version and Stop need.
uint16_t TemporaryCall(int16_t op) {
  char data[kTempDataSize];
  char key[kTempKeySize];
  BtrFile temporary = nullptr;
  BtrCreate(temporary, data, sizeof data, key, sizeof key);
  uint16_t status = BtrOp(temporary, op, 0);
  BtrDispose(temporary);
  return status;
}

// The recmgr beside the running program. Left empty when the path would not
// fit the part of the setting that takes part in a load: a cut path would
// name another program.
void DefaultCommand() {
  char path[kProgramPathSize];
  ProgramPath(path);
  size_t n = Length(path);
  size_t dir = n;
  while (dir > 0 && path[dir - 1] != '/' && path[dir - 1] != '\\') --dir;
  if (dir == 0 || n + 1 >= sizeof path || dir + sizeof kLoaderName - 1 >= kLoadPart) return;
  std::memcpy(BtrCommand, path, dir);
  std::memcpy(BtrCommand + dir, kLoaderName, sizeof kLoaderName);
}

}  // namespace

bool Execute(ConstStr program, ConstStr tail, uint16_t& code) {
  uint8_t commandTail[kTailSize] = {};
  uint16_t count = Length(tail);
  uint16_t copied = count < kTailText ? count : kTailText;
  commandTail[0] = static_cast<uint8_t>(copied);
  std::memcpy(commandTail + 1, tail.data(), copied);
  if (count < kTailText) commandTail[1 + count] = '\r';
  char name[kNameSize] = {};
  std::memcpy(name, program.data(),
              Length(program) < kNameSize - 1 ? Length(program) : kNameSize - 1);
  uint8_t fcb[kFcbSize] = {};
  const ExecBlock block = {0, commandTail, fcb, fcb};
  uint16_t error = platform::DosExec(name, block.commandTail, code);
  if (error != 0) {
    code = error;
    return false;
  }
  return true;
}

void BtrLoad() {
  if (TemporaryCall(kBtrVersion) == RecordManagerInactive) {
    char command[kLoadPart + 1] = {};
    std::memcpy(command, BtrCommand, std::min<size_t>(Length(BtrCommand), kLoadPart));
    char* space = std::strchr(command, ' ');
    char path[kLoadPart + 1] = {};
    char tail[kLoadPart + 1] = {};
    size_t cut = space == nullptr ? std::strlen(command) : static_cast<size_t>(space - command);
    std::memcpy(path, command, cut);
    std::strcpy(tail, command + cut);
    uint16_t code = 0;
    if (!Execute(path, tail, code)) {
      ReportError(ConstStr("Could not find \"BTRIEVE.EXE\""));
    } else {
      LoadedRecordManager = true;
    }
  }
  AddTermProc(BtrStopAtExit);
}

void BtrStopAtExit() {
  if (!LoadedRecordManager) return;
  TemporaryCall(kBtrStop);
  LoadedRecordManager = false;
}

void StartBtrLoading() {
  if (started) return;
  started = true;
  StartBtrCalls();
  StartStrings();
  StartReportError();
  StartTermination();
  StartCommandLine();
  LoadedRecordManager = false;
  std::memset(BtrCommand, 0, sizeof BtrCommand);
  const char* setting = std::getenv("BTRCOMMAND");
  if (setting != nullptr) {
    std::strncpy(BtrCommand, setting, sizeof BtrCommand - 1);
  } else {
    DefaultCommand();
  }
}
