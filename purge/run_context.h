// The run context: the one seam through which a boxsweep run changes the mail
// directory, and the record of what it did.
//
// A run has three effects: deleting the data base's current record, deleting
// an attachment file, and packing the message store. The phases reach them
// only through the context. What an effect really does sits behind
// RunEffects: the driver chooses the implementation once, before the first
// phase (RealEffects for a normal night; a run that must change nothing
// installs one of its own), so the phases carry no option branches. Whatever
// the effects, the context keeps the counts and names a report of the run
// needs, and the run's exit code: the first cause that kept the run from its
// whole work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "btrieve/btr_calls.h"
#include "indexed_file/ndx_format.h"
#include "purge/exit_codes.h"
#include "text/strings.h"

// The three effects of a run.
class RunEffects {
 public:
  virtual ~RunEffects() = default;
  // The Btrieve Delete of the data base's current record; the record
  // manager's status.
  virtual uint16_t DeleteRecord(BtrFile& dataBase) = 0;
  // Deletes the file at path (a DOS name); the DOS file status.
  virtual uint16_t DeleteAttachment(ConstStr path) = 0;
  // Packs the open store.
  virtual void PackStore(NdxFile& store) = 0;
};

// The effects of a normal run: they change the files.
RunEffects& RealEffects();

// An attachment file the run deleted, with the message that listed it.
struct DeletedFile {
  std::string name;
  std::string msgId;
};
// An attachment file the run kept although a message it may drop listed it.
struct KeptFile {
  std::string name;
  std::string msgId;   // the message that listed it
  std::string reason;  // as on its "Not deleting" line, after the colon
};

struct RunReport {
  uint32_t recordsRead = 0;
  uint32_t recordsDeleted = 0;
  uint32_t recordsRetained = 0;
  uint32_t deleteFailures = 0;
  uint32_t messagesProcessed = 0;
  std::vector<DeletedFile> filesDeleted;
  std::vector<KeptFile> filesKept;
  // The store's size before and after packing; -1 while it is not known.
  int32_t storeBytesBefore = -1;
  int32_t storeBytesAfter = -1;
};

class RunContext {
 public:
  // Chooses the effects for the rest of the run.
  void UseEffects(RunEffects& effects) { effects_ = &effects; }

  // The effects. Each counts what it did into the report.
  uint16_t DeleteRecord(BtrFile& dataBase);
  // path is where name is taken (the store's directory); msgId the message
  // that listed it.
  uint16_t DeleteAttachment(ConstStr path, ConstStr name, ConstStr msgId);
  void PackStore(NdxFile& store);

  void NoteRecordRead() { ++report_.recordsRead; }
  void NoteRecordRetained() { ++report_.recordsRetained; }
  void NoteMessageProcessed() { ++report_.messagesProcessed; }
  void NoteFileKept(ConstStr name, ConstStr msgId, const std::string& reason);

  // Notes why the run fell short of its whole work; the first cause stays.
  void Fail(ExitCode code);
  ExitCode Exit() const { return exit_; }
  const RunReport& Report() const { return report_; }

 private:
  RunEffects* effects_ = &RealEffects();
  RunReport report_;
  ExitCode exit_ = ExitCode::kDone;
};

// The context of this run.
RunContext& CurrentRun();
