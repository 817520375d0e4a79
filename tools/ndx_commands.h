// The commands of the ndx utility for message stores.
//
//   ndx info FILE          the store's figures and its structure
//   ndx list FILE          the index entries in order
//   ndx show FILE NAME     one record's fields, lists nested
//   ndx check FILE         is the file consistent? (exit status 0 yes, 1 no)
//   ndx create FILE DESC   a new store from a text description (DESC "-": stdin)
//   ndx pack FILE          close the gaps, as the purge does at its end
//   ndx rebuild FILE       make the index again from a scan of the records
//
// info, list and show only read: a damaged store is named as such, not
// repaired. pack repairs a damaged store first, as every open by the purge
// does; rebuild always scans. Failure reports go to standard error and the
// command goes on, as the user's "continue" would.
#pragma once

// Exit status: 0 done, 1 the command failed (or check found a fault), 2 the
// command line was not understood.
int RunNdx(int argc, const char* const* argv);
