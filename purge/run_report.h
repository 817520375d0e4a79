// What a run tells its operator at the end: the closing summary line for
// standard error, and the JSON report of --report FILE (doc/run-report.md
// describes every key). Both are made from the run context's counts, so they
// agree with each other and with what the run did.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "purge/run_context.h"

struct RunEnd {
  bool dryRun = false;
  uint8_t exitCode = 0;
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
  std::string dataBase;      // the data base path the run used
  std::string messageStore;  // the message store path
};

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
