// Writing the plan of a pack: what the pack will do, worked out once, and the
// journal that holds it on the disk before the store changes.
//
// MakePackPlan works the pack out from the index in memory: the entries in
// the order of the file's offsets, the place of every record after the pack
// (each named record moves down to the end of the record before it, never
// below the end of the structure block; deleted entries are dropped; every
// slot shrinks to its record) and where the packed index will lie. The pack
// (ndx_pack.h) and its journal both follow this one plan.
//
// WritePackJournal writes the plan into the journal beside the store: for
// every record that moves, its old and new offset, its length and a checksum
// of its bytes (and the bytes themselves when the new place overlaps the old
// one, which destroys its own source half-way, or when a later move of its
// wave writes over its old place before its move is committed), and every
// entry of the packed index. A record whose source lies behind the end of the
// packed store needs no checksum: nothing overwrites it before the cut, and
// the pack commits its moves before it cuts the file. The header names the
// store the journal belongs to, and a trailer closes it with a checksum of
// all of it. The journal is made only where nothing of its name exists (never
// through a link), readable by its owner only, and committed, with its
// directory (its name), before the pack goes on.
#pragma once

#include <cstdint>
#include <vector>

#include "indexed_file/ndx_format.h"
#include "indexed_file/ndx_journal_format.h"
#include "text/strings.h"

// TRUE when e has a name: a deleted entry has none.
inline bool Named(const IndexEntry& e) { return e.recName[0] != '\0'; }

// A named entry in the file's order: where its record lies now, and its entry
// after the pack (which holds its length).
struct PackStep {
  int32_t from;
  IndexEntry packed;
  bool tail = false;         // it moves from behind the end of the packed store
  bool kept = false;         // the journal holds its bytes
  bool commitFirst = false;  // the store is committed before its move is written
};

// The walks over the file's order (the journal, the moves) read the steps
// front to back; the entries in the index's order are gone through at random
// once, to make them.
struct PackPlan {
  std::vector<IndexEntry> packed;  // the index after the pack, in its own order; a
                                   // dropped entry has no name
  std::vector<PackStep> steps;     // the named entries by offset (equal ones in index order)
  int32_t indexOffset = 0;         // where the packed index begins
  int32_t packedSize = 0;          // the size of the packed store, its index included
  bool changes = false;            // the pack changes the store at all
  bool commitBeforeIndex = false;  // the index reaches an old place of the last wave
  uint32_t commits = 0;            // the commits between moves, commitBeforeIndex included
  uint32_t keptBytes = 0;          // the record bytes the journal holds
};

// A wave of moves that has written at least this many bytes ends with a
// commit when its next move reaches an old place it still needs; a smaller
// one keeps the bytes of that record in the journal instead. A commit costs
// about as much as writing a few megabytes; so a wave is never much smaller
// than that, and the journal holds at most that much per wave. Tests set it
// smaller, to reach both forms with small stores (0: always a commit).
inline constexpr int64_t kWaveBytes = int64_t{4} << 20;
inline int64_t NdxPackWaveBytes = kWaveBytes;

// Works out the pack of the store open in d. An empty index gives a plan that
// changes nothing. The moves come in waves (doc/ndx-journal.md): a move whose
// new place reaches the old place of a record moved in the same wave, whose
// move a power cut may still lose, either begins a new wave behind a commit
// (commitFirst) or has that record's bytes kept in the journal (kept); a
// move onto its own old place always has them kept.
void MakePackPlan(const NdxDescriptor* d, PackPlan& plan);

enum class JournalWrite {
  kUnchanged,  // the pack would change nothing: no journal
  kRefused,    // the journal could not be made (reported); nothing was changed
  kWritten,    // the journal is written, committed and closed
};

// Writes the journal of plan for the store open in d, and commits it. Reads
// every record that will move from below the end of the packed store, for
// its checksum. journal (kJournalNameSize bytes) receives the journal's name
// when the result is kWritten, and is empty otherwise. Reports: "Mem" when no
// buffers can be had, a record that cannot be read, a journal that cannot be
// created or written, a file of the journal's name (it is left alone,
// whatever it is). The index and the store are not changed.
JournalWrite WritePackJournal(const NdxDescriptor* d, const PackPlan& plan, Str journal);

// Deletes the journal that WritePackJournal wrote, named journal; an empty
// name does nothing.
void DeleteJournal(ConstStr journal);
