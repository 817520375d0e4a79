#include "indexed_file/ndx_write.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "calendar/command_line.h"
#include "dos/file_handles.h"
#include "dos/files.h"
#include "errors/file_status.h"
#include "errors/message_file.h"
#include "lists/gen_list.h"
#include "lists/list_conversions.h"
#include "storage/vstorage.h"

namespace {

const IndexEntry& AsEntry(const void* p) { return *static_cast<const IndexEntry*>(p); }

// A short write: WriteBytes has reported it already.
constexpr uint16_t kWriteFault = 29;

// A write whose failure is reported (a short one by WriteBytes itself).
bool Written(uint16_t status) {
  if (status != 0 && status != kWriteFault) ReportFileStatus(status);
  return status == 0;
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

bool MoveStatus(uint16_t status) {
  if (status != 0 && status != 19 && status != 20 && status != kWriteFault) {
    ReportFileStatus(status);
  }
  return status == 0;
}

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

bool WriteIndexBehindFlag(NdxDescriptor* d, bool commitBeforeCut) {
  return WriteIndexAndCut(d, commitBeforeCut) && WriteStateFlag(d->handle, kCurrentFlag);
}

bool WriteIndexAndCut(NdxDescriptor* d, bool commitBeforeCut) {
  d->dirty = false;
  SeekFile(d->handle, 0, d->indexOffset);
  if (!Written(WriteBytes(d->handle, IndexMark, sizeof IndexMark))) return false;
  if (WriteEntries(d->index, d->handle) != 0) {
    ReportKey("NdxWrt");
    return false;
  }
  if (!Written(WriteBytes(d->handle, &d->indexOffset, sizeof d->indexOffset))) return false;
  // The cut destroys the sources of the moves from behind the packed end; a
  // disk may keep the cut and lose the moved bytes that were not committed.
  if (commitBeforeCut) CommitFile(d->handle);
  TruncateAtPosition(d->handle);
  // What the flag "O" vouches for (the records moved in place, the index and
  // the cut) is on the disk before the flag itself: a disk may keep later
  // writes and lose earlier ones that were not committed.
  CommitFile(d->handle);
  return true;
}

namespace {

// TRUE when a slot of places (in the order of their offsets) holds the byte
// at.
bool Holds(const std::vector<Slot>& places, int64_t at) {
  auto it = std::upper_bound(places.begin(), places.end(), at,
                             [](int64_t x, const Slot& s) { return x < s.offset; });
  if (it == places.begin()) return false;
  --it;
  return at < int64_t{it->offset} + it->length;
}

void SortByOffset(std::vector<Slot>& places) {
  std::sort(places.begin(), places.end(),
            [](const Slot& a, const Slot& b) { return a.offset < b.offset; });
}

}  // namespace

bool NamedInFile(const NdxDescriptor* d, std::vector<Slot>& named) {
  named.clear();
  char flag = 0;
  SeekFile(d->handle, 0, kStateFlagOffset);
  if (ReadBytes(d->handle, &flag, 1) != 0 || flag == kAbandonedFlag) return false;
  const int32_t size = FileSize(d->handle);
  int32_t p = -1;
  if (size < kIndexOverhead) return false;
  SeekFile(d->handle, 0, size - 4);
  if (ReadBytes(d->handle, &p, sizeof p) != 0 || p < 0 || p > size - kIndexOverhead) return false;
  const int64_t bytes = int64_t{size} - p - kIndexOverhead;
  if (bytes % kIndexEntrySize != 0) return false;
  if (bytes == 0) return true;
  char mark[2] = {};
  SeekFile(d->handle, 0, p);
  if (ReadBytes(d->handle, mark, sizeof mark) != 0 || std::memcmp(mark, IndexMark, 2) != 0) {
    return false;
  }
  std::vector<IndexEntry> entries(static_cast<size_t>(bytes / kIndexEntrySize));
  constexpr size_t kPerRead = 65520 / kIndexEntrySize;
  for (size_t i = 0; i < entries.size(); i += kPerRead) {
    const size_t n = std::min(kPerRead, entries.size() - i);
    if (ReadBytes(d->handle, &entries[i], static_cast<uint16_t>(n * kIndexEntrySize)) != 0) {
      return false;
    }
  }
  for (const IndexEntry& e : entries) {
    if (e.recName[0] != '\0') named.push_back({e.offset, e.length});
  }
  SortByOffset(named);
  return true;
}

void AbandonDeleted(NdxDescriptor* d, const std::vector<Slot>& named, bool namedToo) {
  std::vector<Slot> live, deleted;
  const uint16_t n = ListLength(d->index);
  for (uint32_t i = 1; i <= n; ++i) {
    IndexEntry e{};
    int16_t kind = 0;
    if (i == 1) {
      GetElmt(d->index, 1, &e, sizeof e, kind);
    } else {
      NextElmt(d->index, 1, &e, sizeof e, kind);
    }
    (e.recName[0] != '\0' ? live : deleted).push_back({e.offset, e.length});
  }
  SortByOffset(live);
  bool wrote = false;
  for (const Slot& s : deleted) {
    const int64_t flagAt = int64_t{s.offset} + kRecordFlagOffset;
    // Only the record area: the index lies at and behind its offset.
    if (s.offset < d->recordAreaStart || flagAt >= d->indexOffset || Holds(live, flagAt) ||
        Holds(named, flagAt) != namedToo) {
      continue;
    }
    char head[kRecordFlagOffset + 1] = {};
    SeekFile(d->handle, 0, s.offset);
    if (ReadBytes(d->handle, head, sizeof head) != 0 ||
        std::memcmp(head, kRecordHead, kRecordFlagOffset) != 0 ||
        head[kRecordFlagOffset] != kCurrentFlag) {
      continue;
    }
    const char flag = kAbandonedFlag;
    SeekFile(d->handle, 0, static_cast<int32_t>(flagAt));
    wrote = Written(WriteBytes(d->handle, &flag, 1)) || wrote;
  }
  if (wrote) CommitFile(d->handle);
}

bool CommitMoves(uint16_t handle) {
  uint16_t duplicate = 0;
  uint16_t status = DuplicateHandle(handle, duplicate);
  // Closing a duplicate makes DOS write the file's buffers to the disk.
  if (status == 0) status = CloseFile(duplicate);
  return Written(status);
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
