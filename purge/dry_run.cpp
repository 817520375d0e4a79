#include "purge/dry_run.h"

#include <set>
#include <string>

#include "dos/file_handles.h"
#include "dos/files.h"
#include "errors/keys.h"
#include "indexed_file/ndx_journal_format.h"
#include "indexed_file/ndx_journal_recovery.h"
#include "indexed_file/ndx_open.h"
#include "text/conversions.h"
#include "text/text_streams.h"

namespace {

constexpr uint16_t kKeyNotFound = 4;

// The longest store path FindAndOpen may deliver, with its NUL.
constexpr uint16_t kStorePathSize = 80;

// The damage handler while a dry run opens the store: the rebuild would
// write the store, so it is only noted.
bool damaged = false;
void NoteDamage(NdxFile&) { damaged = true; }

void Say(ConstStr a, ConstStr b = "") {
  WriteStr(1, a);
  WriteLn(1, b);
}

// TRUE when the store at path has a pack that was cut short waiting in its
// journal: the opening would finish that pack.
bool PackCutShort(ConstStr path) {
  char found[kStorePathSize];
  Assign(path, found);
  uint16_t handle = 0;
  if (FindAndOpen(handle, found, "path") != 0) return false;
  char journal[kJournalNameSize];
  const bool waiting = FindPackJournal(handle, found, journal) == PackJournal::kWaiting;
  CloseFile(handle);
  return waiting;
}

class DryEffects : public RunEffects {
 public:
  bool OpenStore(NdxFile& store, ConstStr path) override {
    if (PackCutShort(path)) {
      Say("Would first finish the pack of the message store that was cut short; "
          "nothing more can be told");
      return false;
    }
    void (*rebuild)(NdxFile&) = NdxDamaged;
    NdxDamaged = NoteDamage;
    damaged = false;
    // Opened for reading: not even a journal that is done with is deleted.
    const bool opened = OpenNdx(store, path, NdxAccess::kRead);
    NdxDamaged = rebuild;
    if (opened && damaged) {
      // Left open, unused: closing it could write its index.
      store = kNilNdx;
      Say("Would first rebuild the index of the damaged message store; "
          "nothing more can be told");
      return false;
    }
    return opened;
  }
  // The record stays; later look-ups answer as if it had gone.
  uint16_t DeleteRecord(BtrFile&, ConstStr msgId) override {
    gone_.emplace(msgId.data(), Length(msgId));
    return 0;
  }
  uint16_t LookUp(BtrFile& dataBase, ConstStr name) override {
    if (gone_.count(std::string(name.data(), Length(name))) != 0) return kKeyNotFound;
    return BtrStrOp(dataBase, kBtrGetEqual, name, 0);
  }
  // Nothing was deleted: nothing to make durable.
  uint16_t MakeDurable(BtrFile&) override { return 0; }
  uint16_t DeleteAttachment(platform::DosDirectory&, const platform::DosEntry& file) override {
    // A file listed twice, under any spelling, goes once: the second delete
    // would find nothing.
    if (named_.count(file.name) != 0) return 2;
    const uint16_t answer = platform::DosDirectory::DeleteAnswer(file);
    if (answer == 0) named_.insert(file.name);
    return answer;
  }
  // The pack would leave the live records back to back and drop the
  // deleted entries: the store's waste is what it reclaims.
  bool PackStore(NdxFile& store, int32_t& bytesAfter) override {
    const StoreFigures f = Figures(store);
    bytesAfter = f.size - f.waste;
    return true;
  }
  void NameRecord(ConstStr msgId) override { Say("Would delete ", msgId); }
  void NameAttachment(ConstStr name, ConstStr) override { Say("Would delete file ", name); }
  void NamePack(int32_t before, int32_t after) override {
    char bytes[16];
    LongToText(before - after, 0, bytes);
    WriteStr(1, "Packing would reclaim ");
    WriteStr(1, bytes);
    WriteLn(1, " bytes");
  }

 private:
  std::set<std::string> named_;  // the attachment entries "deleted", by their own names
  std::set<std::string> gone_;   // identifiers of the records "deleted"
};

}  // namespace

RunEffects& DryRunEffects() {
  static DryEffects dry;
  return dry;
}
