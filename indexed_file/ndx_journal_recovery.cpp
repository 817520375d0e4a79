#include "indexed_file/ndx_journal_recovery.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "dos/file_handles.h"
#include "dos/files.h"
#include "dos/name_area.h"
#include "errors/file_status.h"
#include "errors/message_file.h"
#include "errors/report_error.h"
#include "indexed_file/ndx_journal_format.h"
#include "indexed_file/ndx_write.h"
#include "lists/gen_list.h"
#include "platform/dos_files.h"
#include "storage/vstorage.h"
#include "text/conversions.h"

namespace {

enum class Verdict {
  kTorn,        // a journal that was not written to its end, or is damaged
  kWhole,       // a journal whose checksum holds
  kUnreadable,  // a read failed
};

// One recovery: the journal open in journal, the store open in d.
class Recovery {
 public:
  Recovery(NdxDescriptor* d, uint16_t journal, ConstStr name, const JournalHeader& header)
      : d_(d),
        journal_(journal),
        in_(kJournalStreamBlock, kJournalSmallestBlock),
        work_(kJournalLargestBlock, kJournalSmallestBlock),
        header_(header) {
    Assign(name, name_);
  }
  ~Recovery() {
    if (IsList(entries_)) DisposeList(entries_);
    if (journal_ != 0) CloseFile(journal_);
  }
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  JournalRecovery Run(bool begun) {
    if (in_.size() == 0 || work_.size() == 0) {
      if (!begun) return JournalRecovery::kNone;
      ReportKey("Mem");
      return JournalRecovery::kFailed;
    }
    const Verdict verdict = Verify();
    if (!begun) {
      // The pack never set "G" (it moved nothing), or it finished: the store
      // is as the flag says, and the journal is done with.
      if (verdict != Verdict::kUnreadable) Delete();
      return JournalRecovery::kNone;
    }
    if (verdict == Verdict::kUnreadable) return Failed(status_, "reading its journal");
    if (verdict == Verdict::kTorn) return Unsure("it is not whole");
    if (!StoreFits()) return Unsure("it does not fit the file");
    return Replay();
  }

 private:
  Verdict Verify() {
    const int32_t size = FileSize(journal_);
    if (size < 0) return Verdict::kUnreadable;
    if (size < static_cast<int32_t>(kJournalHeaderSize + kJournalTrailerSize)) {
      return Verdict::kTorn;
    }
    end_ = size - static_cast<int32_t>(kJournalTrailerSize);
    // The header is summed as it lies in the file.
    JournalReader in(journal_, in_, 0, size);
    char head[kJournalHeaderSize];
    if (!in.Read(head, kJournalHeaderSize)) return Broken(in);
    uint32_t entries = 0, moves = 0;
    int32_t lastFrom = -1, lastEnd = header_.recordAreaStart;
    int64_t firstTail = INT64_MAX;  // the source of the first move from behind the packed end
    Item item;
    while (in.read() < static_cast<uint32_t>(end_)) {
      if (!ReadItem(in, item)) return Broken(in);
      if (item.isEntry) {
        ++entries;
        continue;
      }
      const JournalMove& m = item.move;
      const bool copied = m.kind == kCopiedMoveItem;
      // Moves go down, in file order, each behind the one before, inside the
      // file as it was; a move onto its own old place has its bytes (any
      // other move may have them too: one whose old place a later move of
      // its wave writes over).
      if (m.length == 0 || m.to >= m.from || m.from < lastFrom || m.to < lastEnd ||
          m.from + m.length > header_.sizeBefore || (!copied && m.to + m.length > m.from)) {
        return Verdict::kTorn;
      }
      lastFrom = m.from;
      lastEnd = m.to + m.length;
      ++moves;
      if (m.kind == kTailMoveItem) firstTail = std::min<int64_t>(firstTail, m.from);
      if (copied) {
        JournalChecksum sum;
        for (uint32_t left = m.length; left > 0;) {
          const uint32_t k = std::min<uint32_t>(left, work_.size());
          if (!in.Read(work_.bytes(), k)) return Broken(in);
          sum.Add(work_.bytes(), k);
          left -= k;
        }
        if (sum.Value() != m.checksum) return Verdict::kTorn;
      }
    }
    char tail[kJournalTrailerSize];
    if (in.read() != static_cast<uint32_t>(end_) || !in.Read(tail, 16) ||
        !in.Read(tail + 16, 8, false)) {
      return Broken(in);
    }
    trailer_ =
        JournalTrailer{GetAt<int32_t>(tail, 0), GetAt<uint32_t>(tail, 4), GetAt<uint32_t>(tail, 8),
                       GetAt<uint32_t>(tail, 12), GetAt<uint64_t>(tail, 16)};
    const bool whole =
        trailer_.checksum == in.sum() && trailer_.length == static_cast<uint32_t>(size) &&
        trailer_.entries == entries && trailer_.moves == moves && trailer_.indexOffset >= lastEnd &&
        trailer_.indexOffset <= header_.sizeBefore && firstTail >= PackedSize();
    return whole ? Verdict::kWhole : Verdict::kTorn;
  }

