#include "indexed_file/ndx_open.h"

#include <cstring>

#include "dos/file_handles.h"
#include "errors/message_file.h"
#include "errors/report_error.h"
#include "indexed_file/ndx_journal_format.h"
#include "indexed_file/ndx_journal_recovery.h"
#include "indexed_file/ndx_records.h"
#include "lists/gen_list.h"
#include "lists/list_conversions.h"
#include "platform/share_locks.h"
#include "storage/vstorage.h"

namespace {

bool started = false;
bool lockedOut = false;

// The access bits of an access byte: 0 read, 1 write, 2 both.
constexpr uint8_t kAccessBits = 7;

// The plain damage report: the repair module puts the rebuild in its place.
void ReportDamage(NdxFile& f) { ReportKey("NdxDam"); }

// The largest index chunk read at once: 65535 rounded down to whole entries.
constexpr uint32_t kLargestChunk = 65535 - 65535 % kIndexEntrySize;

int16_t Compare(ConstStr name, const IndexEntry& e) { return NdxCompare(name, EntryName(e)); }

bool Found(const IndexEntry& e, Str name, int32_t& offset, uint16_t& length, uint16_t& third) {
  Assign(EntryName(e), name);
  offset = e.offset;
  length = e.length;
  third = e.capacity;
  return true;
}

// A reader does not finish a pack; it says that one waits.
bool PackWaits(const NdxDescriptor* d) {
  char journal[kJournalNameSize];
  if (FindPackJournal(d->handle, d->path, journal) != PackJournal::kWaiting) return false;
  char message[160];
  Assign("Ndx File not opened: a pack of it was cut short; its journal ", message);
  Append(message, journal);
  Append(message, " finishes it when it is next opened for writing");
  ReportError(ConstStr(message));
  return true;
}

}  // namespace

void (*NdxDamaged)(NdxFile& f) = ReportDamage;
int16_t (*NdxCompare)(ConstStr a, ConstStr b) = CompareStr;

void ReleaseNdx(NdxFile& f) {
  Address p = NdxAddress(f);
  static_cast<NdxDescriptor*>(p)->marker = 0;
  DosDealloc(p, sizeof(NdxDescriptor));
  f = kNilNdx;
}

bool LiveNdx(NdxFile f) {
  NdxDescriptor* d = NdxAddress(f);
  return d != nullptr && d->marker == NdxMarker;
}

bool CheckNdx(NdxFile f) {
  if (LiveNdx(f)) return true;
  ReportKey("BadNdx");
  return false;
}

bool NdxLockedOut() { return lockedOut; }

bool OpenNdx(NdxFile& f, ConstStr path, NdxAccess access) {
  f = kNilNdx;
  lockedOut = false;
  // A longer name would be cut to the descriptor's 76 characters and could
  // open another file.
  if (Length(path) > kPathLength) return false;
  if (!DosAvail(sizeof(NdxDescriptor))) {
    ReportKey("Mem");
    return false;
  }
  Address p = nullptr;
  DosAlloc(p, sizeof(NdxDescriptor));
  auto* d = static_cast<NdxDescriptor*>(p);
  std::memset(d->path, 0, sizeof d->path);
  d->handle = 0;
  d->marker = NdxMarker;
  d->indexOffset = 0;
  d->dirty = false;
  std::memset(d->currentName, 0, sizeof d->currentName);
  NilList(d->index);
  NilList(d->currentRecord);
  NilList(d->structure);
  d->recordBuffer = NilAddress();
  d->recordBufferSize = 0;
  d->recordAreaStart = 0;
  f = AddressHandle(p);

  Assign(path, d->path);
  // A store opened for writing is this program's alone while it is open; one
  // opened for reading is shared with other readers only. A caller that set a
  // share mode of its own keeps it.
  const uint8_t mode = OpenMode;
  if ((mode & platform::kShareMask) == 0) {
    OpenMode = static_cast<uint8_t>(
        mode | ((mode & kAccessBits) == 0 ? platform::kDenyWrite : platform::kDenyAll));
  }
  const uint16_t opened = FindAndOpen(d->handle, d->path, "path");
  OpenMode = mode;
  lockedOut = opened == platform::kSharingViolation;
  if (opened != 0) {
    ReleaseNdx(f);
    return false;
  }
  // A pack cut short is finished before anything of the store is read; when
  // it cannot be now (reported), the store is not opened half-packed.
  if (access == NdxAccess::kUpdate ? RecoverPack(d) == JournalRecovery::kFailed : PackWaits(d)) {
    CloseFile(d->handle);
    ReleaseNdx(f);
    return false;
  }
  bool rebuilt = false;
  if (!ReadStructure(f, rebuilt)) {
    CloseFile(d->handle);
    ReleaseNdx(f);
    return false;
  }
  if (!rebuilt) LoadIndex(f);
  d->recordBuffer = NilAddress();
  NewList(d->currentRecord);
  MakeTemplate(d->structure, d->currentRecord);
  return true;
}

