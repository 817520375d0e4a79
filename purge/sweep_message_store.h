// The message store phase of the purge: deleting the attachment files of
// messages the data base no longer knows, then packing the store.
#pragma once

#include "text/strings.h"

// Opens the store at msgPath, walks its index ("Processing Record " + name per
// record), deletes the files named in the FileList of every message whose name
// is no longer a key of the data base (those that attachment_rules.h lets go,
// in the store's directory), packs the store ("Packing Ndx File") and closes
// it. dataPath names the data base, whose files are never deleted. The store
// is kept from every other program while it is open; when another one holds
// it past the wait, a line on standard error says so, the run notes
// ExitCode::kStoreLocked, and the store and its attachments are left untouched.
void SweepMessageStore(ConstStr msgPath, ConstStr dataPath);
