/*
 * Prints the help text and the version line on standard output. The help comes in two pieces: a
 * fixed text that ends with the heading of the exit codes, and a table of codes and meanings from
 * which the rows under that heading are printed. The numbers shown are taken from the ExitCode
 * values themselves, so they follow the enum when it changes.
 */
#include "purge/usage.h"

#include <cstdio>

#include "platform/version.h"
#include "purge/exit_codes.h"

namespace {

// One string joined from adjacent literals, so each line needs its own \n. The exit-code heading
// has to stay last, because WriteUsage prints the rows right behind it; new text belongs above it.
constexpr char kUsage[] =
    "Usage: boxsweep [OPTION]... [WORD]...\n"
    "The nightly maintenance of the network mail directory, started in that\n"
    "directory: deletes the mail data-base records older than their retention limit\n"
    "(3 days when a record's second date is set, 15 otherwise), deletes the\n"
    "attachment files of stored messages that the data base no longer knows, and\n"
    "packs the message store. Progress goes to standard output, the closing summary\n"
    "and every deleted attachment file to standard error.\n"
    "\n"
    "Words (numbered from 1; options are not counted):\n"
    "  12  the mail data base (default E-mail.dat)\n"
    "  14  the message store (default e-mail.msg)\n"
    "  The other words belong to the mail system and are not read. Names are DOS\n"
    "  names (\\ or /, C: is the root), matched without regard to case.\n"
    "\n"
    "Options (words beginning with --, anywhere; with fewer than 12 words also\n"
    "-h and /?, and any other word beginning with - is then refused):\n"
    "  --dry-run        the same walk and the same choices as a run, with nothing\n"
    "                   changed; names what a run would delete (\"Would delete\n"
    "                   MSGID\", \"Would delete file NAME\") and the bytes the pack\n"
    "                   would reclaim\n"
    "  --report FILE    at the end, write a JSON report of the run to FILE (also\n"
    "                   --report=FILE); written whole or not at all\n"
    "  --history DIR    also keep the report of each night as DIR/YYYY-MM-DD.json\n"
    "                   and remove those of nights more than 30 days back\n"
    "  --metrics FILE   write the run's figures for Prometheus's node_exporter\n"
    "                   textfile collector to FILE (also --metrics=FILE)\n"
    "  --preen          answer the questions without a person: a damaged message\n"
    "                   store's index is rebuilt, damaged bytes are skipped (the\n"
    "                   file is never cut), any other question aborts the run\n"
    "  --quiet          leave out the progress lines (Deleting, Retaining,\n"
    "                   Processing Record, Packing); failures and standard error stay\n"
    "  -h, --help, /?   this text\n"
    "  --version        the program's name and version\n"
    "\n"
    "Settings (environment):\n"
    "  BOXSWEEP_PREEN=1       as --preen (also yes or on; 0, no or off: not)\n"
    "  BOXSWEEP_QUIET=1       as --quiet (also yes or on; 0, no or off: not)\n"
    "  BTRCOMMAND             the command that loads the record manager when it is\n"
    "                         not resident (unset: the recmgr beside boxsweep)\n"
    "  RECMGR_SOCKET          the record manager's socket (default: the packaged\n"
    "                         /run/recmgr/socket when it is this user's, otherwise\n"
    "                         one in a private per-user directory)\n"
    "  BOXSWEEP_TODAY=YYYY-MM-DD   purge as of that day; BOXSWEEP_TIME, the test\n"
    "                         and fault settings: boxsweep(1) and\n"
    "                         /usr/share/doc/boxsweep/doc/platform.md\n"
    "\n"
    "Exit codes:\n";

struct Meaning {
  ExitCode code;
  const char* text;
};

// The help shows the rows in this order; nothing sorts them by number. Nothing ties the table to
// the enum either: an ExitCode without a row still compiles and is simply absent from the help.
constexpr Meaning kMeanings[] = {
    {ExitCode::kDone, "done: the data base purged, the store swept and packed"},
    {ExitCode::kRefused, "refused before anything was opened (a bad option or word)"},
    {ExitCode::kDataBaseNotOpened, "the mail data base was not opened"},
    {ExitCode::kStoreNotSwept, "the message store was not opened, swept or packed"},
    {ExitCode::kAborted, "aborted at a question (also at the end of input)"},
    {ExitCode::kStopped, "stopped by SIGINT, SIGTERM or SIGHUP"},
    {ExitCode::kWriteFailed, "a write failed or the disk was full"},
    {ExitCode::kStoreLocked,
     "the mail directory was held by another run, or the store by another program"},
    {ExitCode::kPurgeIncomplete, "the data-base walk did not complete"},
};

}  // namespace

void WriteUsage() {
  // fputs takes the text as it stands, so a percent sign added to it needs no doubling, and it
  // adds no newline of its own.
  std::fputs(kUsage, stdout);
  for (const Meaning& m : kMeanings) {
    // The cast gives %u the unsigned int it expects, whatever type lies under ExitCode. With no
    // field width, a two-digit code would push its meaning one column to the right.
    std::printf("  %u  %s\n", static_cast<unsigned>(m.code), m.text);
  }
  // Hands the buffered text over now instead of leaving it to a normal end of the process.
  std::fflush(stdout);
}

void WriteVersion() {
  std::printf("boxsweep %s\n", kBoxSweepVersion);
  std::fflush(stdout);
}