  struct Item {
    bool isEntry = false;
    JournalMove move{};
    IndexEntry entry{};
  };

  // The next item; its copied bytes, if any, are left to the caller.
  static bool ReadItem(JournalReader& in, Item& item) {
    uint16_t kind = 0;
    if (!in.Read(&kind, 2)) return false;
    char b[kJournalMoveSize];
    if (kind == kEntryItem) {
      item.isEntry = true;
      return in.Read(&item.entry, kIndexEntrySize);
    }
    if (kind != kMoveItem && kind != kCopiedMoveItem && kind != kTailMoveItem) return false;
    if (!in.Read(b + 2, kJournalMoveSize - 2)) return false;
    item.isEntry = false;
    item.move = DecodeMove(kind, b);
    return true;
  }

  Verdict Broken(const JournalReader& in) {
    status_ = in.status();
    return status_ != 0 ? Verdict::kUnreadable : Verdict::kTorn;
  }

  // The store is as the pack found it, or as it left it after the cut: the
  // moves keep within the record area and the index at its end stays until
  // the file is cut behind the new one.
  bool StoreFits() {
    const int32_t size = FileSize(d_->handle);
    int32_t last = 0;
    SeekFile(d_->handle, 2, -4);
    if (size < 4 || ReadBytes(d_->handle, &last, 4) != 0) return false;
    oldSize_ = size == header_.sizeBefore && last == header_.indexOffsetBefore;
    return oldSize_ || (size == PackedSize() && last == trailer_.indexOffset);
  }

  // The size of the packed store, its index included.
  int64_t PackedSize() const {
    return int64_t{trailer_.indexOffset} + kIndexOverhead +
           int64_t{kIndexEntrySize} * trailer_.entries;
  }

