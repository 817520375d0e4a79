#include "indexed_file/ndx_records.h"

#include <algorithm>
#include <cstring>

#include "dos/file_handles.h"
#include "errors/message_file.h"
#include "indexed_file/ndx_open.h"
#include "lists/list_conversions.h"
#include "storage/vstorage.h"

namespace {

// Names and field names are worked on in a copy of this size; a longer one
// cannot match anything a store holds.
constexpr uint16_t kWorkText = 256;

// The smallest record block: its own opening mark and kind, and closing mark.
constexpr uint16_t kSmallestBlock = 6;

const char kEmptyText[2] = {'\0', '\0'};

Str CurrentName(NdxDescriptor* d) { return Str(d->currentName, kRecNameLength); }

void InsertEmptyText(List out) {
  InsertBytes(kEmptyText, sizeof kEmptyText, kTextKind, out, ListLength(out) + 1);
}

}  // namespace

bool ReadRecord(NdxFile& f, ConstStr name) {
  if (!CheckNdx(f)) return false;
  NdxDescriptor* d = NdxAddress(f);
  char wanted[kWorkText];
  Assign(name, wanted);
  Compress(wanted);
  if (EqualStr(wanted, CurrentName(d))) return true;
  if (Length(wanted) == 0) return false;
  if (IsList(d->currentRecord)) DisposeList(d->currentRecord);
  Assign("", CurrentName(d));

  int32_t offset = 0;
  uint16_t length = 0, capacity = 0;
  char found[kRecNameBuffer];
  Assign(wanted, found);
  if (!FindRecord(f, found, offset, length, capacity)) {
    NewList(d->currentRecord);
    MakeTemplate(d->structure, d->currentRecord);
    Assign(wanted, CurrentName(d));
    return false;
  }
  if (static_cast<uint32_t>(length) + 1000 > 65535 || !DosAvail(length + 1000u)) {
    ReportKey("Mem");
    return false;
  }
  // An entry shorter than a block's own marks cannot be read as a record.
  if (length < kSmallestBlock) return false;
  Address buffer = nullptr;
  DosAlloc(buffer, length);
  d->recordBuffer = buffer;
  d->recordBufferSize = length;
  SeekFile(d->handle, 0, offset);
  if (ReadBytes(d->handle, buffer, length) != 0) {
    DosDealloc(d->recordBuffer, length);
    d->recordBufferSize = 0;
    return false;
  }
  auto* bytes = static_cast<char*>(buffer);
  std::memset(bytes, 0, 4);
  std::memset(bytes + length - 2, 0, 2);
  Assign(wanted, CurrentName(d));
  NewList(d->currentRecord);
  uint8_t status = 3;  // no list to take the buffer
  bool taken = false;
  if (IsList(d->currentRecord)) {
    BlockToList(AddressHandle(buffer), length, BeginMark, EndMark, 0, 0, d->currentRecord);
    status = ListStatus;
    // Status 6 with no element: the list refused the buffer (no memory for
    // its nodes, or more elements than one node block holds).
    taken = !(status == 6 && ListLength(d->currentRecord) == 0);
  }
  if (!taken) {
    // The buffer is still ours; there is no current record.
    DosDealloc(d->recordBuffer, length);
    d->recordBuffer = NilAddress();
    d->recordBufferSize = 0;
    Assign("", CurrentName(d));
    return false;
  }
  if (status != 0) return false;
  if (ListLength(d->currentRecord) == 0) {
    MakeTemplate(d->structure, d->currentRecord);
    return true;
  }
  Unescape(d->currentRecord);

  Address head = nullptr;
  uint16_t size = 0;
  int16_t kind = 0;
  Get(d->currentRecord, 1, head, size, kind);
  char t[kRecNameBuffer + 1] = {};
  const auto* h = static_cast<const char*>(head);
  const uint16_t chars = static_cast<uint16_t>(std::find(h, h + size, '\0') - h);
  std::memcpy(t, h, std::min<uint16_t>(chars, sizeof t - 1));
  Delete(d->currentRecord, 1, 1);
  if (chars > kRecNameLength) {
    ReportKey("RecDam");
    return false;
  }
  const char flag = t[0];
  StrDelete(t, 0, 1);
  return EqualStr(t, wanted) && flag != kAbandonedFlag;
}