bool ReadStructure(NdxFile f, bool& rebuilt) {
  rebuilt = false;
  if (!LiveNdx(f)) return false;
  NdxDescriptor* d = NdxAddress(f);
  uint16_t length = 0;
  SeekFile(d->handle, 0, 0);
  if (ReadBytes(d->handle, &length, 2) != 0) return false;
  // Fewer bytes cannot hold the block's own marks, which are cleared below.
  if (length < 6) return false;
  SeekFile(d->handle, 0, 2);
  Handle h = kNilHandle;
  if (!Avail(length) || !Alloc(h, length)) {
    ReportKey("Mem");
    return false;
  }
  auto* block = static_cast<char*>(Lock(h));
  uint16_t status = ReadBytes(d->handle, block, length);
  if (status != 0 && status != 19) {
    Unlock(h);
    Dealloc(h, length);
    return false;
  }
  // The state flag is the first element's first byte, at file offset 10, where
  // the index writer sets it: a block whose first element does not start right
  // there would have its flag read in one place and written in another, and
  // every open would rebuild it again over a byte of the structure.
  const unsigned char* head = reinterpret_cast<const unsigned char*>(block);
  if (head[4] != 0xFD || head[5] != 'B' || head[6] != 0xFE || head[7] != 0xFF) {
    Unlock(h);
    Dealloc(h, length);
    return false;
  }
  // The block's own opening mark and kind, and its closing mark.
  std::memset(block, 0, 4);
  std::memset(block + length - 2, 0, 2);
  Unlock(h);
  NewList(d->structure);
  if (!IsList(d->structure)) {  // "Lack Memory": the block was not taken
    Dealloc(h, length);
    return false;
  }
  HandleToList(h, length, BeginMark, EndMark, 0, 0, d->structure);
  if (ListLength(d->structure) == 0) {
    DisposeList(d->structure);
    return false;
  }
  char s[81];
  int16_t kind = 0;
  GetElmt(d->structure, 1, s, kind);
  char flag = s[0];
  StrDelete(s, 0, 1);
  if (!EqualStr(s, StructureWord)) {
    DisposeList(d->structure);
    return false;
  }
  d->recordAreaStart = 2 + static_cast<int32_t>(length);
  if (flag == kAbandonedFlag) {
    NdxDamaged(f);
    rebuilt = true;
  }
  Delete(d->structure, 1, 1);
  Unescape(d->structure);
  return true;
}

void LoadIndex(NdxFile f) {
  if (!LiveNdx(f)) return;
  NdxDescriptor* d = NdxAddress(f);
  int32_t p = 0;
  SeekFile(d->handle, 2, -4);
  if (ReadBytes(d->handle, &p, 4) != 0) {
    ReportKey("FRead");
    return;
  }
  int32_t size = FileSize(d->handle);
  if (p < 0 || p > size) {
    NdxDamaged(f);
    return;
  }
  SeekFile(d->handle, 0, p);
  d->indexOffset = p;
  int32_t n = size - p - kIndexOverhead;
  if (n == 0) {
    NewList(d->index);
    return;
  }
  char mark[2];
  if (ReadBytes(d->handle, mark, 2) != 0 || std::memcmp(mark, IndexMark, 2) != 0 ||
      n % kIndexEntrySize != 0) {
    NdxDamaged(f);
    return;
  }
  NewList(d->index);
  while (n > 0) {
    uint32_t c = std::min<uint32_t>(MaxAvail(), kLargestChunk);
    c -= c % kIndexEntrySize;
    if (c < kIndexEntrySize) {
      ReportKey("Mem");
      return;
    }
    if (static_cast<uint32_t>(n) > c) {
      n -= static_cast<int32_t>(c);
    } else {
      c = static_cast<uint32_t>(n);
      n = 0;
    }
    Handle h = kNilHandle;
    if (!Alloc(h, static_cast<uint16_t>(c))) {
      ReportKey("Mem");
      return;
    }
    if (ReadBytes(d->handle, Lock(h), static_cast<uint16_t>(c)) != 0) {
      Unlock(h);
      Dealloc(h, static_cast<uint16_t>(c));
      NdxDamaged(f);
      return;
    }
    Unlock(h);
    List part = kNilList;
    NewList(part);
    if (!IsList(part)) {  // "Lack Memory": the block was not taken
      Dealloc(h, static_cast<uint16_t>(c));
      return;
    }
    // The entries stay where they were read, in the block, with one node
    // block beside them; only when that cannot be had (the block is then not
    // taken) is each entry copied into a node of its own.
    BlockToList(h, static_cast<uint16_t>(c), "", "", kIndexEntrySize, kIndexEntryKind, part);
    if (ListLength(part) == 0) {
      HandleToList(h, static_cast<uint16_t>(c), "", "", kIndexEntrySize, kIndexEntryKind, part);
    }
    if (static_cast<uint32_t>(ListLength(part)) + ListLength(d->index) > MaxBlock) {
      ReportKey("RecLim");
    }
    Join(part, d->index, static_cast<uint16_t>(ListLength(d->index) + 1));
  }
}

