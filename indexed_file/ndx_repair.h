// Repairing a damaged NdxFile: the index rebuilt from a scan of the records.
//
// When the repair module starts it puts its handler into NdxDamaged, so that
// every store found damaged while opening (state flag "G", an index that
// cannot be right) is repaired then: the user is told, the record area is read
// once from the end of the structure block to the index mark, a new index is
// made from the record heads found and written. Every anomaly of the element
// encoding is reported; at a corrupted record the user chooses between cutting
// the file there and skipping the damaged bytes up to the next record head.
// Records of the same name are made unique with two characters of the clock.
#pragma once

#include "indexed_file/ndx_format.h"
#include "text/strings.h"

// Replaces the descriptor's index by one rebuilt from the file and writes it;
// TRUE when the new index was written. When neither a record nor an index
// mark is found ("NotNdx"), or there is no memory for a read buffer ("Mem"),
// nothing is written: the index stays empty and lies at the end of the file,
// where a later write cannot hurt a record.
bool RebuildNdx(NdxFile& f);

// The handler that StartNdxRepair puts into NdxDamaged: reports "Damaged
// file. Will attempt to rebuild it" and rebuilds; RebuildNdx's result.
bool RepairNdx(NdxFile& f);

// Enters entry under name into the index being rebuilt, in name order, an
// empty name at the end. A name already entered is reported and changed until
// it is unique: two characters of the clock appended, or the clock's own text
// for a long name; once such a name comes round again (a clock that stands
// still), its last characters count through 0..9, A..Z instead, so the search
// always ends. An entry with offset 0 (no record before the first) is not
// entered.
void AddEntry(NdxFile f, IndexEntry& entry, ConstStr name);

// The answer to "Do you want to truncate the file here? " at a corrupted
// record: TRUE cuts the file there, FALSE skips the damaged bytes up to the
// next record head. A procedure variable, so that a program that runs without
// a person can answer; initial value ReadTruncateAnswer, which reads a line
// from standard input (Y or y cuts; anything else, the end of input too, skips).
extern bool (*TruncateAnswer)();
bool ReadTruncateAnswer();

// Installs the rebuild as NdxDamaged, after starting the NdxFile module. Runs
// once.
void StartNdxRepair();
