// The effects of a dry run (--dry-run): the same walk and the same choices
// as a real run, with nothing changed.
//
// No record is deleted, no file, and the store is not touched byte for byte:
// no pack, no journal, no index written. Each effect instead says what a run
// would do: "Would delete MSGID" for a record, "Would delete file NAME" for an
// attachment file that a run's delete would remove now (it exists, it is not
// read-only, it was not named before), and the bytes the pack would reclaim.
// Opening the store may itself change it; a store whose pack was cut short
// (its journal lies beside it) or whose index must be rebuilt is therefore
// not walked: the dry run says so, and its exit code says the store was not
// swept.
#pragma once

#include "purge/run_context.h"

RunEffects& DryRunEffects();
