#include "indexed_file/ndx_journal_plan.h"

#include <algorithm>
#include <cstring>

#include "dos/file_handles.h"
#include "dos/files.h"
#include "dos/name_area.h"
#include "errors/file_status.h"
#include "errors/message_file.h"
#include "indexed_file/ndx_write.h"
#include "platform/dos_files.h"
#include "storage/vstorage.h"

namespace {

// The journal as it is written: through a buffer, with the checksum of every
// byte put. The first failed write stops it; status then tells.
class JournalOut {
 public:
  JournalOut(uint16_t handle, const JournalBuffer& buffer)
      : handle_(handle), bytes_(buffer.bytes()), size_(buffer.size()) {}

  void Put(const void* data, uint32_t count) {
    sum_.Add(data, count);
    PutUnsummed(data, count);
  }
  void PutUnsummed(const void* data, uint32_t count) {
    const auto* p = static_cast<const char*>(data);
    total_ += count;
    while (count > 0 && status_ == 0) {
      const uint32_t n = std::min<uint32_t>(count, size_ - used_);
      std::memcpy(bytes_ + used_, p, n);
      used_ = static_cast<uint16_t>(used_ + n);
      p += n;
      count -= n;
      if (used_ == size_) Flush();
    }
  }
  uint16_t Flush() {
    if (used_ > 0 && status_ == 0) status_ = WriteBytes(handle_, bytes_, used_);
    used_ = 0;
    return status_;
  }
  uint64_t sum() const { return sum_.Value(); }
  uint32_t total() const { return total_; }
  uint16_t status() const { return status_; }

 private:
  uint16_t handle_;
  char* bytes_;
  uint16_t size_;
  uint16_t used_ = 0;
  uint32_t total_ = 0;
  JournalChecksum sum_;
  uint16_t status_ = 0;
};

// The store read front to back through one window, for the checksums and the
// copies of the records that will move (they come in offset order).
class StoreWindow {
 public:
  StoreWindow(uint16_t handle, int32_t end, const JournalBuffer& buffer)
      : handle_(handle), end_(end), bytes_(buffer.bytes()), size_(buffer.size()) {}

  // Hands the count bytes at at to sink(bytes, n), piece by piece. 0, or the
  // status of the read that failed (19: the bytes lie past the end).
  template <class Sink>
  uint16_t Feed(int32_t at, uint32_t count, Sink sink) {
    while (count > 0) {
      if (at < at_ || at >= at_ + length_) {
        const uint16_t status = Fill(at);
        if (status != 0) return status;
      }
      const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(at_ + length_ - at));
      sink(bytes_ + (at - at_), n);
      at += static_cast<int32_t>(n);
      count -= n;
    }
    return 0;
  }

 private:
  // A window that stops before a spot that cannot be read still serves the
  // records before it; the failure is told when the spot itself is asked for.
  uint16_t Fill(int32_t at) {
    at_ = at;
    const int32_t want = std::min<int32_t>(size_, end_ - at);
    if (want <= 0) {
      length_ = 0;
      return 19;
    }
    const uint16_t status = ReadRange(handle_, at, bytes_, want, length_);
    return length_ > 0 ? 0 : (status != 0 ? status : 19);
  }

  uint16_t handle_;
  int32_t end_;
  char* bytes_;
  uint16_t size_;
  int32_t at_ = 0;
  int32_t length_ = 0;
};

uint16_t CreateJournal(ConstStr name, uint16_t& handle) {
  handle = 0;
  char area[kNameArea];
  if (!ToNameArea(name, area)) return kNameTooLong;
  return platform::DosCreateNew(area, handle);
}

