#include "indexed_file/ndx_journal.h"

#include <algorithm>
#include <cstring>

#include "dos/file_handles.h"
#include "dos/files.h"
#include "dos/name_area.h"
#include "errors/file_status.h"
#include "errors/message_file.h"
#include "errors/report_error.h"
#include "indexed_file/ndx_open.h"
#include "indexed_file/ndx_pack.h"
#include "lists/gen_list.h"
#include "platform/dos_files.h"
#include "storage/vstorage.h"
#include "text/conversions.h"

namespace {

// ---- The layout (doc/ndx-journal.md) -------------------------------------

constexpr char kMagic[8] = {'N', 'D', 'X', 'J', 'R', 'N', 'L', '1'};
constexpr uint32_t kHeaderSize = 24;
constexpr uint32_t kTrailerSize = 24;
constexpr uint32_t kMoveSize = 20;
constexpr uint32_t kEntryItemSize = 2 + kIndexEntrySize;

// The kinds of the items between header and trailer.
constexpr uint16_t kMoveItem = 1;
constexpr uint16_t kCopiedMoveItem = 2;  // the record's bytes follow
constexpr uint16_t kEntryItem = 3;

constexpr uint64_t kMix1 = 0x87C37B91114253D5ull;
constexpr uint64_t kMix2 = 0x4CF5AD432745937Full;

uint64_t Rotate(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// One word into the sum; the multiplications wrap on purpose.
uint64_t MixWord(uint64_t sum, uint64_t word) {
  word *= kMix1;
  word = Rotate(word, 31);
  word *= kMix2;
  sum ^= word;
  sum = Rotate(sum, 27);
  return sum * 5 + 0x52DCE729;
}

struct Header {
  int32_t sizeBefore;         // the store's size when the pack began
  int32_t indexOffsetBefore;  // and its IndexOffset
  int32_t recordAreaStart;    // no record goes below it
};

struct Trailer {
  int32_t indexOffset;  // of the packed store
  uint32_t entries;
  uint32_t moves;
  uint32_t length;  // of the whole journal
  uint64_t checksum;
};

struct Move {
  uint16_t kind;
  uint16_t length;
  int32_t from;
  int32_t to;
  uint64_t checksum;  // of the record's length bytes
};

template <class T>
void PutAt(char* bytes, uint32_t at, T value) {
  std::memcpy(bytes + at, &value, sizeof value);
}
template <class T>
T GetAt(const char* bytes, uint32_t at) {
  T value;
  std::memcpy(&value, bytes + at, sizeof value);
  return value;
}

void EncodeMove(const Move& m, char* b) {
  PutAt(b, 0, m.kind);
  PutAt(b, 2, m.length);
  PutAt(b, 4, m.from);
  PutAt(b, 8, m.to);
  PutAt(b, 12, m.checksum);
}
Move DecodeMove(uint16_t kind, const char* b) {
  return Move{kind, GetAt<uint16_t>(b, 2), GetAt<int32_t>(b, 4), GetAt<int32_t>(b, 8),
              GetAt<uint64_t>(b, 12)};
}

// ---- Buffers and streams ----------------------------------------------------

// Reads n bytes at at into bytes; got tells how many arrived. A read that
// stops short (a bad spot further on) is followed up, so that the status is
// that of the failing spot itself: 0 when all arrived, 19 at the end of the
// file, else the failure.
uint16_t ReadAll(uint16_t handle, int32_t at, char* bytes, int32_t n, int32_t& got) {
  got = 0;
  SeekFile(handle, 0, at);
  while (got < n) {
    const uint16_t status = ReadBytes(handle, bytes + got, static_cast<uint16_t>(n - got));
    if (status == 0) {
      got = n;
      break;
    }
    if (status != 20) return status;
    const int32_t pos = FilePosition(handle);
    if (pos <= at + got) return status;
    got = pos - at;
  }
  return 0;
}

// A DOS block as large as memory allows between smallest and largest bytes,
// released at the end of the scope; size 0 when not even smallest is free.
class Buffer {
 public:
  Buffer(uint16_t largest, uint16_t smallest) {
    for (size_ = largest; size_ >= smallest && size_ > 0;
         size_ = static_cast<uint16_t>(size_ / 2)) {
      if (DosAvail(size_)) {
        DosAlloc(at_, size_);
        return;
      }
    }
    size_ = 0;
  }
  ~Buffer() {
    if (size_ > 0) DosDealloc(at_, size_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  char* bytes() const { return static_cast<char*>(at_); }
  uint16_t size() const { return size_; }

 private:
  Address at_ = nullptr;
  uint16_t size_ = 0;
};

constexpr uint16_t kLargestBlock = 65532;
constexpr uint16_t kStreamBlock = 16384;
constexpr uint16_t kSmallestBlock = 256;

// The journal as it is written: through a buffer, with the checksum of every
// byte put. The first failed write stops it; status then tells.
class JournalOut {
 public:
  JournalOut(uint16_t handle, const Buffer& buffer)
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

// The journal as it is read back, front to back from at, with the checksum of
// every byte read.
class JournalIn {
 public:
  JournalIn(uint16_t handle, const Buffer& buffer, int32_t at, int32_t end)
      : handle_(handle), bytes_(buffer.bytes()), size_(buffer.size()), filePos_(at), end_(end) {}

  // FALSE when the journal ends first or a read fails (status then tells).
  bool Read(void* out, uint32_t count, bool summed = true) {
    auto* p = static_cast<char*>(out);
    while (count > 0) {
      if (index_ == valid_ && !Fill()) return false;
      const uint32_t n = std::min<uint32_t>(count, valid_ - index_);
      std::memcpy(p, bytes_ + index_, n);
      if (summed) sum_.Add(p, n);
      index_ = static_cast<uint16_t>(index_ + n);
      pos_ += n;
      p += n;
      count -= n;
    }
    return true;
  }
  void StartSum(const JournalChecksum& sum) { sum_ = sum; }
  uint64_t sum() const { return sum_.Value(); }
  uint32_t read() const { return pos_; }
  uint16_t status() const { return status_; }

 private:
  bool Fill() {
    const int32_t left = end_ - filePos_;
    if (left <= 0) return false;
    valid_ = static_cast<uint16_t>(std::min<int32_t>(size_, left));
    SeekFile(handle_, 0, filePos_);
    status_ = ReadBytes(handle_, bytes_, valid_);
    if (status_ != 0) {
      valid_ = 0;
      return false;
    }
    filePos_ += valid_;
    index_ = 0;
    return true;
  }

  uint16_t handle_;
  char* bytes_;
  uint16_t size_;
  int32_t filePos_;
  int32_t end_;
  uint16_t index_ = 0, valid_ = 0;
  uint32_t pos_ = 0;
  JournalChecksum sum_;
  uint16_t status_ = 0;
};

// The store read front to back through one window, for the checksums and the
// copies of the records that will move (they come in offset order).
class StoreWindow {
 public:
  StoreWindow(uint16_t handle, int32_t end, const Buffer& buffer)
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
    const uint16_t status = ReadAll(handle_, at, bytes_, want, length_);
    return length_ > 0 ? 0 : (status != 0 ? status : 19);
  }

  uint16_t handle_;
  int32_t end_;
  char* bytes_;
  uint16_t size_;
  int32_t at_ = 0;
  int32_t length_ = 0;
};

// ---- Reports -----------------------------------------------------------------

void Report(ConstStr a, ConstStr b = "", ConstStr c = "", ConstStr d = "") {
  char message[200];
  Assign(a, message);
  Append(message, b);
  Append(message, c);
  Append(message, d);
  ReportError(ConstStr(message));
}

void StatusText(uint16_t status, Str text) { FileStatusText(status, text); }

// ---- Writing -------------------------------------------------------------------

// TRUE when packing the offset-sorted index would change the store.
bool PackChanges(NdxDescriptor* d) {
  IndexEntry e{};
  int16_t kind = 0;
  const uint16_t n = ListLength(d->index);
  GetElmt(d->index, 1, &e, sizeof e, kind);
  int32_t pos = PackStart(d, e);
  for (uint32_t i = 1; i <= n; ++i) {
    if (i > 1) NextElmt(d->index, 1, &e, sizeof e, kind);
    if (Length(EntryName(e)) == 0) return true;
    const IndexEntry packed = PackedPlace(e, pos);
    if (packed.offset != e.offset || packed.capacity != e.capacity) return true;
  }
  return false;
}

// A file of the journal's name that does not begin as a journal does (an
// empty or torn one does) belongs to someone else.
bool InTheWay(ConstStr name) {
  uint16_t handle = 0;
  if (OpenFile(handle, name) != 0) return false;
  char head[sizeof kMagic] = {};
  const int32_t size = FileSize(handle);
  const auto n = static_cast<uint16_t>(std::clamp<int32_t>(size, 0, sizeof kMagic));
  const bool read = n == 0 || ReadBytes(handle, head, n) == 0;
  CloseFile(handle);
  return !read || std::memcmp(head, kMagic, n) != 0;
}

uint16_t CreateJournal(ConstStr name, uint16_t& handle) {
  handle = 0;
  char area[kNameArea];
  if (!ToNameArea(name, area)) return kNameTooLong;
  return platform::DosCreate(area, handle);
}

// Writes the items of the plan: for each named entry in offset order, its
// move (when its record moves) and its packed entry; then the trailer.
// FALSE when a record could not be read (reported) or a write failed.
bool WritePlan(NdxDescriptor* d, JournalOut& out, StoreWindow& store) {
  IndexEntry e{};
  int16_t kind = 0;
  const uint16_t n = ListLength(d->index);
  GetElmt(d->index, 1, &e, sizeof e, kind);
  int32_t pos = PackStart(d, e);
  uint32_t entries = 0, moves = 0;
  for (uint32_t i = 1; i <= n && out.status() == 0; ++i) {
    if (i > 1) NextElmt(d->index, 1, &e, sizeof e, kind);
    if (Length(EntryName(e)) == 0) continue;
    const IndexEntry packed = PackedPlace(e, pos);
    if (packed.offset != e.offset && e.length > 0) {
      JournalChecksum sum;
      uint16_t status =
          store.Feed(e.offset, e.length, [&sum](const char* p, uint32_t k) { sum.Add(p, k); });
      Move m{kMoveItem, e.length, e.offset, packed.offset, sum.Value()};
      // Only a move whose new place overlaps its old one can destroy its own
      // source half-way: its bytes go into the journal.
      const bool copied = m.to + m.length > m.from;
      if (copied) m.kind = kCopiedMoveItem;
      char item[kMoveSize];
      EncodeMove(m, item);
      out.Put(item, kMoveSize);
      if (status == 0 && copied) {
        status =
            store.Feed(e.offset, e.length, [&out](const char* p, uint32_t k) { out.Put(p, k); });
      }
      if (status != 0) {
        char text[80], name[kRecNameBuffer];
        StatusText(status, text);
        Assign(EntryName(e), name);
        Report("Ndx File not packed: ", text, " reading record ", name);
        return false;
      }
      ++moves;
    }
    char item[kEntryItemSize];
    PutAt(item, 0, kEntryItem);
    std::memcpy(item + 2, &packed, kIndexEntrySize);
    out.Put(item, kEntryItemSize);
    ++entries;
  }
  char trailer[kTrailerSize];
  PutAt(trailer, 0, pos);
  PutAt(trailer, 4, entries);
  PutAt(trailer, 8, moves);
  PutAt(trailer, 12, out.total() + kTrailerSize);
  out.Put(trailer, 16);
  const uint64_t sum = out.sum();
  out.PutUnsummed(&sum, sizeof sum);
  return out.Flush() == 0;
}

// ---- Recovering ---------------------------------------------------------------

enum class Verdict {
  kForeign,     // not a journal
  kTorn,        // a journal that was not written to its end, or is damaged
  kWhole,       // a journal whose checksum holds
  kUnreadable,  // a read failed
};

// One recovery: the journal open in journal, the store open in f.
class Recovery {
 public:
  Recovery(NdxFile f, uint16_t journal, ConstStr name)
      : f_(f),
        d_(NdxAddress(f)),
        journal_(journal),
        in_(kStreamBlock, kSmallestBlock),
        work_(kLargestBlock, kSmallestBlock) {
    Assign(name, name_);
  }
  ~Recovery() {
    if (IsList(entries_)) DisposeList(entries_);
    if (journal_ != 0) CloseFile(journal_);
  }
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  JournalRecovery Run() {
    char flag = 0;
    SeekFile(d_->handle, 0, kStateFlagOffset);
    if (ReadBytes(d_->handle, &flag, 1) != 0) return JournalRecovery::kNone;
    const bool begun = flag == kAbandonedFlag;
    if (in_.size() == 0 || work_.size() == 0) {
      if (!begun) return JournalRecovery::kNone;
      ReportKey("Mem");
      return JournalRecovery::kFailed;
    }
    const Verdict verdict = Verify();
    if (verdict == Verdict::kForeign) return JournalRecovery::kNone;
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
    char head[kHeaderSize] = {};
    const auto n = static_cast<uint16_t>(std::min<int32_t>(size, kHeaderSize));
    SeekFile(journal_, 0, 0);
    if (n > 0 && (status_ = ReadBytes(journal_, head, n)) != 0) return Verdict::kUnreadable;
    if (std::memcmp(head, kMagic, std::min<uint16_t>(n, sizeof kMagic)) != 0) {
      return Verdict::kForeign;
    }
    if (size < static_cast<int32_t>(kHeaderSize + kTrailerSize)) return Verdict::kTorn;
    header_ = Header{GetAt<int32_t>(head, 8), GetAt<int32_t>(head, 12), GetAt<int32_t>(head, 16)};
    end_ = size - static_cast<int32_t>(kTrailerSize);

    JournalIn in(journal_, in_, kHeaderSize, size);
    JournalChecksum headSum;
    headSum.Add(head, kHeaderSize);
    in.StartSum(headSum);
    uint32_t entries = 0, moves = 0;
    int32_t lastFrom = -1, lastEnd = header_.recordAreaStart;
    Item item;
    while (in.read() < static_cast<uint32_t>(end_) - kHeaderSize) {
      if (!ReadItem(in, item)) return Broken(in);
      if (item.isEntry) {
        ++entries;
        continue;
      }
      const Move& m = item.move;
      const bool copied = m.kind == kCopiedMoveItem;
      // Moves go down, in file order, each behind the one before, inside the
      // file as it was; a copy exactly where a move overlaps itself.
      if (m.length == 0 || m.to >= m.from || m.from < lastFrom || m.to < lastEnd ||
          m.from + m.length > header_.sizeBefore || copied != (m.to + m.length > m.from)) {
        return Verdict::kTorn;
      }
      lastFrom = m.from;
      lastEnd = m.to + m.length;
      ++moves;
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
    char tail[kTrailerSize];
    if (in.read() != static_cast<uint32_t>(end_) - kHeaderSize || !in.Read(tail, 16) ||
        !in.Read(tail + 16, 8, false)) {
      return Broken(in);
    }
    trailer_ = Trailer{GetAt<int32_t>(tail, 0), GetAt<uint32_t>(tail, 4), GetAt<uint32_t>(tail, 8),
                       GetAt<uint32_t>(tail, 12), GetAt<uint64_t>(tail, 16)};
    const bool whole =
        trailer_.checksum == in.sum() && trailer_.length == static_cast<uint32_t>(size) &&
        trailer_.entries == entries && trailer_.moves == moves && trailer_.indexOffset >= lastEnd &&
        trailer_.indexOffset <= header_.sizeBefore;
    return whole ? Verdict::kWhole : Verdict::kTorn;
  }

  struct Item {
    bool isEntry = false;
    Move move{};
    IndexEntry entry{};
  };

  // The next item; its copied bytes, if any, are left to the caller.
  static bool ReadItem(JournalIn& in, Item& item) {
    uint16_t kind = 0;
    if (!in.Read(&kind, 2)) return false;
    char b[kMoveSize];
    if (kind == kEntryItem) {
      item.isEntry = true;
      return in.Read(&item.entry, kIndexEntrySize);
    }
    if (kind != kMoveItem && kind != kCopiedMoveItem) return false;
    if (!in.Read(b + 2, kMoveSize - 2)) return false;
    item.isEntry = false;
    item.move = DecodeMove(kind, b);
    return true;
  }

  Verdict Broken(const JournalIn& in) {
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
    const int64_t packedSize = int64_t{trailer_.indexOffset} + kIndexOverhead +
                               int64_t{kIndexEntrySize} * trailer_.entries;
    return (size == header_.sizeBefore && last == header_.indexOffsetBefore) ||
           (size == packedSize && last == trailer_.indexOffset);
  }

  JournalRecovery Replay() {
    NewList(entries_);
    if (!IsList(entries_)) return JournalRecovery::kFailed;
    JournalIn in(journal_, in_, kHeaderSize, end_);
    Item item;
    while (in.read() < static_cast<uint32_t>(end_) - kHeaderSize) {
      if (!ReadItem(in, item)) return Failed(in.status(), "reading its journal");
      if (item.isEntry) {
        const uint16_t before = ListLength(entries_);
        InsertBytes(&item.entry, sizeof item.entry, kIndexEntryKind, entries_, before + 1);
        if (ListLength(entries_) == before) return JournalRecovery::kFailed;  // "Lack Memory"
        continue;
      }
      const Move& m = item.move;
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
    SortList(entries_, EntryNameOrder);
    d_->index = entries_;
    NilList(entries_);
    d_->indexOffset = trailer_.indexOffset;
    const bool written = WriteIndex(f_);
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
          ReadAll(d_->handle, at + static_cast<int32_t>(done), work_.bytes(), k, got);
      if (status == 19) return 0;
      if (status != 0) return status;
      c.Add(work_.bytes(), k);
      done += k;
    }
    sum = c.Value();
    found = true;
    return 0;
  }

  bool Pass(JournalIn& in, uint32_t count) {
    while (count > 0) {
      const uint32_t k = std::min<uint32_t>(count, work_.size());
      if (!in.Read(work_.bytes(), k, false)) return false;
      count -= k;
    }
    return true;
  }

  uint16_t CopyFromJournal(JournalIn& in, const Move& m) {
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
      StatusText(status, text);
      Append(text, " ");
    }
    Report("Ndx File not opened: ", text, doing, " to finish its interrupted pack");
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

  NdxFile f_;
  NdxDescriptor* d_;
  uint16_t journal_;
  char name_[kJournalNameSize];
  Buffer in_, work_;
  Header header_{};
  Trailer trailer_{};
  int32_t end_ = 0;  // where the trailer begins
  uint16_t status_ = 0;
  List entries_ = kNilList;
};

}  // namespace

void JournalChecksum::Add(const void* bytes, uint32_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint32_t fill = static_cast<uint32_t>(count % 8);
  count += n;
  // The word begun by an earlier call first.
  while (fill != 0 && n > 0) {
    pending |= uint64_t{*p++} << (8 * fill);
    --n;
    if (++fill == 8) {
      sum = MixWord(sum, pending);
      pending = 0;
      fill = 0;
    }
  }
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    sum = MixWord(sum, word);
  }
  for (uint32_t i = 0; i < n; ++i) pending |= uint64_t{p[i]} << (8 * (fill + i));
}

uint64_t JournalChecksum::Value() const {
  uint64_t v = MixWord(sum, pending) ^ count;
  // The final mix spreads every bit of the sum over the whole value.
  v ^= v >> 33;
  v *= 0xFF51AFD7ED558CCDull;
  v ^= v >> 33;
  v *= 0xC4CEB9FE1A85EC53ull;
  v ^= v >> 33;
  return v;
}

bool JournalName(ConstStr storePath, Str journal) {
  if (!journal.empty()) journal[0] = '\0';
  const uint16_t n = Length(storePath);
  uint16_t start = 0;  // of the file name, behind the last drive or directory
  for (uint16_t i = 0; i < n; ++i) {
    const char c = storePath[i];
    if (c == '\\' || c == '/' || c == ':') start = static_cast<uint16_t>(i + 1);
  }
  uint16_t dot = n;
  bool lower = false;
  for (uint16_t i = start; i < n; ++i) {
    const char c = storePath[i];
    if (c == '.') dot = i;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) lower = c >= 'a';
  }
  if (start == n) return false;
  char ext[4] = "JNL";
  if (n - dot == 4) {
    char own[4] = {storePath[dot + 1], storePath[dot + 2], storePath[dot + 3], '\0'};
    UpperCase(own);
    // The journal must never be the store itself.
    if (EqualStr(own, "JNL")) ext[2] = '$';
  }
  if (lower) {
    for (char& c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const uint32_t total = static_cast<uint32_t>(dot) + 4;
  if (total >= kNameArea || total >= journal.size()) return false;
  std::memcpy(journal.data(), storePath.data(), dot);
  journal[dot] = '.';
  std::memcpy(journal.data() + dot + 1, ext, 3);
  journal[total] = '\0';
  return true;
}

JournalWrite WritePackJournal(NdxFile f, Str journal) {
  if (!journal.empty()) journal[0] = '\0';
  if (!LiveNdx(f)) return JournalWrite::kRefused;
  NdxDescriptor* d = NdxAddress(f);
  if (ListLength(d->index) == 0 || !PackChanges(d)) return JournalWrite::kUnchanged;
  char name[kJournalNameSize];
  if (!JournalName(d->path, name)) {
    Report("Ndx File not packed: its name leaves no room for the name of a journal");
    return JournalWrite::kRefused;
  }
  if (InTheWay(name)) {
    Report("Ndx File not packed: ", name, " is in the way of its journal");
    return JournalWrite::kRefused;
  }
  const Buffer out(kStreamBlock, kSmallestBlock), window(kLargestBlock, kSmallestBlock);
  if (out.size() == 0 || window.size() == 0) {
    ReportKey("Mem");
    return JournalWrite::kRefused;
  }
  const int32_t size = FileSize(d->handle);
  uint16_t handle = 0;
  if (size < 0 || CreateJournal(name, handle) != 0) {
    Report("Ndx File not packed: cannot create its journal ", name);
    return JournalWrite::kRefused;
  }
  JournalOut o(handle, out);
  StoreWindow store(d->handle, size, window);
  char head[kHeaderSize] = {};
  std::memcpy(head, kMagic, sizeof kMagic);
  PutAt(head, 8, size);
  PutAt(head, 12, d->indexOffset);
  PutAt(head, 16, d->recordAreaStart);
  o.Put(head, kHeaderSize);
  bool ok = WritePlan(d, o, store);
  if (o.status() != 0) {
    if (o.status() != platform::kWriteFault) ReportFileStatus(o.status());
    Report("Ndx File not packed: cannot write its journal ", name);
  }
  if (ok) {
    CommitFile(handle);
    ok = CloseFile(handle) == 0;
    handle = 0;
    if (!ok) Report("Ndx File not packed: cannot write its journal ", name);
  }
  if (!ok) {
    if (handle != 0) CloseFile(handle);
    DeleteFile(name);
    return JournalWrite::kRefused;
  }
  Assign(name, journal);
  return JournalWrite::kWritten;
}

void DeleteJournal(ConstStr journal) {
  if (Length(journal) > 0) DeleteFile(journal);
}

JournalRecovery RecoverPack(NdxFile f) {
  if (!LiveNdx(f)) return JournalRecovery::kNone;
  NdxDescriptor* d = NdxAddress(f);
  char name[kJournalNameSize];
  uint16_t handle = 0;
  if (!JournalName(d->path, name) || OpenFile(handle, name) != 0) return JournalRecovery::kNone;
  return Recovery(f, handle, name).Run();
}
