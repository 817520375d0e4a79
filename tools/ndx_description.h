// Store descriptions: the text from which `ndx create` builds a message store.
//
// A description names the structure's fields, the records of the record area
// in order (with their flags, slot sizes and kind of index entry), bytes that
// belong to no element, and what the index says. doc/ndx-description.md gives
// the grammar. The parser only reads: the bytes come from BuildNdxImage.
#pragma once

#include <string>
#include <string_view>

#include "indexed_file/ndx_image.h"

// Reads text into image. FALSE when the description cannot be read: error
// then holds the line number, a colon, a blank and the reason ("7: record MSG1
// is not closed with end"), and image is unspecified.
bool ParseNdxDescription(std::string_view text, NdxImage& image, std::string& error);
