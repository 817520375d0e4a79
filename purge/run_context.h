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
// whole work. The progress lines of standard output ("Deleting ",
// "Retaining Record on data base ", "Processing Record ", "Packing Ndx
// File") go out through the context as well, so that a quiet run leaves them
// out in this one place; the lines that name a kept or a deleted file go to
// standard error (text/error_lines.h) whatever the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "btrieve/btr_calls.h"
#include "indexed_file/ndx_format.h"
#include "platform/dos_directory.h"
#include "purge/exit_codes.h"
#include "text/strings.h"

// The three effects of a run, the opening of the store (which may change it:
// it finishes a pack cut short and rebuilds a damaged index), and the lines
// that name what an effect did, so that a run that only says what it would
// do says so in its own words.
class RunEffects {
 public:
  virtual ~RunEffects() = default;
  // Opens the store at path (OpenNdx); FALSE when it did not open.
  virtual bool OpenStore(NdxFile& store, ConstStr path) = 0;
  // The Btrieve Delete of the data base's current record, whose identifier
  // is msgId; the record manager's status.
  virtual uint16_t DeleteRecord(BtrFile& dataBase, ConstStr msgId) = 0;
  // Get Equal on key 0 for name: the record manager's status (0 found, 4 no
  // such key). It answers for the data base as the deletes have left it.
  virtual uint16_t LookUp(BtrFile& dataBase, ConstStr name) = 0;
  // Makes the record deletes so far durable, so that a power cut cannot
  // bring back a record whose files the run goes on to delete: the record
  // manager's status (0 once they are on stable storage).
  virtual uint16_t MakeDurable(BtrFile& dataBase) = 0;
  // Deletes file, an entry found in dir; the DOS file status.
  virtual uint16_t DeleteAttachment(platform::DosDirectory& dir,
                                    const platform::DosEntry& file) = 0;
  // Packs the open store; bytesAfter := the store's size afterwards. FALSE
  // when the store was not packed (the pack failed and was reported).
  virtual bool PackStore(NdxFile& store, int32_t& bytesAfter) = 0;
  // After a delete or a pack that succeeded: its line.
  virtual void NameRecord(ConstStr msgId) = 0;
  virtual void NameAttachment(ConstStr name, ConstStr msgId) = 0;
  virtual void NamePack(int32_t bytesBefore, int32_t bytesAfter) = 0;
};

// The store's figures (NdxInfo): its size with its index consistent, its
// waste (what a pack reclaims) and its live records.
struct StoreFigures {
  int32_t size = 0;
  int32_t waste = 0;
  uint16_t live = 0;
};
StoreFigures Figures(NdxFile& store);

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

// On the journal, whose rate limit (10,000 lines in 30 s by default) would
// drop the summary and the failures behind a flood of lines, at most this
// many files a night deleted or kept are named one per line; the summary
// counts them all and the report names them all.
constexpr uint32_t kJournalFileLines = 80;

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
  // FALSE: the progress lines are not written (--quiet).
  void ShowProgress(bool show) { progress_ = show; }

  // A progress line on standard output: a and b, then CR LF.
  void Progress(ConstStr a, ConstStr b = "");

  // The effects. Each counts what it did into the report and names it; a
  // pack that fails leaves the store not swept.
  bool OpenStore(NdxFile& store, ConstStr path) { return effects_->OpenStore(store, path); }
  // msgId: the identifier of the record, for its line.
  uint16_t DeleteRecord(BtrFile& dataBase, ConstStr msgId);
  uint16_t LookUp(BtrFile& dataBase, ConstStr name) { return effects_->LookUp(dataBase, name); }
  uint16_t MakeDurable(BtrFile& dataBase) { return effects_->MakeDurable(dataBase); }
  // file is the entry of the store's directory dir that name resolved to;
  // msgId the message that listed it.
  uint16_t DeleteAttachment(platform::DosDirectory& dir, const platform::DosEntry& file,
                            ConstStr name, ConstStr msgId);
  // DeleteAttachment in steps, for a caller that deletes many files in one
  // order and names them in another: the effect alone (nothing counted or
  // named); then, for each file it deleted (status 0), its count; then its
  // line. The counts of all come before the first line, so that a stop at a
  // line's write leaves no file out of the report.
  uint16_t RemoveAttachment(platform::DosDirectory& dir, const platform::DosEntry& file) {
    return effects_->DeleteAttachment(dir, file);
  }
  void CountFileDeleted(ConstStr name, ConstStr msgId);
  void NameFileDeleted(ConstStr name, ConstStr msgId) { effects_->NameAttachment(name, msgId); }
  void PackStore(NdxFile& store);

  void NoteRecordRead() { ++report_.recordsRead; }
  void NoteRecordRetained() { ++report_.recordsRetained; }
  void NoteMessageProcessed() { ++report_.messagesProcessed; }
  // Also names the file on standard error: "Not deleting NAME: REASON".
  void NoteFileKept(ConstStr name, ConstStr msgId, const std::string& reason);
  // NoteFileKept in the two steps of a file deleted: the count, then the line.
  void CountFileKept(ConstStr name, ConstStr msgId, const std::string& reason);
  void NameFileKept(ConstStr name, const std::string& reason);
  // TRUE when the line of a file deleted or kept is to be written: always,
  // except on the journal past kJournalFileLines (the file is then counted
  // among the unnamed ones).
  bool NameFile(bool deleted);
  // The line that counts the files left unnamed; empty when every file had
  // its line.
  std::string UnnamedFilesLine() const;

  // Notes why the run fell short of its whole work; the first cause stays.
  void Fail(ExitCode code);
  ExitCode Exit() const { return exit_; }
  const RunReport& Report() const { return report_; }

 private:
  RunEffects* effects_ = &RealEffects();
  RunReport report_;
  ExitCode exit_ = ExitCode::kDone;
  bool progress_ = true;
  uint32_t fileLines_ = 0;
  uint32_t unnamedDeleted_ = 0;
  uint32_t unnamedKept_ = 0;
};

// The context of this run.
RunContext& CurrentRun();
