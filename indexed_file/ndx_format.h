// The NdxFile format and the descriptor of an open file.
//
// An NdxFile holds named records, each a list of field values whose names the
// file's structure (at its head) gives; an index of 28-byte entries at the end
// of the file maps each name to the record's offset, length and slot size.
// Elements are framed by two-byte marks (FDh and a letter), and a data byte
// FDh inside a payload is written as the escape mark. doc/ndx-format.md
// describes every byte.
//
// An NdxFile variable is the Handle of a descriptor block from DosAlloc; the
// nil NdxFile is kNilNdx (offset word FFFFh). The descriptor owns the file
// handle, the structure list, the index list and the current record.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "lists/gen_list.h"
#include "storage/vstorage.h"
#include "text/strings.h"

static_assert(std::endian::native == std::endian::little,
              "the file's numbers are read and written in place");

// The marks, as 2-character texts (no NUL inside the span).
inline constexpr char kMarkByte = '\xFD';
inline constexpr char BeginMark[2] = {'\xFD', 'B'};
inline constexpr char EndMark[2] = {'\xFD', 'E'};
inline constexpr char IndexMark[2] = {'\xFD', 'X'};
inline constexpr char EscapeMark[2] = {'\xFD', 'R'};

// The word after the file's state flag in the structure's first element.
inline constexpr char StructureWord[] = "STRUCTURE";

// Marks a live descriptor.
inline constexpr uint16_t NdxMarker = 0xB416;

inline constexpr uint16_t kRecNameLength = 20;
// A buffer for a record name with its NUL: every RecName buffer of the module.
inline constexpr uint16_t kRecNameBuffer = kRecNameLength + 1;
inline constexpr uint16_t kIndexEntrySize = 28;
inline constexpr uint16_t kPathLength = 76;
// The file's state flag is always here: 4 bytes open the structure list, 4 more
// its first element.
inline constexpr int32_t kStateFlagOffset = 10;
// The mark, the 4-byte offset: an index of no entries.
inline constexpr int32_t kIndexOverhead = 6;

// Every record block opens with these 8 bytes (the mark and kind of its list,
// then of its first element, a text), and its flag follows them.
inline constexpr char kRecordHead[] =
    "\xFD"
    "B\xFF\xFF\xFD"
    "B\xFE\xFF";
inline constexpr uint16_t kRecordFlagOffset = 8;

inline constexpr char kCurrentFlag = 'O';
inline constexpr char kAbandonedFlag = 'G';

// One index entry, exactly as it lies in the file.
struct IndexEntry {
  char recName[kRecNameLength];  // NUL-terminated when shorter than 20
  int32_t offset;                // of the record block
  uint16_t length;               // of the record block; 0: deleted
  uint16_t capacity;             // of the record's slot
};
static_assert(sizeof(IndexEntry) == kIndexEntrySize);
static_assert(offsetof(IndexEntry, offset) == 20 && offsetof(IndexEntry, length) == 24 &&
              offsetof(IndexEntry, capacity) == 26);

// The entry's name as a string (20 characters, or up to its NUL).
inline ConstStr EntryName(const IndexEntry& e) { return ConstStr(e.recName, kRecNameLength); }
inline Str EntryName(IndexEntry& e) { return Str(e.recName, kRecNameLength); }

using NdxFile = Handle;
inline constexpr NdxFile kNilNdx = kNilHandle;

struct NdxDescriptor {
  char path[kPathLength];  // the name under which the file was found
  uint16_t handle;
  uint16_t marker;      // NdxMarker while the descriptor is live
  int32_t indexOffset;  // of the index mark
  bool dirty;           // the index in memory differs from the file's
  char currentName[kRecNameBuffer];
  List index;          // kind -3 elements, one IndexEntry each, in file order
  List currentRecord;  // the current record's field values, or a template
  List structure;      // the field names, without the flag + STRUCTURE element
  Address recordBuffer;
  uint16_t recordBufferSize;
  int32_t recordAreaStart;  // 2 + the structure block's length: records lie behind
};

// The descriptor f names, or nullptr for the nil NdxFile. Does not check the
// marker (CheckNdx and LiveNdx do).
NdxDescriptor* NdxAddress(NdxFile f);
