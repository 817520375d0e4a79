// What the NdxFile fuzz targets do with a store that opened: read everything.
// And their common start: the message list loaded once, the rebuild counted.
//
// The walk asks what the purge and the ndx utility ask of a store: the
// figures, every index entry's name, every record, every field of the
// structure (dotted names for subfields) in buffers of a few sizes, the whole
// record, and every item of a list-valued field as a FileList item. It then
// reads a name that is not in the index, so that the template is made too.
// Lists that GetField delivers belong to the current record: the walk reads
// them and never disposes of them. Header only, for the *_fuzz.cpp files.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "errors/message_file.h"
#include "fuzz/fuzz_support.h"
#include "indexed_file/ndx_format.h"
#include "indexed_file/ndx_open.h"
#include "indexed_file/ndx_records.h"
#include "indexed_file/ndx_repair.h"
#include "lists/gen_list.h"

namespace fuzz {

// Loads a message file that explains no key, once, before the first run: the
// keyed reports then come back as "out of date" reports that name the key,
// without a search for the file at every report. The message list stays
// loaded for the rest of the program, as it does in a real run.
inline void PreloadMessages() {
  const std::filesystem::path home = std::filesystem::current_path();
  std::filesystem::current_path(WorkDir());
  PutFile(kMessageFileName, "Fuzz: no key is explained here\r\nEnd:\r\n");
  ReportKey("Preload");
  std::filesystem::remove(kMessageFileName);
  std::filesystem::current_path(home);
}

constexpr uint16_t kWalkDepth = 4;      // sublists followed below a field
constexpr size_t kWalkFieldLimit = 48;  // field names asked of each record
constexpr uint16_t kWalkRecordLimit = 400;

// The damage handler while a target runs with the rebuild: the rebuild the
// repair module installed, counted, so that a target can tell whether an open
// found damage.
inline int damaged = 0;
inline void (*installedRepair)(NdxFile&) = nullptr;
inline void CountedRepair(NdxFile& f) {
  ++damaged;
  installedRepair(f);
}

// The start of a target that opens stores with the rebuild installed.
inline void StartWithCountedRepair(int* argc, char*** argv) {
  Start(argc, argv, [] { StartNdxRepair(); });
  installedRepair = NdxDamaged;
  NdxDamaged = &CountedRepair;
  PreloadMessages();
}

// Every element of l and of its sublists, to depth levels, as a reader would
// take them (FileList items are 26 bytes, texts up to a NUL).
inline void ReadList(List l, uint16_t depth) {
  if (!IsList(l)) return;
  const uint16_t n = ListLength(l);
  for (uint32_t i = 1; i <= n; ++i) {
    char item[26];
    int16_t kind = 0;
    GetElmt(l, static_cast<uint16_t>(i), item, sizeof item, kind);
    if (kind == kSubListKind && depth > 0) {
      List child = kNilList;
      GetChildList(l, static_cast<uint16_t>(i), child);
      ReadList(child, static_cast<uint16_t>(depth - 1));
    }
  }
}

// The names a caller may ask for: each field name of the structure, and for a
// field with subfields its dotted names, to depth levels.
inline void FieldNames(List structure, const std::string& prefix, uint16_t depth,
                       std::vector<std::string>& out) {
  if (!IsList(structure)) return;
  const uint16_t n = ListLength(structure);
  std::string last;
  for (uint32_t i = 1; i <= n && out.size() < kWalkFieldLimit; ++i) {
    Address address = nullptr;
    uint16_t size = 0;
    int16_t kind = 0;
    Get(structure, static_cast<uint16_t>(i), address, size, kind);
    if (kind == kSubListKind) {
      if (!last.empty() && depth > 0) {
        List child = kNilList;
        GetChildList(structure, static_cast<uint16_t>(i), child);
        FieldNames(child, last + ".", static_cast<uint16_t>(depth - 1), out);
      }
      continue;
    }
    const char* text = static_cast<const char*>(address);
    last = prefix + std::string(text, strnlen(text, size));
    out.push_back(last);
  }
}

// One field of one record into a buffer of capacity bytes.
inline void ReadField(NdxFile& f, ConstStr name, const std::string& field, uint16_t capacity) {
  std::vector<char> value(capacity);
  int16_t kind = 0;
  const bool ok = GetField(f, name, ConstStr(field.data(), field.size()), kind, value.data(),
                           static_cast<uint16_t>(value.size()));
  if (ok && kind == kSubListKind && capacity >= sizeof(List)) {
    List l = kNilList;
    std::memcpy(&l, value.data(), sizeof l);
    ReadList(l, kWalkDepth);
  }
}

// Reads every record and field of the open store f.
inline void ReadEverything(NdxFile& f) {
  if (!LiveNdx(f)) return;
  int32_t size = 0, waste = 0;
  uint16_t percent = 0, live = 0, deleted = 0;
  NdxInfo(f, size, waste, percent, live, deleted);
  NdxDescriptor* d = NdxAddress(f);
  std::vector<std::string> fields;
  FieldNames(d->structure, "", kWalkDepth, fields);
  fields.push_back("RECORD");
  fields.push_back("FileList");
  fields.push_back("NOSUCHFIELD.X");
  const uint16_t n = IsList(d->index) ? ListLength(d->index) : 0;
  for (uint32_t i = 1; i <= n && i <= kWalkRecordLimit; ++i) {
    char name[kRecNameBuffer];
    if (!GetRecName(f, static_cast<uint16_t>(i), name)) continue;
    ReadRecord(f, name);
    for (const std::string& field : fields) {
      ReadField(f, name, field, 4);
      ReadField(f, name, field, 300);
    }
  }
  char missing[] = "  NO SUCH  RECORD ";
  ReadRecord(f, missing);
  ReadField(f, missing, "RECORD", 4);
  NdxInfo(f, size, waste, percent, live, deleted);
}

}  // namespace fuzz
