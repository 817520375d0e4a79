#include "purge/sweep_message_store.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "indexed_file/ndx_open.h"
#include "indexed_file/ndx_pack.h"
#include "platform/dos_names.h"
#include "platform/file_identity.h"
#include "platform/interrupts.h"
#include "purge/attachment_rules.h"
#include "purge/exit_codes.h"
#include "purge/failure_lines.h"
#include "purge/purge_data_base.h"
#include "purge/run_context.h"
#include "text/conversions.h"
#include "text/text_streams.h"

namespace {

// The data base knows a message by at most this many characters of its name.
constexpr uint16_t kMessageNameLength = 5;

constexpr uint16_t kFound = 0;
constexpr uint16_t kKeyNotFound = 4;
// Found, but longer than the buffer: the message is in the data base all the same.
constexpr uint16_t kFoundLonger = 22;

// A message of the store and what the data base answered for it.
struct Message {
  char name[kMessageNameLength + 1] = {};
  uint16_t status = 0;
};

// Puts the index cursor back on entry i before its record is read: the
// store finds a record beside the cursor at once, any other by a walk over
// the index.
void CursorTo(NdxFile& store, uint32_t i) {
  char name[kMessageNameLength + 1] = {};
  GetRecName(store, static_cast<uint16_t>(i), Str(name, kMessageNameLength));
}

// A file named in the FileList of a message the data base no longer knows,
// and what became of it.
struct Attachment {
  std::string name;  // as the FileList names it
  uint32_t message;  // the message's place in the walk
  enum class Outcome : uint8_t { kNone, kDeleted, kKept } outcome = Outcome::kNone;
  KeepReason reason = KeepReason::kNone;
  std::string keptBy;
};

// Notes the files of a message the data base no longer knows, in the walk's
// order, for DeleteAttachments.
void NoteAttachments(NdxFile& store, ConstStr name, uint32_t message,
                     std::vector<Attachment>& files) {
  ForEachAttachment(store, name, [&](ConstStr file) {
    files.push_back({Text(file), message, {}, {}, {}});
  });
}

// Deletes the files noted, unless the rules keep them; a file that is already
// gone is simply passed over. The deletions go in the order of the folded
// names, on a disk freeing the files' inodes and blocks in about the order a
// directory's files were made in (a fifth faster than the walk's descending
// order with the files on the disk); names that fold alike, the only ones
// that may resolve to one entry, keep the walk's order among themselves, so
// that each decision is the one the walk would make. Each file's decision is
// made right before its delete, by the look-up whose identity the delete
// uses. The files are then counted and named in the walk's order, so that the
// lines and the report are those of a sweep that deleted as it walked. A stop
// (Ctrl-C, SIGTERM) ends the deletions before the next file, and is acted on
// once every file deleted so far is counted and named.
void DeleteAttachments(std::vector<Attachment>& files, const std::vector<Message>& messages,
                       AttachmentRules& rules) {
  RunContext& run = CurrentRun();
  std::vector<std::pair<std::string, uint32_t>> order;
  order.reserve(files.size());
  for (uint32_t i = 0; i < files.size(); ++i) {
    order.emplace_back(platform::FoldedDosName(files[i].name), i);
  }
  std::sort(order.begin(), order.end());
  for (const auto& [folded, i] : order) {
    if (platform::BreakPending()) break;
    Attachment& a = files[i];
    platform::DosEntry entry;
    a.reason = rules.MayDeleteAttachment(a.name, entry, a.keptBy);
    if (a.reason != KeepReason::kNone) {
      a.outcome = Attachment::Outcome::kKept;
    } else if (entry.exists && run.RemoveAttachment(rules.StoreDirectory(), entry) == 0) {
      // The entry decided on is the one deleted, by its own name.
      a.outcome = Attachment::Outcome::kDeleted;
    }
  }
  // A stop waits until every file deleted is counted and named.
  const bool stopped = platform::TakeBreak();
  for (const Attachment& a : files) {
    const Message& m = messages[a.message];
    if (a.outcome == Attachment::Outcome::kDeleted) run.CountFileDeleted(a.name, m.name);
    if (a.outcome == Attachment::Outcome::kKept) {
      run.CountFileKept(a.name, m.name, AttachmentRules::ReasonText(a.reason, a.keptBy));
    }
  }
  for (const Attachment& a : files) {
    const Message& m = messages[a.message];
    if (a.outcome == Attachment::Outcome::kDeleted) run.NameFileDeleted(a.name, m.name);
    // The context names the file it kept.
    if (a.outcome == Attachment::Outcome::kKept) {
      run.NameFileKept(a.name, AttachmentRules::ReasonText(a.reason, a.keptBy));
    }
  }
  if (stopped) platform::RaiseBreak();
  platform::CheckBreak();
}

// Another program (a pack, a rebuild, a second run) held the store for longer
// than a run waits: nothing of it was read, no file was deleted, and the run
// ends with a code of its own, so that the night is not counted as done.
void RefuseStoreInUse(ConstStr msgPath) {
  FailureLine("the message store " + Text(msgPath) +
              " is in use by another program; it was not swept or packed.");
  CurrentRun().Fail(ExitCode::kStoreLocked);
}

// Beside "Could not open Ndx File": the host's reason where the file itself
// is in the way; otherwise the file is there but is no store that opens (its
// own report, if any, was shown before).
void NameStoreNotOpened(ConstStr msgPath) {
  int error = 0;
  std::string problem = platform::DosFileProblem(Text(msgPath).c_str(), error);
  if (problem.empty()) problem = "it is not a message store that opens";
  FailureLine("the message store " + Text(msgPath) +
              " was not opened, swept or packed: " + problem);
}

}  // namespace

