// The exit codes of a boxsweep run: one table, so that cron, systemd and the
// manual page agree on what each means. 0 means the whole night's work was
// done: the data base purged, the store swept and packed (or nothing to pack).
// Every other code names the first cause that kept the run from that.
#pragma once

#include <cstdint>
#include <string_view>

enum class ExitCode : uint8_t {
  kDone = 0,
  // Refused before anything was opened: a bad command line or option, a path
  // word too long, today outside the calendar.
  kRefused = 2,
  // The mail data base was not opened (also: no record manager answered, or
  // another record manager serves it).
  kDataBaseNotOpened = 3,
  // The message store was not opened, not swept or not packed (also: the
  // record manager could not make the purge durable, so the sweep did not run).
  kStoreNotSwept = 4,
  // The run was aborted at a question, also by the end of standard input.
  kAborted = 5,
  // Stopped by SIGINT, SIGTERM or SIGHUP.
  kStopped = 6,
  // A write failed or the disk was full.
  kWriteFailed = 7,
  // Another run held the mail directory (nothing was done), or another
  // program the message store.
  kStoreLocked = 8,
  // The data base walk did not complete: a delete failed or the walk ended
  // on an error other than the end of the file.
  kPurgeIncomplete = 9,
};

// What a code means, for a line that names it ("a write failed or the disk
// was full"); the README's and the manual page's table says the same.
constexpr std::string_view ExitCodeMeaning(uint8_t code) {
  switch (code) {
    case 0:
      return "done";
    case 2:
      return "refused before anything was opened";
    case 3:
      return "the mail data base was not opened";
    case 4:
      return "the message store was not opened, not swept or not packed";
    case 5:
      return "aborted at a question";
    case 6:
      return "stopped by SIGINT, SIGTERM or SIGHUP";
    case 7:
      return "a write failed or the disk was full";
    case 8:
      return "the message store was held by another program";
    case 9:
      return "the data-base walk did not complete";
    case 255:
      return "a division by zero";
    case 203:
      return "out of storage";
    case 204:
      return "a free block was disposed of";
    default:
      return "an end the program does not know";
  }
}
