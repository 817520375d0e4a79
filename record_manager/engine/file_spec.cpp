/*
 * Checks a file layout and converts it to and from the binary form that Create and Stat use.
 * DecodeSpec parses the bytes and ends in ValidateSpec, so a layout it returns with status 0 has
 * passed the same checks as one built by hand. EncodeSpec checks nothing itself and relies on
 * SpecSize for the room it fills. One table of types serves both the name lookups and the validity
 * check. Nothing here keeps state between calls.
 */
#include "record_manager/engine/file_spec.h"

#include "call_path/bytes.h"
#include "call_path/codes.h"

namespace recmgr {

namespace {

// These four are bits of a segment's flags at offset 4; kFileFlagVariable belongs to the file
// part's flags at offset 10, so sharing the value 1 with kFlagDuplicates is no clash.
constexpr uint16_t kFlagDuplicates = 0x0001;
constexpr uint16_t kFlagModifiable = 0x0002;
constexpr uint16_t kFlagSegmentFollows = 0x0010;
constexpr uint16_t kFlagTypePresent = 0x0100;
constexpr uint16_t kFileFlagVariable = 0x0001;

struct TypeName {
  KeyType type;
  const char* name;
};
// A type missing here is refused by ValidateSpec, even if the enum has it.
constexpr TypeName kTypeNames[] = {{KeyType::kString, "string"},
                                   {KeyType::kInteger, "integer"},
                                   {KeyType::kZstring, "zstring"},
                                   {KeyType::kUnsigned, "unsigned"}};

bool KnownType(uint8_t raw) {
  for (const TypeName& t : kTypeNames)
    if (static_cast<uint8_t>(t.type) == raw) return true;
  return false;
}

// Keys count from 0 but segments from 1: Where(0, 0) gives "key 0 segment 1".
std::string Where(size_t key, size_t segment) {
  return "key " + std::to_string(key) + " segment " + std::to_string(segment + 1);
}

}  // namespace

// Sums in 32 bits and stops at 0xFFFF, so segments totalling 70000 bytes give 65535 rather than
// wrapping to 4464.
uint16_t KeySpec::Length() const {
  uint32_t n = 0;
  for (const Segment& s : segments) n += s.length;
  return n > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(n);
}

const char* KeyTypeName(KeyType type) {
  for (const TypeName& t : kTypeNames)
    if (t.type == type) return t.name;
  return "?";
}

// The match is exact, case included; type keeps its old value when the name is unknown.
bool KeyTypeFromName(const std::string& name, KeyType& type) {
  for (const TypeName& t : kTypeNames) {
    if (name == t.name) {
      type = t.type;
      return true;
    }
  }
  return false;
}

// Stops at the first rule broken, and leaves why untouched when the layout is good.
uint16_t ValidateSpec(const FileSpec& spec, std::string& why) {
  if (spec.record_length == 0) {
    why = "the record length must be at least 1";
    return kStatusInvalidRecordLength;
  }
  if (spec.keys.empty() || spec.keys.size() > kMaxKeys) {
    why = "a file has 1 to " + std::to_string(kMaxKeys) + " keys";
    return kStatusInvalidKeyCount;
  }
  size_t segments = 0;
  for (size_t k = 0; k < spec.keys.size(); ++k) {
    const KeySpec& key = spec.keys[k];
    if (key.segments.empty()) {
      why = "key " + std::to_string(k) + " has no segment";
      return kStatusInvalidKeyLength;
    }
    segments += key.segments.size();
    // The limit is on the whole file: keys of 30, 30 and 5 segments fail at the third.
    if (segments > kMaxSegments) {
      why = "a file has at most " + std::to_string(kMaxSegments) + " key segments";
      return kStatusInvalidKeyCount;
    }
    uint32_t total = 0;
    for (size_t s = 0; s < key.segments.size(); ++s) {
      const Segment& seg = key.segments[s];
      // DecodeSpec casts the raw type byte without looking at it, so this is where an unknown one
      // is caught.
      if (!KnownType(static_cast<uint8_t>(seg.type))) {
        why = Where(k, s) + ": unknown type";
        return kStatusInvalidKeyLength;
      }
      if (seg.length == 0) {
        why = Where(k, s) + ": the length must be at least 1";
        return kStatusInvalidKeyLength;
      }
      if (seg.type == KeyType::kInteger && seg.length != 1 && seg.length != 2 && seg.length != 4 &&
          seg.length != 8) {
        why = Where(k, s) + ": an integer is 1, 2, 4 or 8 bytes long";
        return kStatusInvalidKeyLength;
      }
      // Keys lie in the part of the record that every record has.
      if (seg.position == 0 ||
          static_cast<uint32_t>(seg.position) + seg.length - 1 > spec.record_length) {
        // Positions count from 1: in a 12-byte record, position 7 with length 4 covers 7..10 and
        // passes, while position 10 covers 10..13 and fails.
        why = Where(k, s) + ": bytes " + std::to_string(seg.position) + ".." +
              std::to_string(static_cast<uint32_t>(seg.position) + seg.length - 1) +
              " are not inside the record of " + std::to_string(spec.record_length) + " bytes";
        return kStatusInvalidKeyPosition;
      }
      total += seg.length;
    }
    if (total > kMaxKeyLength) {
      why = "key " + std::to_string(k) + " is longer than " + std::to_string(kMaxKeyLength) +
            " bytes";
      return kStatusInvalidKeyLength;
    }
  }
  return kStatusOk;
}

// Two keys of one and two segments take 16 + 16 * 3 = 64 bytes.
uint16_t SpecSize(const FileSpec& spec) {
  size_t segments = 0;
  for (const KeySpec& k : spec.keys) segments += k.segments.size();
  return static_cast<uint16_t>(kSpecHeaderSize + kSpecSegmentSize * segments);
}

void EncodeSpec(const FileSpec& spec, uint32_t records, uint16_t page_size,
                std::span<uint8_t> out) {
  uint8_t* p = out.data();
  // Bytes that no field below writes, such as 12..15 of the file part, must go out as 0.
  for (size_t i = 0; i < SpecSize(spec); ++i) p[i] = 0;
  PutU16(p, spec.record_length);
  PutU16(p + 2, page_size);
  PutU16(p + 4, static_cast<uint16_t>(spec.keys.size()));
  PutU32(p + 6, records);
  PutU16(p + 10, spec.variable ? kFileFlagVariable : 0);
  p += kSpecHeaderSize;
  for (const KeySpec& key : spec.keys) {
    for (size_t s = 0; s < key.segments.size(); ++s) {
      const Segment& seg = key.segments[s];
      uint16_t flags = kFlagTypePresent;
      if (key.duplicates) flags |= kFlagDuplicates;
      if (key.modifiable) flags |= kFlagModifiable;
      // The last segment lacks this bit, which is how a reader finds the key's end: a modifiable
      // key of two segments gets flags 0x0112, then 0x0102.
      if (s + 1 < key.segments.size()) flags |= kFlagSegmentFollows;
      PutU16(p, seg.position);
      PutU16(p + 2, seg.length);
      PutU16(p + 4, flags);
      p[10] = static_cast<uint8_t>(seg.type);
      p += kSpecSegmentSize;
    }
  }
}

// The page size and record count are not read, and bytes after the last segment are ignored. On
// failure spec may be left partly filled.
uint16_t DecodeSpec(std::span<const uint8_t> in, FileSpec& spec) {
  spec = FileSpec{};
  if (in.size() < kSpecHeaderSize) return kStatusDataBufferLength;
  const uint8_t* p = in.data();
  spec.record_length = GetU16(p);
  uint16_t keys = GetU16(p + 4);
  spec.variable = (GetU16(p + 10) & kFileFlagVariable) != 0;
  if (keys == 0 || keys > kMaxKeys) return kStatusInvalidKeyCount;
  size_t offset = kSpecHeaderSize;
  for (uint16_t k = 0; k < keys; ++k) {
    KeySpec key;
    bool follows = true;
    while (follows) {
      // Bounds a single key's chain of segments; ValidateSpec later applies the limit to all keys
      // together.
      if (key.segments.size() >= kMaxSegments) return kStatusInvalidKeyCount;
      if (in.size() < offset + kSpecSegmentSize) return kStatusDataBufferLength;
      const uint8_t* s = in.data() + offset;
      offset += kSpecSegmentSize;
      uint16_t flags = GetU16(s + 4);
      Segment seg;
      seg.position = GetU16(s);
      seg.length = GetU16(s + 2);
      // Without the type-present bit the byte at 10 is ignored and the segment is a string.
      seg.type = (flags & kFlagTypePresent) ? static_cast<KeyType>(s[10]) : KeyType::kString;
      // The first segment sets the key's flags; later ones must repeat them.
      if (key.segments.empty()) {
        key.duplicates = (flags & kFlagDuplicates) != 0;
        key.modifiable = (flags & kFlagModifiable) != 0;
      } else if (key.duplicates != ((flags & kFlagDuplicates) != 0) ||
                 key.modifiable != ((flags & kFlagModifiable) != 0)) {
        // The flags belong to the key; segments that disagree describe no key.
        return kStatusInvalidKeyLength;
      }
      key.segments.push_back(seg);
      follows = (flags & kFlagSegmentFollows) != 0;
    }
    spec.keys.push_back(key);
  }
  // Callers get only the status; the sentence is dropped.
  std::string why;
  return ValidateSpec(spec, why);
}

}  // namespace recmgr