void SweepMessageStore(ConstStr msgPath, ConstStr dataPath) {
  NdxFile store = kNilNdx;
  RunContext& run = CurrentRun();
  if (!run.OpenStore(store, msgPath)) {
    if (NdxLockedOut()) {
      RefuseStoreInUse(msgPath);
      return;
    }
    WriteStr(1, "Could not open Ndx File ");
    WriteLn(1, msgPath);
    NameStoreNotOpened(msgPath);
    run.Fail(ExitCode::kStoreNotSwept);
    return;
  }
  int32_t size = 0, waste = 0;
  uint16_t percent = 0, live = 0, deleted = 0;
  NdxInfo(store, size, waste, percent, live, deleted);

  // Every message is looked up once, first: the files of the messages the
  // data base keeps must be known before the first file goes, whichever
  // message lists them first.
  std::vector<Message> messages(live);
  bool anyDropped = false;
  for (uint32_t i = 1; i <= live; ++i) {
    Message& m = messages[i - 1];
    GetRecName(store, i, Str(m.name, kMessageNameLength));
    m.status = LookUpMessage(m.name);
    anyDropped = anyDropped || m.status == kKeyNotFound;
  }
  AttachmentRules rules;
  rules.NoteRunFiles(store, dataPath);
  // Without a dropped message no file can go, and the kept ones need not be read.
  for (uint32_t i = 1; anyDropped && i <= live; ++i) {
    const Message& m = messages[i - 1];
    // A message that could not be looked up may be kept: its files count as kept too.
    if (m.status == kKeyNotFound) continue;
    CursorTo(store, i);
    rules.NoteKeptMessage(store, m.name);
  }

  OncePerStatus lookUpFailures;
  std::vector<Attachment> files;
  for (uint32_t i = 1; i <= live; ++i) {
    const Message& m = messages[i - 1];
    run.Progress("Processing Record ", m.name);
    run.NoteMessageProcessed();
    if (m.status == kKeyNotFound) {
      CursorTo(store, i);
      NoteAttachments(store, m.name, i - 1, files);
    } else if (m.status != kFound && m.status != kFoundLonger) {
      // Files may go only when the data base is known not to hold the message.
      char number[8];
      CardToText(m.status, 0, number);
      WriteStr(1, "Could not look up Record on data base, status ");
      WriteStr(1, number);
      WriteLn(1, ": no files deleted");
      if (lookUpFailures.First(m.status)) {
        FailureLine(
            "message " + Text(m.name) + " could not be looked up in the mail data base " +
            Text(dataPath) + ": " + StatusText(m.status) +
            "; its files were kept (later messages that fail so are named on standard output "
            "only)");
      }
      run.Fail(ExitCode::kStoreNotSwept);
    }
  }
  DeleteAttachments(files, messages, rules);
  // The context names the pack ("Packing Ndx File").
  run.PackStore(store);
  CloseNdx(store);
}
