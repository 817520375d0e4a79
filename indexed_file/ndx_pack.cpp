#include "indexed_file/ndx_pack.h"

#include <algorithm>
#include <cstring>

#include "calendar/command_line.h"
#include "dos/file_handles.h"
#include "dos/files.h"
#include "errors/file_status.h"
#include "errors/message_file.h"
#include "errors/report_error.h"
#include "indexed_file/ndx_journal_plan.h"
#include "indexed_file/ndx_open.h"
#include "lists/gen_list.h"
#include "lists/list_conversions.h"
#include "platform/dos_files.h"
#include "storage/vstorage.h"
#include "text/text_streams.h"

namespace {

// Moves records down the file, front first, through a read window and a
// write buffer: a pack of many small records then costs a few large reads and
// writes instead of four calls per record. Each move must go below its source
// and behind the moves before it, and the sources must come in file order, as
// they do when the index is walked by offset. Without memory for the buffers,
// and for a record larger than they are, a move is a MoveBytes of its own.
class Mover {
 public:
  // limit: the end of the record area (no source byte lies behind it).
  Mover(uint16_t handle, int32_t limit) : handle_(handle), limit_(limit) {
    for (size_ = kLargest; size_ >= kSmallest; size_ = static_cast<uint16_t>(size_ / 2)) {
      if (!DosAvail(size_)) continue;
      DosAlloc(window_, size_);
      if (DosAvail(size_)) {
        DosAlloc(out_, size_);
        return;
      }
      DosDealloc(window_, size_);
    }
    size_ = 0;
  }
  ~Mover() {
    Flush();
    if (size_ > 0) {
      DosDealloc(window_, size_);
      DosDealloc(out_, size_);
    }
  }
  Mover(const Mover&) = delete;
  Mover& operator=(const Mover&) = delete;

  // Copies count bytes from offset from to offset to. FALSE when a read or a
  // write of the moves so far failed (reported), or not even MoveBytes finds
  // a buffer ("Mem"; nothing moved).
  bool Move(int32_t from, int32_t to, uint16_t count) {
    if (count == 0) return ok_;
    // A source that runs past the record area (an entry that does not fit the
    // file) is copied as it lies, outside the window.
    if (count > size_ || from < 0 || int64_t{from} + count > limit_) {
      Flush();
      ok_ = MoveBytes(handle_, from, to, count) && ok_;
      return ok_;
    }
    if (outLength_ > 0 && (to != outAt_ + outLength_ || outLength_ + count > size_)) Flush();
    if (from < windowAt_ || int64_t{from} + count > int64_t{windowAt_} + windowLength_) Fill(from);
    if (int64_t{from} + count > int64_t{windowAt_} + windowLength_) {
      // The window stops before a spot that cannot be read: the record is
      // copied on its own, which reports the failure.
      Flush();
      ok_ = MoveBytes(handle_, from, to, count) && ok_;
      return ok_;
    }
    if (outLength_ == 0) outAt_ = to;
    std::memcpy(static_cast<char*>(out_) + outLength_,
                static_cast<const char*>(window_) + (from - windowAt_), count);
    outLength_ = static_cast<uint16_t>(outLength_ + count);
    return ok_;
  }

  // Writes what the buffer holds. Its bytes end at or below the source of
  // every record not yet moved, so nothing still to be read is overwritten.
  // TRUE when every read and write of the moves went.
  bool Flush() {
    if (outLength_ > 0) {
      SeekFile(handle_, 0, outAt_);
      ok_ = MoveStatus(WriteBytes(handle_, out_, outLength_)) && ok_;
      Written(outAt_, outLength_);
      outLength_ = 0;
    }
    return ok_;
  }

  // Asks for the write-back of the moved bytes not yet asked for.
  void StartWriteBack() {
    if (pendingLength_ > 0) platform::DosStartWriteBack(handle_, pendingAt_, pendingLength_);
    pendingLength_ = 0;
  }

 private:
  static constexpr uint16_t kLargest = 65532;  // the largest block
  static constexpr uint16_t kSmallest = 4096;  // below this the calls cost more than the bytes
  // The moved bytes go to the disk in pieces of about this size while the
  // moves go on, so that the commit at the end finds little left to write.
  static constexpr int32_t kWriteBackPiece = 1 << 20;

  // Notes count bytes written at at; the moves write front to back, so the
  // bytes not yet handed to the write-back are one range.
  void Written(int32_t at, uint16_t count) {
    if (pendingLength_ > 0 && at != pendingAt_ + pendingLength_) StartWriteBack();
    if (pendingLength_ == 0) pendingAt_ = at;
    pendingLength_ += count;
    if (pendingLength_ >= kWriteBackPiece) StartWriteBack();
  }

  // Reads the window from from on. A read that stops short (a spot further on
  // cannot be read) leaves a window of the bytes that came, so that no byte
  // of an earlier read is taken for one of this place.
  void Fill(int32_t from) {
    windowAt_ = from;
    windowLength_ = static_cast<uint16_t>(std::min<int32_t>(size_, limit_ - from));
    SeekFile(handle_, 0, from);
    const uint16_t status = ReadBytes(handle_, window_, windowLength_);
    if (status == 20) {
      const int32_t end = FilePosition(handle_);
      windowLength_ =
          static_cast<uint16_t>(end > from ? std::min<int32_t>(end - from, windowLength_) : 0);
    } else if (status != 0) {
      windowLength_ = 0;
    }
  }

