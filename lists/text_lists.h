// Text lists: lists whose elements are lines of text (kind -2), one per line.
//
// A line's text is its characters up to the first NUL in its storage, or the
// whole storage when there is none (lines loaded from a file have none). The
// message windows size their boxes by the longest line and lay a message out
// to the box width with Reflow, which joins the lines of a paragraph and
// breaks them again after suitable characters.
#pragma once

#include <cstdint>

#include "lists/gen_list.h"
#include "text/strings.h"

// The characters after which Reflow may break a line.
inline constexpr char BreakChars[] = " -,)]?+";

// Characters before the first NUL of text element n (all its bytes when there
// is none); the size for any other kind.
uint16_t TextLength(List l, uint16_t n);

// The largest TextLength over all elements; 0 for an empty list.
uint16_t MaxTextLength(List l);

// The sum of TextLength over elements from..min(to, ListLength); 0 when that
// range is empty. Line ends are not counted.
uint32_t TextTotal(List l, uint16_t from, uint16_t to);

// Index of the first non-blank character of line n; the line's length when
// all are blank; -1 for an empty line.
int16_t FirstNonBlank(List l, uint16_t n);

// Inserts count characters from source into line n before index position
// (clamped to the line's length); the line is stored again with a NUL.
// Not a text: "Not a string", then the element becomes one. A result longer
// than the largest block, or no memory for it: "Lack Memory", ListStatus 6,
// nothing changes.
void InsertText(List l, uint16_t n, const void* source, uint16_t count, uint16_t position);

// Lays out the paragraph that starts at line: joins the continuation lines
// (those starting with exactly indent blanks) and breaks lines longer than
// width after the last BreakChars character before width (or after width + 1
// characters when there is none); new lines start with indent blanks. Stops
// after the first line that needed neither. cursorLine/cursorColumn follow
// the text; linesAdded and charsAdded count the change; offset, when above 0
// on entry, is recomputed as the cursor's character offset. line ends on the
// line after the last one laid out.
void Reflow(List l, uint16_t indent, uint16_t width, uint16_t& line, uint16_t& cursorLine,
            uint16_t& cursorColumn, int16_t& linesAdded, int16_t& charsAdded, uint32_t& offset);
