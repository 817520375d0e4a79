// The area in which a name is handed to DOS.
//
// DOS takes a file name as a NUL-terminated text, which the file services copy
// into an 80-character area first, so a name must be shorter than 80
// characters. A longer name is refused whole, never cut: a cut name could
// open or delete a different file.
#pragma once

#include <cstdint>
#include <span>

#include "text/strings.h"

inline constexpr uint16_t kNameArea = 80;
// The DOS code for a name that does not fit (3, path not found).
inline constexpr uint16_t kNameTooLong = 3;

using NameArea = std::span<char, kNameArea>;

// Copies the text of name with a NUL behind it into area. FALSE, and area
// unchanged, when the name has 80 characters or more.
bool ToNameArea(ConstStr name, NameArea area);
