#include "purge/boxsweep.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "btrieve/btr_calls.h"
#include "btrieve/btr_loading.h"
#include "calendar/command_line.h"
#include "calendar/dates.h"
#include "dos/file_handles.h"
#include "dos/files.h"
#include "errors/keys.h"
#include "errors/message_file.h"
#include "errors/report_error.h"
#include "errors/termination.h"
#include "indexed_file/ndx_open.h"
#include "indexed_file/ndx_repair.h"
#include "lists/gen_list.h"
#include "platform/dos_names.h"
#include "platform/dos_process.h"
#include "platform/heap.h"
#include "platform/keyboard.h"
#include "platform/settings.h"
#include "platform/share_locks.h"
#include "platform/stderr_lines.h"
#include "purge/dry_run.h"
#include "purge/exit_codes.h"
#include "purge/failure_lines.h"
#include "purge/preen.h"
#include "purge/purge_data_base.h"
#include "purge/run_context.h"
#include "purge/run_options.h"
#include "purge/run_report.h"
#include "purge/sweep_message_store.h"
#include "purge/usage.h"
#include "screen/screen_output.h"
#include "screen/window_prims.h"
#include "storage/dos_storage.h"
#include "storage/vstorage.h"
#include "text/conversions.h"
#include "text/error_lines.h"
#include "text/set_texts.h"
#include "text/strings.h"
#include "text/text_streams.h"

char DataPath[kPathCapacity];
char MsgPath[kPathCapacity];
Date Today;

namespace {

// Command-line words that carry the paths; word 13 is not read.
constexpr uint16_t kDataPathWord = 12;
constexpr uint16_t kMsgPathWord = 14;

// A DOS command tail holds at most 127 characters, so no word is longer; the
// word is read into a buffer that holds it whole, to tell a path that does not
// fit its setting from one that does.
constexpr uint16_t kWordCapacity = 128;

// The run stops before the data base is opened; the reason goes to standard
// error as one line: a warning for a word of the command line, which the
// caller may well have meant, a failure for a setting of the machine.
[[noreturn]] void Refuse(LinePriority priority, std::initializer_list<ConstStr> parts) {
  std::string line;
  for (ConstStr part : parts) line += Text(part);
  ErrorLine(priority, line);
  Halt(kRefusedExitCode);
}

// A path that does not fit its setting would be cut and name another file:
// the run is refused instead.
void ReadPath(uint16_t word, ConstStr fallback, Str setting) {
  char text[kWordCapacity];
  if (!ParsedParam(word, text)) {
    Assign(fallback, setting);
    return;
  }
  if (Length(text) >= setting.size()) {
    char number[6];
    CardToText(word, 0, number);
    Refuse(LinePriority::kWarning,
           {ConstStr("BOXSWEEP: command-line word "), number,
            ConstStr(" is longer than 60 characters; nothing was done: "), text});
  }
  Assign(text, setting);
}

// Ages are day differences on the calendar of 1900 to 2050; outside it every
// age would be wrong and records would be deleted that must be kept.
void CheckToday() {
  if (DayNumber(Today) != 0) return;
  char year[6];
  CardToText(Today.year, 0, year);
  Refuse(LinePriority::kFailure,
         {ConstStr("BOXSWEEP: today's date (year "), year,
          ConstStr(") lies outside 1900 to 2050; record ages cannot be computed, "
                   "nothing was purged.")});
}

// The host directory that holds the file a DOS name names; empty when the
// name's directories do not exist (the open that follows then fails by
// itself).
std::string HostDirectoryOf(ConstStr dosName) {
  std::string host;
  if (platform::ResolveDosName(std::string(dosName.data(), Length(dosName)),
                               platform::NameUse::kCreate, host) != 0)
    return "";
  const size_t slash = host.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : host.substr(0, slash);
}

// One run per mail directory at a time: the run holds the directories of the
// data base and of the store for its whole length, before the record manager
// is loaded or the data base opened, so that two runs never purge and sweep
// one mail directory at once (the second would find records and files going
// under it). A dry run holds them too: beside a real run it would report a
// directory in flux. A run that cannot hold them changes nothing and says who
// holds them. The directories are taken in one order (device, inode), so two
// runs that share only one of them cannot hold each other up for ever.
void HoldMailDirectory() {
  std::vector<std::pair<std::pair<dev_t, ino_t>, std::string>> dirs;
  for (ConstStr path : {ConstStr(DataPath), ConstStr(MsgPath)}) {
    const std::string dir = HostDirectoryOf(path);
    struct stat st;
    if (dir.empty() || stat(dir.c_str(), &st) != 0) continue;
    dirs.push_back({{st.st_dev, st.st_ino}, dir});
  }
  std::sort(dirs.begin(), dirs.end());
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (i > 0 && dirs[i].first == dirs[i - 1].first) continue;
    long holder = 0;
    const uint16_t status = platform::HoldDirectory(dirs[i].second, holder);
    if (status == 0) continue;
    std::string line = "BOXSWEEP: the mail directory " + dirs[i].second;
    if (status != platform::kSharingViolation) {
      line += " cannot be held for the run (DOS error " + std::to_string(status) + ")";
    } else if (holder > 0) {
      line += " is held by another run (pid " + std::to_string(holder) + ")";
    } else {
      line += " is held by another run";
    }
    line += "; nothing was done.";
    ErrorLine(LinePriority::kFailure, line);
    Halt(static_cast<uint8_t>(ExitCode::kStoreLocked));
  }
}

