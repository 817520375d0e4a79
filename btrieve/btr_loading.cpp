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
std::string DefaultLoader;
std::string BtrCommandSetting;

namespace {

// The part of BtrCommand that takes part in a load.
constexpr uint16_t kLoadPart = 61;
constexpr uint16_t kTempDataSize = 21;
constexpr uint16_t kTempKeySize = 61;
constexpr uint16_t kTailSize = 128;
constexpr uint16_t kTailText = 127;
constexpr uint16_t kNameSize = 257;
constexpr uint16_t kFcbSize = 16;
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

// The recmgr beside the running program, as a full host path.
std::string LoaderBesideProgram() {
  std::string path = platform::ProgramHostPath();
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash + 1) + kLoaderName;
}

// Runs the default loader with no parameters: a tail of length 0 and its CR.
bool ExecuteDefaultLoader(uint16_t& code) {
  const uint8_t tail[kTailSize] = {0, '\r'};
  uint16_t error = platform::DosExec(DefaultLoader.c_str(), tail, code);
  if (error != 0) code = error;
  return error == 0;
}

// How often the loader is run while the record manager does not answer
// after it.
constexpr int kLoadAttempts = 3;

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

namespace {

// Runs the loader of BtrCommand (or the default one); FALSE when it could
// not be run.
bool RunLoader() {
  uint16_t code = 0;
  if (BtrCommand[0] == '\0' && !DefaultLoader.empty()) return ExecuteDefaultLoader(code);
  char command[kLoadPart + 1] = {};
  std::memcpy(command, BtrCommand, std::min<size_t>(Length(BtrCommand), kLoadPart));
  char* space = std::strchr(command, ' ');
  char path[kLoadPart + 1] = {};
  char tail[kLoadPart + 1] = {};
  size_t cut = space == nullptr ? std::strlen(command) : static_cast<size_t>(space - command);
  std::memcpy(path, command, cut);
  std::strcpy(tail, command + cut);
  return Execute(path, tail, code);
}

}  // namespace

// The record manager counts as resident only once it has answered this
// program: from then on the link's connection is one of its clients, so
// another program that loaded it and stops it at its end leaves it running
// for this one. A record manager that another program's loader found, and
// that this program's own loader therefore left alone, may stop before this
// program reaches it: the loader is then run again.
void BtrLoad() {
  for (int attempt = 0;
       attempt < kLoadAttempts && TemporaryCall(kBtrVersion) == RecordManagerInactive; ++attempt) {
    if (!RunLoader()) {
      ReportError(ConstStr("Could not find \"BTRIEVE.EXE\""));
      break;
    }
    LoadedRecordManager = true;
  }
  AddTermProc(BtrStopAtExit);
}

void BtrStopAtExit() {
  if (!LoadedRecordManager) return;
  // No file record from the heap: the stop may run because the heap ran out.
  uint8_t position[kPositionBlockSize] = {};
  char data[kTempDataSize] = {};
  char key[kTempKeySize] = {};
  uint16_t length = sizeof data;
  BtrCall(kBtrStop, position, data, length, key, 0, sizeof data, sizeof key);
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
  DefaultLoader.clear();
  BtrCommandSetting.clear();
  const char* setting = std::getenv("BTRCOMMAND");
  if (setting != nullptr) {
    std::strncpy(BtrCommand, setting, sizeof BtrCommand - 1);
    BtrCommandSetting = setting;
  } else {
    DefaultLoader = LoaderBesideProgram();
  }
}