// Writes the items of the plan: for each named entry in offset order, its
// move (when its record moves) and its packed entry; then the trailer.
// FALSE when a record could not be read (reported) or a write failed.
bool WritePlan(const NdxDescriptor* d, const PackPlan& plan, JournalOut& out, StoreWindow& store) {
  uint32_t entries = 0, moves = 0;
  for (const PackStep& step : plan.steps) {
    if (out.status() != 0) break;
    const IndexEntry& packed = step.packed;
    const int32_t from = step.from;
    const uint16_t length = packed.length;
    if (packed.offset != from && length > 0 && step.tail) {
      // Nothing of the pack writes there before the cut.
      char item[kJournalMoveSize];
      EncodeMove(JournalMove{kTailMoveItem, length, from, packed.offset, 0}, item);
      out.Put(item, kJournalMoveSize);
      ++moves;
    } else if (packed.offset != from && length > 0) {
      JournalChecksum sum;
      uint16_t status =
          store.Feed(from, length, [&sum](const char* p, uint32_t k) { sum.Add(p, k); });
      JournalMove m{kMoveItem, length, from, packed.offset, sum.Value()};
      // A move onto its own old place, and one whose old place a later move
      // of its wave writes over, has its bytes in the journal.
      const bool copied = step.kept;
      if (copied) m.kind = kCopiedMoveItem;
      char item[kJournalMoveSize];
      EncodeMove(m, item);
      out.Put(item, kJournalMoveSize);
      if (status == 0 && copied) {
        status = store.Feed(from, length, [&out](const char* p, uint32_t k) { out.Put(p, k); });
      }
      if (status != 0) {
        char text[80], name[kRecNameBuffer];
        FileStatusText(status, text);
        Assign(EntryName(packed), name);
        JournalReport("Ndx File not packed: ", text, " reading record ", name);
        return false;
      }
      ++moves;
    }
    char item[kJournalEntryItemSize];
    PutAt(item, 0, kEntryItem);
    std::memcpy(item + 2, &packed, kIndexEntrySize);
    out.Put(item, kJournalEntryItemSize);
    ++entries;
  }
  char trailer[kJournalTrailerSize];
  PutAt(trailer, 0, plan.indexOffset);
  PutAt(trailer, 4, entries);
  PutAt(trailer, 8, moves);
  PutAt(trailer, 12, out.total() + kJournalTrailerSize);
  out.Put(trailer, 16);
  const uint64_t sum = out.sum();
  out.PutUnsummed(&sum, sizeof sum);
  return out.Flush() == 0;
}

// The positions of entries in the order of their offsets, equal offsets in
// the index's order: a radix sort, byte by byte from the lowest (each pass
// keeps the order of the one before), of keys that hold the offset above the
// position.
std::vector<uint32_t> ByOffset(const std::vector<IndexEntry>& entries) {
  const auto n = static_cast<uint32_t>(entries.size());
  std::vector<uint64_t> keys(n), sorted(n);
  for (uint32_t i = 0; i < n; ++i) {
    // Biased, so that a negative offset comes first, as it does in a signed order.
    const auto biased = static_cast<uint32_t>(entries[i].offset) ^ 0x80000000u;
    keys[i] = (uint64_t{biased} << 32) | i;
  }
  for (int shift = 32; shift < 64; shift += 8) {
    uint32_t start[257] = {};
    for (uint64_t k : keys) ++start[((k >> shift) & 0xFF) + 1];
    // A byte that all offsets share leaves the order as it is.
    if (std::find(std::begin(start), std::end(start), n) != std::end(start)) continue;
    for (int b = 1; b <= 256; ++b) start[b] += start[b - 1];
    for (uint64_t k : keys) sorted[start[(k >> shift) & 0xFF]++] = k;
    keys.swap(sorted);
  }
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(keys[i]);
  return order;
}

// Chooses, move by move, between a commit and bytes kept in the journal
// wherever a move would write over an old place that a power cut may still
// need (MoveGuard): the records moved in the current wave without their
// bytes, whose moves are not yet committed.
void PlanWaves(const NdxDescriptor* d, PackPlan& plan) {
  std::vector<size_t> open;  // those records, by offset; open[first..] are still needed
  size_t first = 0;
  int64_t wave = 0;  // the bytes the current wave has written
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    PackStep& step = plan.steps[i];
    const int32_t to = step.packed.offset;
    const uint16_t length = step.packed.length;
    if (to == step.from || length == 0) continue;
    step.tail = step.from >= plan.packedSize && step.from + length <= d->indexOffset;
    // Its new place overlaps its old one: only its bytes in the journal
    // survive a move cut short half-way.
    step.kept = to + length > step.from;
    const int64_t end = int64_t{to} + length;
    while (first < open.size() && plan.steps[open[first]].from < end) {
      if (wave >= NdxPackWaveBytes) {
        step.commitFirst = true;
        ++plan.commits;
        open.clear();
        first = 0;
        wave = 0;
        break;
      }
      PackStep& needed = plan.steps[open[first++]];
      needed.kept = true;
      plan.keptBytes += needed.packed.length;
    }
    wave += length;
    if (!step.tail && !step.kept) open.push_back(i);
  }
  if (first < open.size() && plan.steps[open[first]].from < plan.packedSize) {
    plan.commitBeforeIndex = true;
    ++plan.commits;
  }
}

}  // namespace

