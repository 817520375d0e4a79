/*
 * Turns a record into the bytes its key is ordered by. KeyValue gathers the segments, EncodeKey
 * rewrites them one by one, and KeyPlace chains the two. Lengths are unchecked, so callers must
 * pass enough bytes.
 */
#include "record_manager/engine/key_codec.h"

namespace recmgr {

std::string KeyValue(const KeySpec& key, std::span<const uint8_t> record) {
  // Most keys are one segment: the value is one run of the record.
  if (key.segments.size() == 1) {
    const Segment& seg = key.segments.front();
    // Positions count from 1: position 1 is record.data()[0].
    return std::string(reinterpret_cast<const char*>(record.data()) + seg.position - 1, seg.length);
  }
  std::string value;
  value.reserve(key.Length());
  for (const Segment& seg : key.segments)
    value.append(reinterpret_cast<const char*>(record.data()) + seg.position - 1, seg.length);
  return value;
}

std::string EncodeKey(const KeySpec& key, std::span<const uint8_t> value) {
  std::string out;
  out.reserve(key.Length() + key.segments.size());
  const uint8_t* p = value.data();
  for (const Segment& seg : key.segments) {
    switch (seg.type) {
      case KeyType::kString:
        out.append(reinterpret_cast<const char*>(p), seg.length);
        break;
      case KeyType::kZstring: {
        // Without a NUL the whole segment is taken; bytes after a NUL cannot affect the order.
        uint16_t n = 0;
        while (n < seg.length && p[n] != 0) ++n;
        out.append(reinterpret_cast<const char*>(p), n);
        out.push_back('\0');
        break;
      }
      case KeyType::kInteger:
      case KeyType::kUnsigned:
        // Values are stored low byte first: as two-byte integers, 1 (01 00) becomes 80 01 and -1
        // (FF FF) becomes 7F FF.
        for (uint16_t i = seg.length; i-- > 0;) {
          uint8_t b = p[i];
          // The sign bit flipped puts negative values before positive ones.
          if (seg.type == KeyType::kInteger && i + 1 == seg.length) b ^= 0x80;
          out.push_back(static_cast<char>(b));
        }
        break;
    }
    // A zstring cut at its NUL still occupies its full length in value.
    p += seg.length;
  }
  return out;
}

std::string KeyPlace(const KeySpec& key, std::span<const uint8_t> record) {
  const std::string value = KeyValue(key, record);
  return EncodeKey(key, std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

}  // namespace recmgr
