// Building the bytes of an NdxFile from a description held in memory.
//
// The store's programs never create records; the records come from the rest of
// the mail system. This builder is for the tools and the tests that need a
// store: the ndx utility's create command, fixtures built for a test, data for
// the benchmarks. It writes the format exactly (marks, escaping, the index in
// descending name order) and can also write what a damaged file holds: bytes
// outside any element, slots with free space, deleted entries, records without
// an entry, a missing index or a wrong index offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One value: an element, or bytes written as they are (no framing, no escaping).
struct NdxValue {
  enum class Form { kElement, kVerbatim };
  Form form = Form::kElement;
  int16_t kind = -2;  // the element's kind; -1 a list, -2 a text
  std::string bytes;  // a text's characters (the NUL is added), a raw payload, verbatim bytes
  std::vector<NdxValue> items;  // a list's elements

  static NdxValue Text(std::string text);
  static NdxValue ListOf(std::vector<NdxValue> items);
  static NdxValue Bytes(int16_t kind, std::string payload);
  static NdxValue Verbatim(std::string bytes);
  // A FileList item: 13 zero bytes, then the file name NUL-padded to 13 bytes.
  static NdxValue Attachment(const std::string& fileName, int16_t kind = 0);
};

// Which index entry a record gets.
enum class NdxEntryForm {
  kNamed,    // its name, offset, length and slot capacity
  kDeleted,  // an empty name and length 0 over the slot
  kNone,     // no entry at all
};

struct NdxRecordImage {
  std::string name;
  char flag = 'O';
  std::vector<NdxValue> fields;
  uint32_t capacity = 0;  // the slot's size; below the record's length: the length
  char fill = 0;          // the free bytes of the slot
  NdxEntryForm entry = NdxEntryForm::kNamed;
  std::optional<std::string> entryName;  // the entry's name when it is not the record's
};

// A piece of the record area: a record in its slot, or bytes as they are.
struct NdxAreaPart {
  bool isRecord = true;
  NdxRecordImage record;
  std::string bytes;
};

struct NdxImage {
  char fileFlag = 'O';
  std::vector<NdxValue> structure;  // field names (texts), each optionally followed by a list
  std::optional<uint16_t> structureLength;  // the length word, when it must lie
  std::vector<NdxAreaPart> area;
  bool writeIndex = true;              // false: the file ends with the record area
  std::optional<int32_t> indexOffset;  // the last 4 bytes, when they must lie
  uint32_t extraIndexBytes = 0;        // zero bytes between the entries and the offset
};

// An index entry as the builder wrote it.
struct NdxImageEntry {
  std::string name;
  int32_t offset = 0;
  uint16_t length = 0;
  uint16_t capacity = 0;
};

// The bytes of one element (or the verbatim bytes) with every payload FDh
// written as the escape mark.
std::string EncodeNdxValue(const NdxValue& value);

// The bytes of a record block: the list of the text flag + name and the fields.
std::string EncodeRecordBlock(const NdxRecordImage& record);
// The bytes of the structure block: the list of flag + STRUCTURE and the fields.
std::string EncodeStructureBlock(char fileFlag, const std::vector<NdxValue>& structure);

// The name an index entry holds for name: at most 20 bytes, up to a NUL.
std::string StoredEntryName(const std::string& name);

// The bytes of the whole file, and the entries in index order. FALSE with a
// reason in error when the image cannot be written: a record or slot larger
// than 65535 bytes, a structure block larger than 65535 bytes, two entries of
// one name.
bool BuildNdxImage(const NdxImage& image, std::string& bytes, std::string& error,
                   std::vector<NdxImageEntry>* entries = nullptr);

// The 28 bytes of an entry (the name cut at 20 bytes).
std::string EncodeIndexEntry(const NdxImageEntry& entry);
