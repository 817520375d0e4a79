// The journal of a pack: what makes a pack that is cut short lose nothing.
//
// Before PackNdx changes a byte of the store it writes its whole plan into a
// journal file beside the store: for every record that moves, its old and new
// offset, its length and a checksum of its bytes (and the bytes themselves
// when the new place overlaps the old one, since only such a move can destroy
// its own source half-way), and every entry of the final index; a trailer
// closes the journal with a checksum of all of it. The journal is committed,
// then the store's state flag becomes "G" and is committed, then the records
// move, the index is written and the flag is "O" again; then the journal is
// deleted.
//
// RecoverPack, which OpenNdx runs before it reads the structure, finishes a
// pack that was cut short: a whole journal beside a store flagged "G" is
// replayed move by move (a move whose new place already holds the record's
// checksum is done; otherwise the record is copied again from its old place,
// or from the journal's copy), and the final index is written, with no
// question and no rebuild. A torn journal belongs to a pack that never touched
// the store and is deleted. doc/ndx-journal.md describes every byte.
//
// Everything goes through the library's file services; the journal's name
// comes from the store's (JournalName), so it is found again whichever
// directory the store was found in.
#pragma once

#include <cstdint>

#include "indexed_file/ndx_format.h"
#include "text/strings.h"

// The capacity of a journal name with its NUL (the area a name is handed to
// DOS in).
inline constexpr uint16_t kJournalNameSize = 80;

// The name of the journal of the store at storePath: the store's name with its
// extension replaced by JNL (".JNL" added when it has none; "JN$" for a store
// whose own extension is JNL), in lower case when the name's letters are.
// "C:\MAIL\E-MAIL.MSG" gives "C:\MAIL\E-MAIL.JNL". FALSE, journal empty, when
// the name does not fit journal or DOS's name area.
bool JournalName(ConstStr storePath, Str journal);

// The 64-bit checksum of the journal and of the records it moves. The bytes
// are taken as little-endian 64-bit words from the first on, each mixed into
// the sum by multiplications and rotations; Value mixes in the last partial
// word and the byte count. The same bytes give the same value however they
// are handed to Add.
struct JournalChecksum {
  void Add(const void* bytes, uint32_t count);
  uint64_t Value() const;

  uint64_t sum = 0x243F6A8885A308D3ull;
  uint64_t pending = 0;  // the bytes of the word not yet full
  uint64_t count = 0;    // bytes added
};

enum class JournalWrite {
  kUnchanged,  // the pack would change nothing: no journal
  kRefused,    // the journal could not be made (reported); nothing was changed
  kWritten,    // the journal is written, committed and closed
};

// Writes the journal of packing f, whose index must be sorted by offset (the
// pack's order), and commits it. Reads every record that will move, for its
// checksum. journal (kJournalNameSize bytes) receives the journal's name when
// the result is kWritten, and is empty otherwise. Reports: "Mem" when no
// buffers can be had, a record that cannot be read, a journal that cannot be
// created or written, a file of the journal's name that is not a journal (it
// is left alone). The index and the store are not changed.
JournalWrite WritePackJournal(NdxFile f, Str journal);

// Deletes the journal named journal; an empty name does nothing.
void DeleteJournal(ConstStr journal);

enum class JournalRecovery {
  kNone,       // no journal to act on (none, not ours, or one that was done with)
  kCompleted,  // an interrupted pack was finished: the store is packed and "O"
  kUnsure,     // the journal does not fit the store, or a record is in neither
               // place: reported, the journal kept, the store left to the repair
  kFailed,     // the pack could not be finished now (reported): the store and
               // the journal stay as they are, and the store must not be opened
};

// Finishes a pack of the store open in f that was cut short, before anything
// of the store is read (f's file is open, its index nil, and nil again
// afterwards). A journal beside a store whose flag is not "G" belongs to a pack
// that moved nothing or finished, and is deleted; so is a torn one (not beside
// "G"). A file of the journal's name that is not a journal is left alone.
JournalRecovery RecoverPack(NdxFile f);
