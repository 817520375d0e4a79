// The `recmgr` command: the loader, the server and the file utility.
//
//   recmgr                    start the resident server in the background
//   recmgr serve              serve in the foreground (until Stop or a signal)
//   recmgr create FILE DESC   make an empty data file from a description file
//   recmgr load SEQ FILE      add the records of a sequential file
//   recmgr save FILE SEQ      write every record, in key 0 order, to a sequential file
//   recmgr stat FILE          show the record length, the number of records, the keys
//   recmgr stop               stop the resident server
//
// The server's socket is RECMGR_SOCKET (or the default), or RECMGR_SHARED_SOCKET
// for the multi-user form when that is set. The file commands work on the
// files directly; "-" as SEQ means standard input or output.
#pragma once

namespace recmgr {

// Runs the command; returns the exit code (0 done, 1 failed, 2 wrong usage).
int RecmgrMain(int argc, const char* const* argv);

}  // namespace recmgr
