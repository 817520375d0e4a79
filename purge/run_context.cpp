/*
 * Carries out the effects of a run and keeps its tally. RunContext hands an effect to the object
 * behind effects_, then counts and names what went when the status is 0, so a real and a dry run
 * share the bookkeeping. The real effects call back into CurrentRun() for their output, which puts
 * them under the same progress switch and the same limit on file lines. Failures end up in one
 * exit code through Fail.
 */
#include "purge/run_context.h"

#include "dos/files.h"
#include "indexed_file/ndx_open.h"
#include "indexed_file/ndx_pack.h"
#include "platform/stderr_lines.h"
#include "purge/failure_lines.h"
#include "text/error_lines.h"
#include "text/text_streams.h"

namespace {

class RealRunEffects : public RunEffects {
 public:
  bool OpenStore(NdxFile& store, ConstStr path) override { return OpenNdx(store, path); }
  uint16_t DeleteRecord(BtrFile& dataBase, ConstStr) override {
    // Btrieve's delete takes the current record, so the identifier goes unused; a look-up between
    // the read and this call would move the position.
    return BtrOp(dataBase, kBtrDelete, 0);
  }
  uint16_t LookUp(BtrFile& dataBase, ConstStr name) override {
    return BtrStrOp(dataBase, kBtrGetEqual, name, 0);
  }
  uint16_t MakeDurable(BtrFile& dataBase) override { return BtrOp(dataBase, kBtrSync, 0); }
  uint16_t DeleteAttachment(platform::DosDirectory& dir, const platform::DosEntry& file) override {
    return dir.Delete(file);
  }
  bool PackStore(NdxFile& store, int32_t& bytesAfter) override {
    // Taken before the pack, for the live count: 40 live before and 0 after is a failure even with
    // no waste left.
    const StoreFigures before = Figures(store);
    PackNdx(store);
    const StoreFigures after = Figures(store);
    bytesAfter = after.size;
    // A pack that went through leaves no slack and every live record; one
    // that failed (reported, and continued at the question) leaves the waste
    // or an emptied index.
    return after.waste == 0 && after.live == before.live;
  }
  void NameRecord(ConstStr msgId) override { CurrentRun().Progress("Deleting ", msgId); }
  // On standard error, so that standard output stays what the mail system
  // reads, and a journal or a cron mail shows which files went, also in a
  // quiet run.
  void NameAttachment(ConstStr name, ConstStr msgId) override {
    if (!CurrentRun().NameFile(true)) return;
    ErrorLine(LinePriority::kInfo, "Deleted file " + Text(name) + " of " + Text(msgId));
  }
  void NamePack(int32_t, int32_t) override { CurrentRun().Progress("Packing Ndx File"); }
};

}  // namespace

StoreFigures Figures(NdxFile& store) {
  StoreFigures f;
  uint16_t percent = 0, deleted = 0;
  NdxInfo(store, f.size, f.waste, percent, f.live, deleted);
  return f;
}

RunEffects& RealEffects() {
  static RealRunEffects real;
  return real;
}

uint16_t RunContext::DeleteRecord(BtrFile& dataBase, ConstStr msgId) {
  const uint16_t status = effects_->DeleteRecord(dataBase, msgId);
  if (status == 0) {
    ++report_.recordsDeleted;
    // Named only after status 0, so a failed delete never shows as a deleted record.
    effects_->NameRecord(msgId);
  } else {
    ++report_.deleteFailures;
  }
  return status;
}

uint16_t RunContext::DeleteAttachment(platform::DosDirectory& dir, const platform::DosEntry& file,
                                      ConstStr name, ConstStr msgId) {
  const uint16_t status = RemoveAttachment(dir, file);
  if (status == 0) {
    CountFileDeleted(name, msgId);
    NameFileDeleted(name, msgId);
  }
  return status;
}

void RunContext::CountFileDeleted(ConstStr name, ConstStr msgId) {
  report_.filesDeleted.push_back({Text(name), Text(msgId)});
}

// The size before must be read first, as the pack changes it. NamePack needs both sizes and so
// comes last: in a dry run, size 1000 with waste 300 gives 700 after, and 300 bytes to reclaim.
void RunContext::PackStore(NdxFile& store) {
  report_.storeBytesBefore = Figures(store).size;
  const bool packed = effects_->PackStore(store, report_.storeBytesAfter);
  effects_->NamePack(report_.storeBytesBefore, report_.storeBytesAfter);
  if (!packed) Fail(ExitCode::kStoreNotSwept);
}

void RunContext::Progress(ConstStr a, ConstStr b) {
  if (!progress_) return;
  WriteLnOf(1, a, b);
}

void RunContext::NoteFileKept(ConstStr name, ConstStr msgId, const std::string& reason) {
  CountFileKept(name, msgId, reason);
  NameFileKept(name, reason);
}

void RunContext::CountFileKept(ConstStr name, ConstStr msgId, const std::string& reason) {
  report_.filesKept.push_back({Text(name), Text(msgId), reason});
}

void RunContext::NameFileKept(ConstStr name, const std::string& reason) {
  // Among our own lines, not among the mail system's on standard output.
  if (NameFile(false))
    ErrorLine(LinePriority::kWarning, "Not deleting " + Text(name) + ": " + reason);
}

// Not a plain query: each call uses up a line or counts an unnamed file, so call it once per file.
// Deleted and kept files share the limit, which binds only when standard error is the journal.
bool RunContext::NameFile(bool deleted) {
  if (fileLines_ < kJournalFileLines || !platform::StandardErrorIsJournal()) {
    ++fileLines_;
    return true;
  }
  ++(deleted ? unnamedDeleted_ : unnamedKept_);
  return false;
}

// Empty when no file went unnamed.
std::string RunContext::UnnamedFilesLine() const {
  if (unnamedDeleted_ == 0 && unnamedKept_ == 0) return "";
  return "BOXSWEEP: " + std::to_string(unnamedDeleted_) + " more files deleted and " +
         std::to_string(unnamedKept_) + " more kept are not named here, past the " +
         std::to_string(kJournalFileLines) +
         " lines the journal gets; the summary counts them and the report names them";
}

// The first cause wins: after a failed record delete noted 9, a failed pack (4) leaves 9 standing.
void RunContext::Fail(ExitCode code) {
  if (exit_ == ExitCode::kDone) exit_ = code;
}

RunContext& CurrentRun() {
  static RunContext run;
  return run;
}