RunOptions Options;
std::chrono::system_clock::time_point Started;
std::string MailDirectory;

// The lines of the end of a run are written by the platform, which passes
// over a failed write: a termination procedure that stopped the program at a
// failed write of standard error would leave the report unwritten.
void EndLine(LinePriority priority, const std::string& text) {
  platform::WriteStderrLine(priority, text);
}

// Why the run ended short of its work, where nothing has said so on
// standard error yet: the journal's failures must show every such night.
void NameUnexplainedEnd(uint8_t code) {
  if (code == static_cast<uint8_t>(ExitCode::kAborted) && platform::ConsoleInputEnded()) {
    EndLine(LinePriority::kFailure,
            "BOXSWEEP: no answer could be read from standard input (it is closed or at its end), "
            "so the run was aborted at the question; --preen answers the repair's questions "
            "without a person");
    return;
  }
  if (code == 0 || platform::FailureLineMade()) return;
  EndLine(LinePriority::kFailure, "BOXSWEEP: the run ended with exit code " + std::to_string(code) +
                                      ": " + std::string(ExitCodeMeaning(code)));
}

// The last termination procedure of a run (it is registered before the
// record manager's stop, so it runs after it): the report file and the
// summary line on standard error. A report that cannot be written turns a
// run that was done into a failed write, and the summary, written last,
// says the code the process ends with.
void EndOfRun() {
  RunEnd end;
  end.dryRun = Options.dryRun;
  end.exitCode = EndingCode();
  end.started = Started;
  end.ended = std::chrono::system_clock::now();
  end.dataBase = DataPath;
  end.messageStore = MsgPath;
  end.mailDirectory = MailDirectory;
  end.day = std::chrono::sys_days(std::chrono::year_month_day(
      std::chrono::year(Today.year), std::chrono::month(Today.month), std::chrono::day(Today.day)));
  const RunReport& report = CurrentRun().Report();
  std::vector<std::string> notes;
  const uint8_t code = end.exitCode;
  WriteRunFiles(
      {.report = Options.reportPath, .history = Options.historyDir, .metrics = Options.metricsPath},
      report, end, notes);
  for (const std::string& note : notes) EndLine(LinePriority::kFailure, note);
  if (end.exitCode != code) SetEndingCode(end.exitCode);
  NameUnexplainedEnd(end.exitCode);
  if (const std::string unnamed = CurrentRun().UnnamedFilesLine(); !unnamed.empty()) {
    EndLine(LinePriority::kInfo, unnamed);
  }
  EndLine(LinePriority::kNotice, SummaryLine(report, end));
}

// "No room to write." and "Error in WriteStr." name the program and end
// their line like every line of ours.
void NameWriteFailure(ConstStr message) { FailureLine(Text(message)); }

void WriteBanner() {
  WriteLn(1, "");
  WriteLn(1, "");
  WriteLn(1, "BOXSWEEP - nightly maintenance of the network mail directory");
  WriteLn(1, "Deletes old mail, stray attachment files, and packs the message store.");
}

