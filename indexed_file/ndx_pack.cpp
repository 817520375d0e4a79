#include "indexed_file/ndx_pack.h"

#include <algorithm>
#include <cstring>

#include "calendar/command_line.h"
#include "dos/file_handles.h"
#include "dos/files.h"
#include "errors/file_status.h"
#include "errors/message_file.h"
#include "errors/report_error.h"
#include "indexed_file/ndx_journal.h"
#include "indexed_file/ndx_open.h"
#include "lists/gen_list.h"
#include "lists/list_conversions.h"
#include "storage/vstorage.h"
#include "text/text_streams.h"

namespace {

const IndexEntry& AsEntry(const void* p) { return *static_cast<const IndexEntry*>(p); }

// A short write: WriteBytes has reported it already.
constexpr uint16_t kWriteFault = 29;

// A failed read or write of a move is reported and the copy goes on; TRUE
// when it went. A short write has been reported by WriteBytes already.
bool MoveStatus(uint16_t status) {
  if (status != 0 && status != 19 && status != 20 && status != kWriteFault) {
    ReportFileStatus(status);
  }
  return status == 0;
}

// A write whose failure is reported (a short one by WriteBytes itself).
bool Written(uint16_t status) {
  if (status != 0 && status != kWriteFault) ReportFileStatus(status);
  return status == 0;
}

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
      outLength_ = 0;
    }
    return ok_;
  }

 private:
  static constexpr uint16_t kLargest = 65532;  // the largest block
  static constexpr uint16_t kSmallest = 4096;  // below this the calls cost more than the bytes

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
  bool ok_ = true;
};

// Moves every named record of the offset-sorted index down to pos, the end of
// the record before it, and drops the deleted entries, as the journal planned
// it. FALSE when a move failed (reported): the pack is then left to the
// journal.
bool CloseGaps(NdxDescriptor* d) {
  IndexEntry e{};
  int16_t kind = 0;
  GetElmt(d->index, 1, &e, sizeof e, kind);
  int32_t pos = PackStart(d, e);
  Mover mover(d->handle, d->indexOffset);
  uint32_t i = 1;  // 32 bits: a full index holds 65535 entries
  while (i <= ListLength(d->index)) {
    GetElmt(d->index, static_cast<uint16_t>(i), &e, sizeof e, kind);
    if (Length(EntryName(e)) == 0) {
      Delete(d->index, static_cast<uint16_t>(i), 1);
      d->dirty = true;
      continue;
    }
    IndexEntry packed = PackedPlace(e, pos);
    if (packed.offset != e.offset && !mover.Move(e.offset, packed.offset, e.length)) return false;
    if (packed.offset != e.offset || packed.capacity != e.capacity) {
      ReplaceBytes(&packed, sizeof packed, kIndexEntryKind, d->index, static_cast<uint16_t>(i));
      d->dirty = true;
    }
    ++i;
  }
  if (!mover.Flush()) return false;
  d->indexOffset = pos;
  return true;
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

// Writes the entries back to back, in blocks of whole entries as large as
// memory allows, and when there is no block, element by element. The result
// is the status of the last write, 0 when all went.
uint16_t WriteEntries(List index, uint16_t handle) {
  const uint32_t total = ListLength(index);
  uint32_t size = std::min<uint32_t>(total * kIndexEntrySize, 65520);
  while (size >= kIndexEntrySize && !DosAvail(size))
    size = size / 2 / kIndexEntrySize * kIndexEntrySize;
  if (total == 0) return 0;
  if (size < kIndexEntrySize) {
    int32_t written = 0;
    return ListToFile(index, handle, "", "", 0, written);
  }
  Address block = nullptr;
  DosAlloc(block, static_cast<uint16_t>(size));
  auto* bytes = static_cast<char*>(block);
  uint16_t status = 0;
  uint32_t filled = 0;
  int16_t kind = 0;
  for (uint32_t i = 1; i <= total && status == 0; ++i) {
    if (i == 1) {
      GetElmt(index, 1, bytes, kIndexEntrySize, kind);
    } else {
      NextElmt(index, 1, bytes + filled, kIndexEntrySize, kind);
    }
    filled += kIndexEntrySize;
    if (filled == size || i == total) {
      status = WriteBytes(handle, bytes, static_cast<uint16_t>(filled));
      filled = 0;
    }
  }
  DosDealloc(block, static_cast<uint16_t>(size));
  return status;
}

}  // namespace