  JournalRecovery Replay() {
    NewList(entries_);
    if (!IsList(entries_)) return JournalRecovery::kFailed;
    JournalReader in(journal_, in_, kJournalHeaderSize, end_);
    // The finishing writes over old places as the pack did, and may be cut
    // short by a power cut as well: a record it found moved, or moved itself,
    // from its old place in the store is committed there before anything
    // writes over that old place.
    MoveGuard guard;
    Item item;
    while (in.read() < static_cast<uint32_t>(end_) - kJournalHeaderSize) {
      if (!ReadItem(in, item)) return Failed(in.status(), "reading its journal");
      if (item.isEntry) {
        const uint16_t before = ListLength(entries_);
        InsertBytes(&item.entry, sizeof item.entry, kIndexEntryKind, entries_, before + 1);
        if (ListLength(entries_) == before) return JournalRecovery::kFailed;  // "Lack Memory"
        continue;
      }
      const JournalMove& m = item.move;
      if (guard.MustCommitBefore(int64_t{m.to} + m.length)) {
        if (!CommitMoves(d_->handle)) return Failed(0, "committing moved records");
        guard.Committed();
      }
      if (m.kind == kTailMoveItem) {
        // Its source lies behind the packed end: untouched while the store
        // has its old size, and once it is cut the move was committed.
        if (oldSize_ && !MoveBytes(d_->handle, m.from, m.to, m.length)) {
          return Failed(0, "moving a record");
        }
        continue;
      }
      if (m.kind != kCopiedMoveItem) guard.Moved(m.from);
      uint64_t sum = 0;
      bool found = false;
      uint16_t status = RangeSum(m.to, m.length, sum, found);
      if (status != 0) return Failed(status, "reading a record");
      const bool copied = m.kind == kCopiedMoveItem;
      if (found && sum == m.checksum) {
        // Done before the cut; its copy is passed over.
        if (copied && !Pass(in, m.length)) return Failed(in.status(), "reading its journal");
        continue;
      }
      if (copied) {
        status = CopyFromJournal(in, m);
        if (status != 0) return Failed(status, "writing a record");
        continue;
      }
      status = RangeSum(m.from, m.length, sum, found);
      if (status != 0) return Failed(status, "reading a record");
      if (!found || sum != m.checksum) {
        char at[16];
        LongToText(m.from, 0, at);
        return Unsure(ConstStr("the record at "), at, " is in neither place");
      }
      if (!MoveBytes(d_->handle, m.from, m.to, m.length)) {
        return Failed(0, "moving a record");
      }
    }
    if (guard.MustCommitBefore(PackedSize()) && !CommitMoves(d_->handle)) {
      return Failed(0, "committing moved records");
    }
    SortList(entries_, EntryNameOrder);
    d_->index = entries_;
    NilList(entries_);
    d_->indexOffset = trailer_.indexOffset;
    // The flag is "G" already, since the cut pack set it.
    const bool written = WriteIndexBehindFlag(d_, true);
    DisposeList(d_->index);
    if (!written) return Failed(0, "writing its index");
    Delete();
    return JournalRecovery::kCompleted;
  }

  // The checksum of the store's bytes at at; bytes past the end of the file
  // give none at all (found FALSE).
  uint16_t RangeSum(int32_t at, uint16_t count, uint64_t& sum, bool& found) {
    JournalChecksum c;
    found = false;
    for (uint32_t done = 0; done < count;) {
      const uint16_t k = static_cast<uint16_t>(std::min<uint32_t>(count - done, work_.size()));
      int32_t got = 0;
      const uint16_t status =
          ReadRange(d_->handle, at + static_cast<int32_t>(done), work_.bytes(), k, got);
      if (status == 19) return 0;
      if (status != 0) return status;
      c.Add(work_.bytes(), k);
      done += k;
    }
    sum = c.Value();
    found = true;
    return 0;
  }

  bool Pass(JournalReader& in, uint32_t count) {
    while (count > 0) {
      const uint32_t k = std::min<uint32_t>(count, work_.size());
      if (!in.Read(work_.bytes(), k, false)) return false;
      count -= k;
    }
    return true;
  }

  uint16_t CopyFromJournal(JournalReader& in, const JournalMove& m) {
    for (uint32_t done = 0; done < m.length;) {
      const uint16_t k = static_cast<uint16_t>(std::min<uint32_t>(m.length - done, work_.size()));
      if (!in.Read(work_.bytes(), k, false)) return in.status() != 0 ? in.status() : 19;
      SeekFile(d_->handle, 0, m.to + static_cast<int32_t>(done));
      const uint16_t status = WriteBytes(d_->handle, work_.bytes(), k);
      if (status != 0) return status;
      done += k;
    }
    return 0;
  }

  void Delete() {
    CloseFile(journal_);
    journal_ = 0;
    DeleteFile(name_);
  }

  // The pack cannot be finished now; everything stays for the next opening.
  JournalRecovery Failed(uint16_t status, ConstStr doing) {
    char text[80] = "";
    if (status != 0) {
      FileStatusText(status, text);
      Append(text, " ");
    }
    JournalReport("Ndx File not opened: ", text, doing, " to finish its interrupted pack");
    return JournalRecovery::kFailed;
  }