void TakeToday() {
  uint16_t month = 0;
  uint16_t day = 0;
  uint16_t year = 0;
  char dayName[10];
  char dateText[10];
  GetDate(month, day, year, dayName, dateText);
  Today = Date{year, month, day};
}

}  // namespace

void StartBoxSweep() {
  StartStrings();
  StartTextStreams();
  StartConversions();
  StartSetTexts();
  StartReportError();
  StartTermination();
  StartKeys();
  StartVStorage();
  StartDates();
  StartCommandLine();
  StartFiles();
  StartFileHandles();
  StartGenList();
  StartScreenOutput();
  StartWindowPrims();
  StartMessageFile();
  StartNdxFile();
  StartNdxRepair();  // after the NdxFile module: it replaces the damage hook
  StartBtrCalls();
  StartBtrLoading();
  InitDosStorage();
}

void RunBoxSweep(int argc, const char* const* argv) {
  RunOptions options;
  std::vector<const char*> words;
  std::string refusal;
  // Whether the launcher started the program decides how many words the
  // command line has, and with it which words are options.
  StartCommandLine();
  if (!TakeOptions(argc, argv, UnderLauncher, options, words, refusal)) {
    platform::WriteStderrLine(LinePriority::kWarning, refusal);
    platform::DosExit(kRefusedExitCode);
  }
  if (options.help) {
    WriteUsage();
    platform::DosExit(0);
  }
  if (options.version) {
    WriteVersion();
    platform::DosExit(0);
  }
  if (const char* preen = platform::Setting("BOXSWEEP_PREEN")) {
    if (!ReadPreenSetting(preen, options)) platform::BadSetting("BOXSWEEP_PREEN", preen);
  }
  if (const char* quiet = platform::Setting("BOXSWEEP_QUIET")) {
    if (!ReadSwitchSetting(quiet, options.quiet)) platform::BadSetting("BOXSWEEP_QUIET", quiet);
  }
  // DOS sees the words without the options, so words 12 and 14 are the same
  // with and without them.
  if (!platform::SetCommandLine(static_cast<int>(words.size()), words.data())) {
    platform::WriteStderrLine(
        LinePriority::kWarning,
        "BOXSWEEP: the command line is longer than the 127 characters DOS can pass; "
        "nothing was done.");
    platform::DosExit(kRefusedExitCode);
  }
  StartBoxSweep();
  // The library's own ends of a run (an abort at a question, Ctrl-C or a
  // signal, a failed write) must not look like a night's work done.
  SetHaltCodes(HaltCodes{.aborted = static_cast<uint8_t>(ExitCode::kAborted),
                         .stopped = static_cast<uint8_t>(ExitCode::kStopped),
                         .writeFailed = static_cast<uint8_t>(ExitCode::kWriteFailed)});
  if (options.preen) InstallPreenAnswers();
  WriteFailureText = NameWriteFailure;
  // A night's run writes a line per record; to a journal or a file they go
  // out a few hundred at a time, still in their place among the other lines.
  HoldStandardOutputLines();
  // Every refusal comes before the banner, as an unknown option's does: the
  // settings the run reads later are read here once, so that a bad one
  // refuses the run before anything is written.
  TakeToday();
  CheckToday();
  platform::ShareWait();
  platform::HeapCapacity();
  ReadPath(kDataPathWord, "E-mail.dat", DataPath);
  ReadPath(kMsgPathWord, "e-mail.msg", MsgPath);
  HoldMailDirectory();
  // Past the refusals: however the run ends from here, it says how, also
  // when standard output is full at the banner.
  Options = options;
  Started = std::chrono::system_clock::now();
  if (!platform::HostCurrentDirectory(MailDirectory)) MailDirectory.clear();
  AddTermProc(EndOfRun);
  WriteBanner();
  // The one place where a run chooses what its effects do and what it shows.
  CurrentRun().UseEffects(options.dryRun ? DryRunEffects() : RealEffects());
  CurrentRun().ShowProgress(!options.quiet);
  // The record manager must be resident before the data base is opened.
  BtrLoad();
  OpenMailDataBase(DataPath);
  PurgeDataBase(Today);
  if (MakePurgeDurable()) SweepMessageStore(MsgPath, DataPath);
  Halt(static_cast<uint8_t>(CurrentRun().Exit()));
}
