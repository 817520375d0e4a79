// The layout of a data file: its record length and its keys.
//
// A data file holds records of a fixed length (or, for a variable-length file,
// at least that length) and one or more keys. A key is one or more segments,
// each a run of bytes of the record with a type that says how its values are
// ordered. The same description reaches the record manager in three forms: the
// binary form of the Create and Stat calls, the description file of
// `recmgr create`, and the tables inside the file itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace recmgr {

enum class KeyType : uint8_t {
  kString = 0,     // bytes compared as unsigned values, left to right
  kInteger = 1,    // signed little-endian binary of 1, 2, 4 or 8 bytes
  kZstring = 11,   // text ended by its first NUL; the bytes after it do not count
  kUnsigned = 14,  // unsigned little-endian binary
};

struct Segment {
  uint16_t position = 0;  // of the segment's first byte in the record, from 1
  uint16_t length = 0;
  KeyType type = KeyType::kString;
};

struct KeySpec {
  bool duplicates = false;  // records may share a value; they keep insertion order
  bool modifiable = false;  // Update may change the value
  std::vector<Segment> segments;

  // Bytes of a key value: the segments' lengths together.
  uint16_t Length() const;
};

struct FileSpec {
  uint16_t record_length = 0;
  bool variable = false;  // records may be longer than record_length
  std::vector<KeySpec> keys;
};

constexpr uint16_t kMaxKeys = 24;
constexpr uint16_t kMaxSegments = 64;
constexpr uint16_t kMaxKeyLength = 255;

// The text of a type as the description file writes it ("string", ...), and
// back; FALSE for a name that is not a type.
const char* KeyTypeName(KeyType type);
bool KeyTypeFromName(const std::string& name, KeyType& type);

// Checks a layout. Returns 0, or the status a Create call answers for it (26
// number of keys, 27 key position, 28 record length, 29 key length or type)
// with why set to a sentence naming the key and segment.
uint16_t ValidateSpec(const FileSpec& spec, std::string& why);

// The binary form of Create and Stat: a 16-byte file part (record length,
// page size, number of keys, number of records, flags with bit 0 for variable
// length) and 16 bytes per segment (position, length, flags 1 duplicates,
// 2 modifiable, 10h another segment follows, 100h type present; the type byte
// at 10). doc/recmgr-protocol.md gives every byte.
constexpr uint16_t kSpecHeaderSize = 16;
constexpr uint16_t kSpecSegmentSize = 16;
uint16_t SpecSize(const FileSpec& spec);
// Writes the binary form into out (which must hold SpecSize bytes).
void EncodeSpec(const FileSpec& spec, uint32_t records, uint16_t page_size, std::span<uint8_t> out);
// Reads the binary form. Returns 0, 22 when in is shorter than the layout it
// announces, or the status of ValidateSpec.
uint16_t DecodeSpec(std::span<const uint8_t> in, FileSpec& spec);

}  // namespace recmgr
