#include "purge/purge_data_base.h"

#include <cerrno>
#include <string>

#include "btrieve/btr_calls.h"
#include "errors/termination.h"
#include "platform/file_identity.h"
#include "platform/record_manager_link.h"
#include "purge/exit_codes.h"
#include "purge/failure_lines.h"
#include "purge/run_context.h"
#include "text/conversions.h"
#include "text/text_streams.h"

namespace {

// The mail data base record as the driver reads it.
constexpr uint16_t kRecordSize = 148;
constexpr uint16_t kKeySize = 61;
constexpr uint16_t kMsgIdAt = 32;
constexpr uint16_t kMsgIdSize = 6;
constexpr uint16_t kAgeDateAt = 49;
constexpr uint16_t kShortKeepDateAt = 55;

// Record-manager statuses the walk acts on.
constexpr uint16_t kDiskFull = 18;
constexpr uint16_t kFileNotFound = 12;
constexpr uint16_t kAccessDenied = 46;
constexpr uint16_t kNoRecordManager = 20;
constexpr uint16_t kEndOfFile = 9;
constexpr uint16_t kDataBufferShort = 22;
constexpr uint16_t kFileInUse = 85;

// Retention limits in days: a record is purged when it is older.
constexpr uint16_t ShortKeepDays = 3;
constexpr uint16_t LongKeepDays = 15;

char DataBuffer[kRecordSize];
char KeyBuffer[kKeySize];
BtrFile DataBase = nullptr;
// The data base's name as the run was given it, for the failure lines.
std::string DataBaseName;
OncePerStatus DeleteFailures;

uint16_t Word(uint16_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(DataBuffer[at]) |
                               static_cast<uint8_t>(DataBuffer[at + 1]) << 8);
}

Date DateAt(uint16_t at) { return Date{Word(at), Word(at + 2), Word(at + 4)}; }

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

// The record manager refuses to open a data base beside a file it would not
// read back into it (another user's redo log or WAL, a link): the operator is
// told which file, since the usage text does not say. Empty when no such
// file is in the way.
std::string RefusedSideFile(const std::string& dataPath) {
  std::string file, why;
  if (!platform::RefusedSideFile(dataPath.c_str(), file, why)) return "";
  return file + " " + why + "; beside a data file only plain files of its owner are read back";
}

// A data file is served by one record manager at a time: when another one
// serves the data base (a run by hand that found another socket than the
// nightly one), the operator is told which file and which record manager.
// Empty when no other record manager holds it.
std::string OtherRecordManager(const std::string& dataPath) {
  std::string file;
  long server = 0;
  if (!platform::DataFileServedElsewhere(dataPath.c_str(), file, server)) return "";
  return file + " is held by another record manager (pid " + std::to_string(server) +
         "), which serves it; a data file is served by one record manager at a time";
}

// The record in the data buffer has passed its limit: its age, in days from
// today, is more than the limit. today holds the run's day number, taken once
// for the whole walk.
bool Stale(const AgeCheck& today) {
  const uint16_t limit = ValidDate(DateAt(kShortKeepDateAt)) ? ShortKeepDays : LongKeepDays;
  return today.OlderThan(DateAt(kAgeDateAt), limit);
}

// A read that delivered a record: status 0, or 22 for a record longer than
// the buffer, whose first 148 bytes, all the driver reads, have come and
// which is now the current record, so the walk goes on behind it.
bool RecordDelivered(uint16_t status) { return status == 0 || status == kDataBufferShort; }

// Deletes the record in the data buffer and says so. A failed delete is
// reported as such, never as a deleted record. FALSE when the walk must stop:
// on a full disk every later delete would fail as well, so the records are
// left for the next run with room.
bool PurgeRecord() {
  const ConstStr msgId(DataBuffer + kMsgIdAt, kMsgIdSize);
  // The context names the record it deleted.
  uint16_t status = CurrentRun().DeleteRecord(DataBase, msgId);
  if (status == 0) return true;
  char number[6];
  CardToText(status, 0, number);
  WriteStr(1, "Could not delete ");
  WriteStr(1, msgId);
  WriteStr(1, " - status ");
  WriteLn(1, number);
  if (status != kDiskFull) {
    if (DeleteFailures.First(status)) {
      FailureLine("record " + Text(msgId) + " of the mail data base " + DataBaseName +
                  " was not deleted: " + StatusText(status) +
                  "; later records that fail so are named on standard output only");
    }
    CurrentRun().Fail(ExitCode::kPurgeIncomplete);
    return true;
  }
  FailureLine("the disk of the mail data base " + DataBaseName +
              " is full; the purge stopped and leaves the remaining records to the next run.");
  CurrentRun().Fail(ExitCode::kWriteFailed);
  return false;
}

// Why the open failed, beside the usage text: the status and, where the
// cause lies on this machine, the host's reason for the file or the socket.
// A file that is not on this disk at all is the reason only when the record
// manager did not find it either: a data file kept in PostgreSQL is never
// there.
void NameOpenFailure(uint16_t status) {
  std::string why = "the mail data base " + DataBaseName + " was not opened: " + StatusText(status);
  std::string problem;
  if (status == kNoRecordManager) {
    problem = "no record manager answers on " + platform::RecordManagerSocketPath();
  } else {
    if (status == kAccessDenied) problem = RefusedSideFile(DataBaseName);
    if (status == kFileInUse) problem = OtherRecordManager(DataBaseName);
    int error = 0;
    if (problem.empty()) problem = platform::DosFileProblem(DataBaseName.c_str(), error);
    if (error == ENOENT && status != kFileNotFound) problem.clear();
  }
  if (!problem.empty()) why += "; " + problem;
  FailureLine(why);
}

}  // namespace

void OpenMailDataBase(ConstStr dataPath) {
  DataBaseName = Text(dataPath);
  BtrCreate(DataBase, DataBuffer, sizeof DataBuffer, KeyBuffer, sizeof KeyBuffer);
  const uint16_t status = BtrStrOp(DataBase, kBtrOpen, dataPath, 0);
  if (status != 0) {
    WriteUsage();
    NameOpenFailure(status);
    Halt(static_cast<uint8_t>(ExitCode::kDataBaseNotOpened));
  }
}

void PurgeDataBase(const Date& today) {
  RunContext& run = CurrentRun();
  const AgeCheck age(today);
  uint16_t status = BtrOp(DataBase, kBtrGetFirst, 0);
  // Any other status ends the walk: the end of the file, a failure.
  while (RecordDelivered(status)) {
    run.NoteRecordRead();
    if (Stale(age)) {
      if (!PurgeRecord()) return;
    } else {
      run.Progress("Retaining Record on data base ");
      run.NoteRecordRetained();
    }
    status = BtrOp(DataBase, kBtrGetNext, 0);
  }
  // Only the end of the file means every record was judged.
  if (status != kEndOfFile) {
    FailureLine("the walk of the mail data base " + DataBaseName + " ended on " +
                StatusText(status) + "; the records after it were not judged");
    run.Fail(ExitCode::kPurgeIncomplete);
  }
}

bool MakePurgeDurable() {
  const uint16_t status = CurrentRun().MakeDurable(DataBase);
  if (status == 0) return true;
  FailureLine("the record manager could not make the purge of " + DataBaseName +
              " durable: " + StatusText(status) +
              "; the message store was not swept, so that no file goes whose record a power cut "
              "could bring back.");
  CurrentRun().Fail(ExitCode::kStoreNotSwept);
  return false;
}

uint16_t LookUpMessage(ConstStr name) { return CurrentRun().LookUp(DataBase, name); }
