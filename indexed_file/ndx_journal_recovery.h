// Recovery from a pack that was cut short: the journal beside the store
// finishes it before anything of the store is read.
//
// RecoverPack, which OpenNdx runs before it reads the structure, looks at the
// file of the journal's name. Only a journal that names this store (the same
// file, under the same name) is acted on; anything else there is left alone.
// A whole journal beside the store flagged "G" is replayed move by move (a
// move whose new place already holds the record's checksum is done; otherwise
// the record is copied again from its old place, or from the journal's copy),
// and the final index is written, with no question and no rebuild. A journal
// beside a store that is not "G" belongs to a pack that moved nothing or
// finished, and is deleted; a torn one beside "G" is kept and the repair
// takes over.
//
// FindPackJournal answers the same question for a reader that changes
// nothing: is there a journal of this store, and is a pack waiting on it.
#pragma once

#include <cstdint>

#include "indexed_file/ndx_format.h"
#include "text/strings.h"

enum class JournalRecovery {
  kNone,       // no journal to act on (none, not ours, or one that was done with)
  kCompleted,  // an interrupted pack was finished: the store is packed and "O"
  kUnsure,     // the journal does not fit the store, or a record is in neither
               // place: reported, the journal kept, the store left to the repair
  kFailed,     // the pack could not be finished now (reported): the store and
               // the journal stay as they are, and the store must not be opened
};

// Finishes a pack of the store open in d that was cut short, before anything
// of the store is read (d's file is open, its index nil, and nil again
// afterwards).
JournalRecovery RecoverPack(NdxDescriptor* d);

enum class PackJournal {
  kNone,     // no file of the journal's name, or one that is not this store's
  kWaiting,  // this store's journal, and the store is flagged "G": a pack cut
             // short waits to be finished by the next opening for writing
  kDone,     // this store's journal beside a store that is not "G": the next
             // opening for writing deletes it
};

// Which journal of the store open as handle under storePath lies beside it;
// journal (kJournalNameSize bytes) receives its name. Reads only; reports
// nothing.
PackJournal FindPackJournal(uint16_t handle, ConstStr storePath, Str journal);
