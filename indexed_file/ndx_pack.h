// Writing the index, packing the record area and closing an NdxFile.
//
// WriteIndex writes the index in memory behind the flag "G" (ndx_write.h does
// the writing). PackNdx closes the gaps that deleted and shrunken records
// leave, as its plan says (ndx_journal_plan.h): every live record moves down
// to the end of the record before it, walked front to back in the order of
// the file, deleted entries are dropped, and the index, still in its name
// order, is written right behind the last record. CloseNdx writes the index
// when it changed and releases the descriptor.
//
// Neither loses anything when it is cut short (a crash, kill -9, a full disk,
// a power cut): the file's state flag is "G" while an index is being written,
// so that the next opening does not trust a half-written one, and a pack
// writes its whole plan into a journal beside the store before it moves a
// byte, so that the next opening finishes it (ndx_journal_plan.h,
// ndx_journal_recovery.h). Its moves come in waves, each committed before a
// later one writes over the old places of its records (doc/ndx-journal.md).
#pragma once

#include <cstdint>

#include "indexed_file/ndx_format.h"
#include "indexed_file/ndx_write.h"

// Writes the descriptor's index at its IndexOffset and ends the file behind
// it, between the state flags "G" (written and committed first) and "O"
// (written and committed last); dirty becomes FALSE. TRUE when all went. A
// record that a deleted entry holds has its own flag set to "G", so that a
// rebuild after a power cut does not bring it back: before the file's "G"
// when the file's own index has deleted it too, after "O" when that index
// still named it (doc/ndx-format.md, "The order of the writes"). A
// write that fails is reported and ends the index write there: the flag stays
// "G", so that the next opening rebuilds the index (or finishes a pack from
// its journal) rather than trust a half-written one.
bool WriteIndex(NdxFile f);

// Packs the store: afterwards the records lie back to back from the lowest
// record offset on (never below the end of the structure block), each entry's
// capacity equals its length, the index follows the last record and is in
// descending name order. An empty index, or one that a pack would not change,
// does nothing. The journal is written and committed first; when it cannot be
// (no memory: "Mem", a full disk, a record below the end of the packed store
// that cannot be read: reported), the store is left as it was and the index
// still describes it. When a move (a record behind that end is first read
// there) or the index write fails after that (reported), the store stays
// flagged "G" with its journal, the index in memory is emptied (the descriptor is then good
// only for CloseNdx, which writes nothing), and the next OpenNdx finishes the
// pack.
void PackNdx(NdxFile& f);

// Writes the index if it changed, releases the lists and the descriptor, and
// closes the file; f is nil afterwards.
void CloseNdx(NdxFile& f);