bool GetField(NdxFile& f, ConstStr recName, ConstStr fieldName, int16_t& kind, void* value,
              uint16_t capacity) {
  char name[kWorkText];
  Assign(recName, name);
  Compress(name);
  if (Length(name) == 0) return false;
  int32_t offset = 0;
  uint16_t length = 0, third = 0;
  char found[kRecNameBuffer];
  Assign(name, found);
  if (!FindRecord(f, found, offset, length, third)) return false;
  if (!ReadRecord(f, name)) return false;
  NdxDescriptor* d = NdxAddress(f);
  List list = d->currentRecord;
  uint16_t position = 0;
  if (!FindField(d->structure, fieldName, list, position)) return false;

  const void* source = nullptr;
  uint16_t size = 0;
  if (position == 0) {
    kind = kSubListKind;
    size = 4;
    source = ListAddress(d->currentRecord);
  } else {
    // A record written before the field was added to the structure does not
    // hold it: that is no value, not the record's last field.
    if (position > ListLength(list)) return false;
    Address a = nullptr;
    Get(list, position, a, size, kind);
    source = a;
  }
  std::memcpy(value, source, std::min(size, capacity));
  if (kind == kTextKind) return size <= capacity + 1;
  return size <= capacity;
}

bool FindField(List structure, ConstStr fieldName, List& list, uint16_t& position) {
  char name[kWorkText];
  Assign(fieldName, name);
  UpperCase(name);
  if (EqualStr(name, "RECORD")) {
    position = 0;
    return true;
  }
  char rest[kWorkText] = "";
  const uint16_t dot = Pos(".", name);
  if (dot < Length(name)) {
    if (dot == Length(name) - 1) {
      SetLength(name, dot);
    } else {
      Extract(name, static_cast<uint16_t>(dot + 1), kWorkText, rest);
      SetLength(name, dot);
    }
  }
  const uint16_t n = Length(name);
  const uint16_t count = ListLength(structure);
  uint16_t match = 0;
  for (uint32_t i = 1; i <= count && match == 0; ++i) {
    Address a = nullptr;
    uint16_t size = 0;
    int16_t kind = 0;
    Get(structure, i, a, size, kind);
    if (kind == kSubListKind) continue;
    ++position;
    if (size == n + 1 && std::memcmp(a, name, n) == 0) match = i;
  }
  if (match == 0) return false;
  if (Length(rest) == 0) return true;
  if (match == count || ElementKind(structure, match + 1) != kSubListKind) return false;
  List substructure = kNilList;
  GetChildList(structure, match + 1, substructure);
  // The record must hold the field as a list too.
  if (position > ListLength(list) || ElementKind(list, position) != kSubListKind) return false;
  GetChildList(list, position, list);
  position = 0;
  return FindField(substructure, rest, list, position);
}

void MakeTemplate(List& structure, List& out) {
  int16_t previous = kSubListKind;  // as if a list came before the first name
  const uint16_t count = ListLength(structure);
  for (uint32_t i = 1; i <= count; ++i) {
    const int16_t k = ElementKind(structure, i);
    if (k == kSubListKind) {
      if (previous == kSubListKind) ReportKey("BadStruc");
      List sub = kNilList;
      NewList(sub);
      const uint16_t before = ListLength(out);
      InsertBytes(&sub, sizeof sub, kSubListKind, out, before + 1);
      if (IsList(out) && ListLength(out) > before) {
        List child = kNilList;
        GetChildList(structure, i, child);
        MakeTemplate(child, sub);
      } else {
        DisposeList(sub);  // out did not take it (no memory, or no list): nobody owns it
      }
    } else if (previous != kSubListKind) {
      InsertEmptyText(out);
    }
    previous = k;
  }
  if (previous != kSubListKind) InsertEmptyText(out);
}

void Unescape(List& list) {
  const uint16_t count = ListLength(list);
  for (uint32_t i = 1; i <= count; ++i) {
    Address a = nullptr;
    uint16_t size = 0;
    int16_t kind = 0;
    Get(list, i, a, size, kind);
    if (kind == kSubListKind) {
      List child = kNilList;
      GetChildList(list, i, child);
      Unescape(child);
      continue;
    }
    auto* b = static_cast<char*>(a);
    uint16_t n = size;
    // Marks are rare in a payload: each is found by memchr, at the speed of a
    // scan, rather than by a look at every byte of the record.
    for (uint16_t j = 0; j + 1 < n; ++j) {
      const void* mark = std::memchr(b + j, static_cast<unsigned char>(kMarkByte), n - 1u - j);
      if (mark == nullptr) break;
      j = static_cast<uint16_t>(static_cast<const char*>(mark) - b);
      std::memmove(b + j + 1, b + j + 2, n - j - 2);
      --n;
    }
    if (n != size) ReplaceBytes(a, n, kind, list, i);
  }
}