int16_t EntryOffsetOrder(const void* a, uint16_t, const void* b, uint16_t) {
  const int32_t x = AsEntry(a).offset, y = AsEntry(b).offset;
  return static_cast<int16_t>(x > y ? 1 : (x < y ? -1 : 0));
}

int16_t EntryNameOrder(const void* a, uint16_t, const void* b, uint16_t) {
  return static_cast<int16_t>(-CompareStr(EntryName(AsEntry(a)), EntryName(AsEntry(b))));
}

IndexEntry PackedPlace(const IndexEntry& e, int32_t& pos) {
  IndexEntry packed = e;
  if (e.offset > pos) packed.offset = pos;
  packed.capacity = packed.length;
  pos += e.length;
  return packed;
}

int32_t PackStart(const NdxDescriptor* d, const IndexEntry& lowest) {
  // The lowest entry may be a deleted one whose offset means nothing: records
  // never go below the end of the structure block.
  return std::max(lowest.offset, d->recordAreaStart);
}

bool WriteStateFlag(uint16_t handle, char flag) {
  SeekFile(handle, 0, kStateFlagOffset);
  if (!Written(WriteBytes(handle, &flag, 1))) return false;
  CommitFile(handle);
  return true;
}

bool WriteIndex(NdxFile f) {
  if (!LiveNdx(f)) return false;
  NdxDescriptor* d = NdxAddress(f);
  // Until "O" is back, an opening does not trust the index.
  if (!WriteStateFlag(d->handle, kAbandonedFlag)) {
    d->dirty = false;
    return false;
  }
  return WriteIndexBehindFlag(d);
}

bool WriteIndexBehindFlag(NdxDescriptor* d) {
  d->dirty = false;
  SeekFile(d->handle, 0, d->indexOffset);
  if (!Written(WriteBytes(d->handle, IndexMark, sizeof IndexMark))) return false;
  if (WriteEntries(d->index, d->handle) != 0) {
    ReportKey("NdxWrt");
    return false;
  }
  if (!Written(WriteBytes(d->handle, &d->indexOffset, sizeof d->indexOffset))) return false;
  TruncateAtPosition(d->handle);
  return WriteStateFlag(d->handle, kCurrentFlag);
}

bool MoveBytes(uint16_t handle, int32_t from, int32_t to, uint16_t count) {
  if (count == 0) return true;
  const uint16_t size = DosAvail(count) ? count : LargestBlock(1000);
  if (size == 0 || !DosAvail(size)) {
    ReportKey("Mem");
    return false;
  }
  Address buffer = nullptr;
  DosAlloc(buffer, size);
  uint16_t done = 0;
  bool ok = true;
  do {
    const uint16_t chunk = std::min<uint16_t>(static_cast<uint16_t>(count - done), size);
    SeekFile(handle, 0, from + done);
    ok = MoveStatus(ReadBytes(handle, buffer, chunk)) && ok;
    SeekFile(handle, 0, to + done);
    ok = MoveStatus(WriteBytes(handle, buffer, chunk)) && ok;
    done = static_cast<uint16_t>(done + chunk);
  } while (done != count);
  DosDealloc(buffer, size);
  return ok;
}

void PackNdx(NdxFile& f) {
  if (!CheckNdx(f)) return;
  NdxDescriptor* d = NdxAddress(f);
  if (ListLength(d->index) == 0) return;
  CommitFile(d->handle);
  SortList(d->index, EntryOffsetOrder);
  // The whole plan is on the disk before a byte of the store changes; without
  // it (nothing to change, or reported) the store stays as it is.
  char journal[kJournalNameSize];
  if (WritePackJournal(f, journal) != JournalWrite::kWritten ||
      !WriteStateFlag(d->handle, kAbandonedFlag)) {
    DeleteJournal(journal);
    SortList(d->index, EntryNameOrder);
    return;
  }
  if (!CloseGaps(d)) {
    LeaveToJournal(d);
    return;
  }
  SortList(d->index, EntryNameOrder);
  // Once "O" is committed the journal has done its work; when the index write
  // fails (reported) it finishes the pack at the next opening.
  if (WriteIndexBehindFlag(d)) DeleteJournal(journal);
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
