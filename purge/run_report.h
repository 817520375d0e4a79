// What a run tells its operator at the end: the closing summary line for
// standard error, the JSON report of --report FILE (doc/run-report.md
// describes every key), one report per night in --history DIR, and the
// metrics of --metrics FILE (run_metrics.h). All are made from the run
// context's counts, so they agree with each other and with what the run did.
//
// The time of the last run that did the night's work is carried from one run
// to the next in the files themselves: a file read back is trusted only when
// it is a plain file of the run's own user, no link, and names the mail
// directory of this run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "purge/run_context.h"

struct RunEnd {
  bool dryRun = false;
  uint8_t exitCode = 0;
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
  std::string dataBase;       // the data base path the run used
  std::string messageStore;   // the message store path
  std::string mailDirectory;  // the host directory the run was started in
  std::chrono::sys_days day;  // the date the run purges as of
  // When the last run that did the night's work ended: this run's end when it
  // did, else what the files of earlier runs carried; none when unknown.
  std::optional<std::chrono::sys_seconds> lastSuccess;
};

// TRUE when the run did the night's work: a run, not a dry run, that ended 0.
bool Succeeded(const RunEnd& end);

// Coordinated universal time as ISO 8601 to the second: 2024-06-20T02:30:00Z.
std::string IsoTime(std::chrono::system_clock::time_point t);

// One line without its line end: the counts, the files deleted, the bytes
// freed, the exit code and the time the run took.
std::string SummaryLine(const RunReport& report, const RunEnd& end);

// The report as a JSON object with a final newline. Texts from the mail
// directory are bytes of the DOS code page: a byte above 127 is written as
// the character of the same number (\u0080..\u00FF), so the object is always
// valid JSON and every byte can be read back.
std::string ReportJson(const RunReport& report, const RunEnd& end);

// The last success a report written by ReportJson for mailDirectory records;
// none when the text is not such a report, names another directory or
// records none.
std::optional<std::chrono::sys_seconds> ReportLastSuccess(const std::string& json,
                                                          const std::string& mailDirectory);

// The reports of --history DIR: one per night, named by the run's date, kept
// while their date lies at most this many days before the run's date.
constexpr int kHistoryNights = 30;

// "2024-06-20.json" for the night of 20 June 2024.
std::string HistoryName(std::chrono::sys_days day);
// The night a history name stands for: only a name of exactly that form and a
// date of the calendar.
std::optional<std::chrono::sys_days> HistoryDay(std::string_view name);

// The files a run leaves for its operator (empty: not wanted).
struct RunFiles {
  std::string report;   // --report FILE
  std::string history;  // --history DIR
  std::string metrics;  // --metrics FILE
};

// Carries the last success over from the files of earlier runs, then writes
// the report, the night's report in the history (a dry run keeps no history)
// with the reports of nights gone by removed, and the metrics last, each
// whole or not at all. A file that could not be written turns a run that was
// done into a failed write (end.exitCode), so that the metrics, written
// last, tell the exit code the run ends with. Each failure and each old
// report that could not be removed gives a line in notes (without its line
// end). FALSE when a file was not written.
bool WriteRunFiles(const RunFiles& files, const RunReport& report, RunEnd& end,
                   std::vector<std::string>& notes);