  // Nothing of the journal is trusted: it is kept, and the repair takes over.
  JournalRecovery Unsure(ConstStr why, ConstStr more = "", ConstStr rest = "") {
    char message[200];
    Assign("Ndx File journal ", message);
    Append(message, name_);
    Append(message, " not used, kept: ");
    Append(message, why);
    Append(message, more);
    Append(message, rest);
    ReportError(ConstStr(message));
    return JournalRecovery::kUnsure;
  }

  NdxDescriptor* d_;
  uint16_t journal_;
  char name_[kJournalNameSize];
  JournalBuffer in_, work_;
  JournalHeader header_;
  JournalTrailer trailer_;
  int32_t end_ = 0;       // where the trailer begins
  bool oldSize_ = false;  // the store is as large as when the pack began
  uint16_t status_ = 0;
  List entries_ = kNilList;
};

// Opens the journal for reading only: nothing here writes it.
uint16_t OpenJournal(ConstStr name, uint16_t& handle) {
  handle = 0;
  char area[kNameArea];
  if (!ToNameArea(name, area)) return kNameTooLong;
  return platform::DosOpen(area, 0, handle);
}

bool StoreFlag(uint16_t handle, char& flag) {
  flag = 0;
  SeekFile(handle, 0, kStateFlagOffset);
  return ReadBytes(handle, &flag, 1) == 0;
}

// Whose the file at the journal's name of the store open as handle is; when
// it is ours it stays open in journal.
JournalOwner Owner(uint16_t handle, ConstStr storePath, Str name, uint16_t& journal,
                   JournalHeader& header) {
  journal = 0;
  JournalHeader store;
  if (!JournalName(storePath, name) || !StoreHeader(handle, storePath, store) ||
      OpenJournal(name, journal) != 0) {
    return JournalOwner::kNone;
  }
  JournalOwner owner = OwnerOf(journal, store, header);
  // A journal replays its moves into the store: one that another user could
  // have written (in a mail directory others may write) is never the store's.
  if (owner == JournalOwner::kOurs && !platform::DosBelongsBeside(journal, handle))
    owner = JournalOwner::kNotOurs;
  if (owner != JournalOwner::kOurs) {
    CloseFile(journal);
    journal = 0;
  }
  return owner;
}

}  // namespace

JournalRecovery RecoverPack(NdxDescriptor* d) {
  char name[kJournalNameSize];
  uint16_t journal = 0;
  JournalHeader header;
  const JournalOwner owner = Owner(d->handle, d->path, name, journal, header);
  char flag = 0;
  const bool read = StoreFlag(d->handle, flag);
  if (owner == JournalOwner::kCutHeader && read && flag != kAbandonedFlag) {
    // A pack that never began, of whichever store: nobody needs it.
    DeleteFile(name);
    return JournalRecovery::kNone;
  }
  if (owner != JournalOwner::kOurs) return JournalRecovery::kNone;
  if (!read) {
    CloseFile(journal);
    return JournalRecovery::kNone;
  }
  return Recovery(d, journal, name, header).Run(flag == kAbandonedFlag);
}

PackJournal FindPackJournal(uint16_t handle, ConstStr storePath, Str journal) {
  uint16_t file = 0;
  JournalHeader header;
  const JournalOwner owner = Owner(handle, storePath, journal, file, header);
  if (owner != JournalOwner::kOurs && owner != JournalOwner::kCutHeader) return PackJournal::kNone;
  if (file != 0) CloseFile(file);
  char flag = 0;
  const bool begun = StoreFlag(handle, flag) && flag == kAbandonedFlag;
  // A journal cut off before its header is deleted only beside a store that
  // is not "G" (RecoverPack), and is never one a pack waits on.
  if (owner == JournalOwner::kCutHeader) return begun ? PackJournal::kNone : PackJournal::kDone;
  return begun ? PackJournal::kWaiting : PackJournal::kDone;
}