void MakePackPlan(const NdxDescriptor* d, PackPlan& plan) {
  plan = PackPlan();
  const uint16_t n = ListLength(d->index);
  if (n == 0) return;
  // The index as it stands; each entry becomes its packed self below.
  plan.packed.resize(n);
  int16_t kind = 0;
  GetElmt(d->index, 1, &plan.packed[0], kIndexEntrySize, kind);
  for (uint32_t i = 1; i < n; ++i) NextElmt(d->index, 1, &plan.packed[i], kIndexEntrySize, kind);
  // The walk goes front to back through the file, so that every record moves
  // down behind the one before it; the packed entries in the index's order
  // keep the index itself in its name order.
  const std::vector<uint32_t> order = ByOffset(plan.packed);
  plan.steps.reserve(n);
  int32_t pos = PackStart(d, plan.packed[order[0]]);
  for (uint32_t at : order) {
    IndexEntry& packed = plan.packed[at];
    if (!Named(packed)) {
      std::memset(packed.recName, 0, sizeof packed.recName);
      plan.changes = true;
      continue;
    }
    const IndexEntry e = packed;
    packed = PackedPlace(e, pos);
    plan.steps.push_back(PackStep{e.offset, packed});
    if (packed.offset != e.offset || packed.capacity != e.capacity) plan.changes = true;
  }
  plan.indexOffset = pos;
  plan.packedSize =
      pos + kIndexOverhead + static_cast<int32_t>(plan.steps.size()) * kIndexEntrySize;
  PlanWaves(d, plan);
}

JournalWrite WritePackJournal(const NdxDescriptor* d, const PackPlan& plan, Str journal) {
  if (!journal.empty()) journal[0] = '\0';
  if (!plan.changes) return JournalWrite::kUnchanged;
  char name[kJournalNameSize];
  if (!JournalName(d->path, name)) {
    JournalReport("Ndx File not packed: its name leaves no room for the name of a journal");
    return JournalWrite::kRefused;
  }
  JournalHeader header;
  const int32_t size = FileSize(d->handle);
  if (size < 0 || !StoreHeader(d->handle, d->path, header)) {
    JournalReport("Ndx File not packed: cannot tell which file it is");
    return JournalWrite::kRefused;
  }
  header.sizeBefore = size;
  header.indexOffsetBefore = d->indexOffset;
  header.recordAreaStart = d->recordAreaStart;
  const JournalBuffer out(kJournalStreamBlock, kJournalSmallestBlock),
      window(kJournalLargestBlock, kJournalSmallestBlock);
  if (out.size() == 0 || window.size() == 0) {
    ReportKey("Mem");
    return JournalWrite::kRefused;
  }
  uint16_t handle = 0;
  const uint16_t created = CreateJournal(name, handle);
  if (created == platform::kFileExists) {
    // Whatever lies there (a journal of another store of the same name, a
    // link, somebody's file) is not read, replaced or deleted.
    JournalReport("Ndx File not packed: ", name, " is in the way of its journal");
    return JournalWrite::kRefused;
  }
  if (created != 0) {
    JournalReport("Ndx File not packed: cannot create its journal ", name);
    return JournalWrite::kRefused;
  }
  JournalOut o(handle, out);
  StoreWindow store(d->handle, size, window);
  char head[kJournalHeaderSize];
  EncodeHeader(header, head);
  o.Put(head, kJournalHeaderSize);
  // The header goes out at once: a program that ends at a report further on
  // leaves a journal that says whose it is, which the next opening deletes.
  bool ok = o.Flush() == 0 && WritePlan(d, plan, o, store);
  if (o.status() != 0) {
    if (o.status() != platform::kWriteFault) ReportFileStatus(o.status());
    JournalReport("Ndx File not packed: cannot write its journal ", name);
  }
  if (ok) {
    // The journal's bytes and then its name are on the disk before the store
    // changes: a power cut may otherwise keep the moves and lose the journal.
    ok = CommitMoves(handle);
    ok = CloseFile(handle) == 0 && ok;
    handle = 0;
    char area[kNameArea];
    ok = ok && ToNameArea(name, area) && platform::DosCommitDirectory(area) == 0;
    if (!ok) JournalReport("Ndx File not packed: cannot write its journal ", name);
  }
  if (!ok) {
    if (handle != 0) CloseFile(handle);
    DeleteFile(name);  // the file this call made
    return JournalWrite::kRefused;
  }
  Assign(name, journal);
  return JournalWrite::kWritten;
}

void DeleteJournal(ConstStr journal) {
  if (Length(journal) > 0) DeleteFile(journal);
}
