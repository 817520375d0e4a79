// The binding of VStorage's DOS hooks to the general heap.
//
// InitDosStorage is the last start-up step of every program: it binds
// DosAvail, DosAlloc and DosDealloc to the platform heap (fresh and released
// blocks are filled with 0FFh, so that stale data and released list headers are
// recognisable) and registers the termination procedures to run at every end of
// the program.
#pragma once

void InitDosStorage();
