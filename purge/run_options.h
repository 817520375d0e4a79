// The operator's options of a boxsweep run, taken out of the command line
// before DOS ever sees it.
//
// The mail system starts boxsweep with words of its own (1 to 11 and 13 are
// its business, 12 and 14 the paths), so the options claim only words that
// cannot be one of those. Words beginning with "--" are options wherever they
// stand. The others are counted as DOS numbers them (the values of
// --report, --metrics and --history are not; see TakeOptions): with fewer
// than 12 of them no path is given and no word is read, so there "-h" and "/?" are the help and any
// other word beginning with "-" is a mistyped option; with 12 or more (the mail system's own form)
// they are the mail system's words, so that a word of its launcher can neither stop the night nor
// be refused. The options are taken out, with their values, before the command tail is built and
// its words numbered, so that word 12 and word 14 mean the same with and without options. A
// mistyped option refuses the run rather than purge with the option ignored.
#pragma once

#include <string>
#include <vector>

struct RunOptions {
  bool help = false;        // --help, -h, /?
  bool version = false;     // --version
  bool dryRun = false;      // --dry-run
  bool preen = false;       // --preen, or the setting BOXSWEEP_PREEN
  bool quiet = false;       // --quiet, or the setting BOXSWEEP_QUIET
  std::string reportPath;   // --report FILE (--report=FILE); empty: no report
  std::string metricsPath;  // --metrics FILE (--metrics=FILE); empty: no metrics
  std::string historyDir;   // --history DIR (--history=DIR); empty: no history
};

// From this many words on, only words beginning with "--" are options: the
// command line then names the data base, and every other word is the mail
// system's.
constexpr int kLauncherWords = 12;

// Splits argv into options and the words DOS gets: words receives argv[0]
// and every other word in its order, options taken out. The words counted
// towards kLauncherWords are those of the command tail DOS would get from
// every word but the "--" options and their values: split at blanks and
// tabs, without the launcher's own first word when underLauncher (the
// command-line module's UnderLauncher, so its module must be started before).
// FALSE when a word is
// not an option boxsweep knows or an option lacks its value; error then holds
// the line for standard error (without its line end) and the run must do
// nothing.
bool TakeOptions(int argc, const char* const* argv, bool underLauncher, RunOptions& options,
                 std::vector<const char*>& words, std::string& error);

// The value of a switch setting (BOXSWEEP_PREEN, BOXSWEEP_QUIET): "1", "yes"
// or "on" sets flag, "0", "no" or "off" leaves it (any case). FALSE for any
// other value.
bool ReadSwitchSetting(const char* value, bool& flag);
// ReadSwitchSetting for options.preen.
bool ReadPreenSetting(const char* value, RunOptions& options);
