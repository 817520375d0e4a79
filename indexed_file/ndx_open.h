// Opening an NdxFile and answering questions about its index.
//
// OpenNdx makes the descriptor, opens the file, reads the structure and loads
// the index into a list that stays in memory while the file is open (the
// file's own index is not read again; changes reach the file only through
// WriteIndex). FindRecord looks a name up by a binary search of relative
// cursor moves, after a check of the entries at and beside the cursor, so that
// walking the index in order and inserting names in order cost one or two
// comparisons per name.
//
// The module owns two procedure variables: NdxDamaged, called when the file's
// state flag or its index shows damage (the repair module replaces the plain
// report by the index rebuild), and NdxCompare, the order of record names.
//
// A descriptor that did not open is nil, and one that fails CheckNdx is never
// used: every operation given such a descriptor returns without touching it.
#pragma once

#include <cstdint>

#include "indexed_file/ndx_format.h"
#include "text/strings.h"

// Called with the descriptor when damage is found while opening. Initial
// value: report the key "NdxDam" and return.
extern void (*NdxDamaged)(NdxFile& f);
// -1, 0 or +1 as a sorts before, with or after b. Initial value: CompareStr.
extern int16_t (*NdxCompare)(ConstStr a, ConstStr b);

// Opens the store at path (found as named, in the program's directory or
// along "path"). TRUE: f names a live descriptor whose file is open. FALSE:
// f is nil; the reasons are not reported, except a lack of memory ("Mem").
// A path longer than 76 characters is refused (it would be cut). A pack that
// was cut short is finished first, from its journal
// (ndx_journal_recovery.h); when it cannot be finished now, that is reported
// and the store is not opened. With access kRead nothing is written, neither
// the store nor its journal: a store whose cut pack waits in its journal is
// not opened (reported), since its index no longer tells where its records
// are.
// The store is locked while it is open: OpenMode's access 0 (read) shares it
// with other readers; writing (1, 2) keeps it from every other program. A
// store held by another program is waited for (platform/share_locks.h); when
// the wait runs out, OpenNdx is FALSE and NdxLockedOut TRUE, and nothing of
// the store was read or changed.
enum class NdxAccess { kUpdate, kRead };
bool OpenNdx(NdxFile& f, ConstStr path, NdxAccess access = NdxAccess::kUpdate);

// TRUE when the last OpenNdx was refused because another program held the
// store: the store is in use, not missing and not damaged.
bool NdxLockedOut();

// Reads the structure block into the descriptor's structure list. rebuilt is
// TRUE when the file's state flag was "G" and NdxDamaged has been called (it
// has then made the index). FALSE when the block cannot be read or is not a
// structure; "Mem" is reported when there is no memory for it.
bool ReadStructure(NdxFile f, bool& rebuilt);

// Loads the index from the end of the file into the descriptor's index list,
// in passes of at most 65520 bytes. Damage goes to NdxDamaged; an unreadable
// offset is reported as "FRead" and leaves the index nil.
void LoadIndex(NdxFile f);

// Releases the descriptor block of f and makes f nil; its lists and its file
// must have been closed.
void ReleaseNdx(NdxFile& f);

// TRUE when f names a live descriptor. Reports nothing.
bool LiveNdx(NdxFile f);

// Reports the key "BadNdx" when f is nil or not a live descriptor. TRUE when f
// may be used.
bool CheckNdx(NdxFile f);

// The name of index entry i (from 1), cut to the capacity of name; the index
// cursor moves to i. TRUE when the name is not empty; FALSE past the end.
bool GetRecName(NdxFile f, uint16_t i, Str name);

// Looks name up. Found: TRUE, name := the name as stored (cut to its capacity),
// offset, length and third := the entry's offset, length and capacity. Not
// found: FALSE, third := the position (from 1) at which such an entry would be
// inserted to keep the order.
bool FindRecord(NdxFile f, Str name, int32_t& offset, uint16_t& length, uint16_t& third);

// The file's figures: size is the length the file has when its index is
// consistent, waste the free bytes of the slots plus the deleted entries,
// percent the part of size that is not waste, live and deleted the entry
// counts. A descriptor that did not open gives zeros.
void NdxInfo(NdxFile& f, int32_t& size, int32_t& waste, uint16_t& percent, uint16_t& live,
             uint16_t& deleted);

// Sets the module's procedure variables and starts the modules it uses. Runs
// once.
void StartNdxFile();
