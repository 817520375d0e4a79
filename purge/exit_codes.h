// The exit codes of a boxsweep run: one table, so that cron, systemd and the
// manual page agree on what each means. 0 means the whole night's work was
// done: the data base purged, the store swept and packed (or nothing to pack).
// Every other code names the first cause that kept the run from that.
#pragma once

#include <cstdint>

enum class ExitCode : uint8_t {
  kDone = 0,
  // Refused before anything was opened: a bad command line or option, a path
  // word too long, today outside the calendar.
  kRefused = 2,
  // The mail data base was not opened (also: no record manager answered).
  kDataBaseNotOpened = 3,
  // The message store was not opened, not swept or not packed.
  kStoreNotSwept = 4,
  // The run was aborted at a question, also by the end of standard input.
  kAborted = 5,
  // Stopped by SIGINT, SIGTERM or SIGHUP.
  kStopped = 6,
  // A write failed or the disk was full.
  kWriteFailed = 7,
  // The message store was locked by another program.
  kStoreLocked = 8,
  // The data base walk did not complete: a delete failed or the walk ended
  // on an error other than the end of the file.
  kPurgeIncomplete = 9,
};
