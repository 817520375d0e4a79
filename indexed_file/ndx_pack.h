// Writing the index, packing the record area and closing an NdxFile.
//
// WriteIndex is the one place that writes an index: the index mark, the
// entries, the index offset, the new end of the file and the file's state flag
// "O". PackNdx closes the gaps that deleted and shrunken records leave: every
// live record moves down to the end of the record before it (the index sorted
// by offset, walked front to back), deleted entries are dropped, and the index
// (sorted by name again) is written right behind the last record. CloseNdx
// writes the index when it changed and releases the descriptor.
#pragma once

#include <cstdint>

#include "indexed_file/ndx_format.h"

// Writes the descriptor's index at its IndexOffset and ends the file behind
// it; the file's state flag becomes "O" and dirty FALSE.
void WriteIndex(NdxFile f);

// Packs the store: afterwards the records lie back to back from the lowest
// record offset on (never below the end of the structure block), each entry's
// capacity equals its length, the index follows the last record and is in
// descending name order. An empty index does nothing. When no buffer can be
// had for moving a record ("Mem"), the records from that one on stay where
// they are and the index still describes the file.
void PackNdx(NdxFile& f);

// Writes the index if it changed, releases the lists and the descriptor, and
// closes the file; f is nil afterwards.
void CloseNdx(NdxFile& f);

// Copies count bytes of the open file from offset from to offset to, where
// to < from, front first, through one buffer as large as count when memory
// allows and otherwise the largest block to be had. FALSE, with "Mem"
// reported and the file untouched, when not even that can be had. Read and
// write failures are reported and the copy goes on.
bool MoveBytes(uint16_t handle, int32_t from, int32_t to, uint16_t count);

// The orders of SortList for index entries: by offset, ascending; by name,
// descending (the greater name first).
int16_t EntryOffsetOrder(const void* a, uint16_t sizeA, const void* b, uint16_t sizeB);
int16_t EntryNameOrder(const void* a, uint16_t sizeA, const void* b, uint16_t sizeB);
