// Key values and their order-preserving form.
//
// A key value is the key's segments taken from a record one after another (the
// form a caller's key buffer holds). The data file indexes a second form of it,
// made so that comparing two forms byte by byte, shorter first on a common
// prefix, gives the record manager's order of the values: strings as they
// are, a zstring up to its NUL with one 00h after it (so that "ab" sorts before
// "abc" also inside a longer key), integers big-endian with the sign bit
// flipped, unsigned values big-endian.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "record_manager/engine/file_spec.h"

namespace recmgr {

// The value of key in record. The record must hold every segment (ValidateSpec
// keeps keys inside the fixed part of the record).
std::string KeyValue(const KeySpec& key, std::span<const uint8_t> record);

// The order-preserving form of value, which holds key.Length() bytes.
std::string EncodeKey(const KeySpec& key, std::span<const uint8_t> value);

// The place of record in key's path: its value in the order-preserving form.
std::string KeyPlace(const KeySpec& key, std::span<const uint8_t> record);

}  // namespace recmgr
