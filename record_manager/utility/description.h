// The description file of `recmgr create`: a data file's layout as text.
//
// Elements "keyword=value" separated by blanks or line ends, in the classic
// order: record=, variable=, key= (the number of keys), then for each segment
// of each key position= (from 1), length=, duplicates=y|n, modifiable=y|n,
// type=string|zstring|integer|unsigned and segment=y|n (y: another segment
// of the same key follows). Keywords and y/n values are read without regard
// to case. doc/recmgr-files.md shows an example.
#pragma once

#include <string>
#include <string_view>

#include "record_manager/engine/file_spec.h"

namespace recmgr {

// Reads a description. FALSE with error set to a sentence that names the line
// ("line 4: expected \"length=\" but found \"len=6\"") when the text is not a
// valid layout.
bool ParseDescription(std::string_view text, FileSpec& spec, std::string& error);

}  // namespace recmgr