bool GetRecName(NdxFile f, uint16_t i, Str name) {
  if (!CheckNdx(f)) return false;
  NdxDescriptor* d = NdxAddress(f);
  if (i > ListLength(d->index)) return false;
  IndexEntry e{};
  int16_t kind = 0;
  GetElmt(d->index, i, &e, sizeof e, kind);
  Assign(EntryName(e), name);
  return Length(name) > 0;
}

bool FindRecord(NdxFile f, Str name, int32_t& offset, uint16_t& length, uint16_t& third) {
  third = 0;
  if (!LiveNdx(f)) return false;
  const List index = NdxAddress(f)->index;
  const uint16_t n = ListLength(index);
  IndexEntry e{};
  int16_t kind = 0;
  int16_t r = 0;

  // The entries at and beside the cursor first: a walk in order and an
  // insertion in order end here.
  const uint16_t c = CurrentPos(index);
  if (c != 0 && c <= n) {
    GetElmt(index, c, &e, sizeof e, kind);
    r = Compare(name, e);
    if (r == 0) return Found(e, name, offset, length, third);
    if (r > 0) {
      if (c == 1) {
        third = 1;
        return false;
      }
      NextElmt(index, -1, &e, sizeof e, kind);
      r = Compare(name, e);
      if (r == 0) return Found(e, name, offset, length, third);
      if (r < 0) {
        third = c;
        return false;
      }
    } else {
      if (c == n) {
        third = static_cast<uint16_t>(c + 1);
        return false;
      }
      NextElmt(index, 1, &e, sizeof e, kind);
      r = Compare(name, e);
      if (r == 0) return Found(e, name, offset, length, third);
      if (r > 0) {
        third = static_cast<uint16_t>(c + 1);
        return false;
      }
    }
  }

  // A binary search by moves relative to the cursor.
  offset = 0;
  length = 0;
  uint32_t lo = 0, cur = 1, hi = static_cast<uint32_t>(n) + 1;
  if (hi == 1) {
    third = 1;
    return false;
  }
  GetElmt(index, 1, &e, sizeof e, kind);
  for (;;) {
    r = Compare(name, e);
    if (r == 0) return Found(e, name, offset, length, third);
    if (r < 0) {
      uint32_t step = (hi - cur) / 2;
      lo = cur;
      cur += step;
      if (step == 0) {
        third = static_cast<uint16_t>(cur + 1);
        return false;
      }
      NextElmt(index, static_cast<int16_t>(step), &e, sizeof e, kind);
    } else {
      uint32_t step = (cur - lo) / 2;
      hi = cur;
      cur -= step;
      if (step == 0) {
        third = static_cast<uint16_t>(cur);
        return false;
      }
      NextElmt(index, static_cast<int16_t>(-static_cast<int32_t>(step)), &e, sizeof e, kind);
    }
  }
}

void NdxInfo(NdxFile& f, int32_t& size, int32_t& waste, uint16_t& percent, uint16_t& live,
             uint16_t& deleted) {
  size = waste = 0;
  percent = live = deleted = 0;
  if (!LiveNdx(f)) return;
  NdxDescriptor* d = NdxAddress(f);
  const uint16_t total = ListLength(d->index);
  IndexEntry e{};
  int16_t kind = 0;
  // 64-bit sums: half of a 100 MB store is already more waste than 32 bits
  // hold once multiplied by 100.
  int64_t wasted = 0;
  for (uint32_t i = 1; i <= total; ++i) {
    if (i == 1) {
      GetElmt(d->index, 1, &e, sizeof e, kind);
    } else {
      NextElmt(d->index, 1, &e, sizeof e, kind);
    }
    if (e.length < e.capacity) {
      wasted += e.capacity - e.length;
      if (e.length == 0) ++deleted;
    }
  }
  live = static_cast<uint16_t>(total - deleted);
  int64_t full = d->indexOffset + int64_t{kIndexEntrySize} * total + kIndexOverhead;
  wasted += int64_t{kIndexEntrySize} * deleted;
  size = static_cast<int32_t>(full);
  waste = static_cast<int32_t>(wasted);
  percent = static_cast<uint16_t>(100 - wasted * 100 / full);
}

void StartNdxFile() {
  if (started) return;
  started = true;
  StartVStorage();
  StartStrings();
  StartGenList();
  StartFileHandles();
  StartMessageFile();
  NdxDamaged = ReportDamage;
  NdxCompare = CompareStr;
}