  uint16_t handle_;
  int32_t limit_;
  uint16_t size_ = 0;
  Address window_ = nullptr;
  Address out_ = nullptr;
  int32_t windowAt_ = 0;
  uint16_t windowLength_ = 0;
  int32_t outAt_ = 0;
  uint16_t outLength_ = 0;
  int32_t pendingAt_ = 0;  // the written bytes not yet handed to the write-back
  int32_t pendingLength_ = 0;
  bool ok_ = true;
};

// Moves every named record down to its packed place, in the file's order,
// as the plan (and its journal) says. FALSE when a move failed (reported):
// the pack is then left to the journal.
//
// The moves go in waves: where the plan says so, the moves before are
// committed before the next one is written, since it writes over the old
// place of a record whose move a power cut could otherwise lose.
bool CloseGaps(NdxDescriptor* d, const PackPlan& plan) {
  Mover mover(d->handle, d->indexOffset);
  for (const PackStep& step : plan.steps) {
    const IndexEntry& packed = step.packed;
    if (packed.offset == step.from) continue;
    if (step.commitFirst) {
      if (!mover.Flush()) return false;
      mover.StartWriteBack();
      if (!CommitMoves(d->handle)) return false;
    }
    if (!mover.Move(step.from, packed.offset, packed.length)) return false;
  }
  if (!mover.Flush()) return false;
  mover.StartWriteBack();
  // The index written next covers old places of the last wave.
  return !plan.commitBeforeIndex || CommitMoves(d->handle);
}

// The index in memory becomes the packed one: deleted entries go, the others
// take their new places, in the order the index had. An index that was not
// in name order is sorted by name, as every index the pack writes is.
void TakePackedIndex(NdxDescriptor* d, const PackPlan& plan) {
  uint32_t i = 1;  // 32 bits: a full index holds 65535 entries
  bool ordered = true;
  const IndexEntry* before = nullptr;
  for (const IndexEntry& packed : plan.packed) {
    if (!Named(packed)) {
      Delete(d->index, static_cast<uint16_t>(i), 1);
      continue;
    }
    ReplaceBytes(&packed, sizeof packed, kIndexEntryKind, d->index, static_cast<uint16_t>(i));
    if (before != nullptr &&
        EntryNameOrder(before, kIndexEntrySize, &packed, kIndexEntrySize) > 0) {
      ordered = false;
    }
    before = &packed;
    ++i;
  }
  if (!ordered) SortList(d->index, EntryNameOrder);
  d->indexOffset = plan.indexOffset;
  d->dirty = true;
}

// A pack cut short after its journal: the store is flagged "G" and its journal
// finishes the pack at the next opening. The index in memory no longer
// describes the file, so nothing may read through it or write it.
void LeaveToJournal(NdxDescriptor* d) {
  DisposeList(d->index);
  NewList(d->index);
  d->dirty = false;
  ReportError(ConstStr("Ndx File pack interrupted: it is finished when the file is next opened"));
}

}  // namespace

bool WriteIndex(NdxFile f) {
  if (!LiveNdx(f)) return false;
  NdxDescriptor* d = NdxAddress(f);
  // A power cut from the flag "G" on makes the next opening rebuild the index
  // from the record heads, and a head that still says "O" comes back as a
  // record: the records the file's own index has deleted are flagged "G" in
  // their heads first, those deleted since it was read once the new index is
  // the file's.
  std::vector<Slot> named;
  const bool known = NamedInFile(d, named);
  if (known) AbandonDeleted(d, named, false);
  // Until "O" is back, an opening does not trust the index.
  if (!WriteStateFlag(d->handle, kAbandonedFlag)) {
    d->dirty = false;
    return false;
  }
  if (!WriteIndexBehindFlag(d)) return false;
  if (known) AbandonDeleted(d, named, true);
  return true;
}

void PackNdx(NdxFile& f) {
  if (!CheckNdx(f)) return;
  NdxDescriptor* d = NdxAddress(f);
  if (ListLength(d->index) == 0) return;
  PackPlan plan;
  MakePackPlan(d, plan);
  // The whole plan is on the disk before a byte of the store changes; without
  // it (nothing to change, or reported) the store stays as it is.
  char journal[kJournalNameSize];
  if (WritePackJournal(d, plan, journal) != JournalWrite::kWritten ||
      !WriteStateFlag(d->handle, kAbandonedFlag)) {
    DeleteJournal(journal);
    return;
  }
  if (!CloseGaps(d, plan)) {
    LeaveToJournal(d);
    return;
  }
  TakePackedIndex(d, plan);
  // Once "O" is committed the journal has done its work; when the index write
  // fails (reported) it finishes the pack at the next opening.
  if (WriteIndexBehindFlag(d, true)) DeleteJournal(journal);
}

void CloseNdx(NdxFile& f) {
  if (!CheckNdx(f)) return;
  NdxDescriptor* d = NdxAddress(f);
  if (d->dirty) WriteIndex(f);
  DisposeList(d->currentRecord);
  DisposeList(d->structure);
  DisposeList(d->index);
  if (d->handle != 0) ReportFileStatus(CloseFile(d->handle));
  ReleaseNdx(f);
}
