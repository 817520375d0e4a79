/*
 * Turns a run's counts and its end into the closing line, the JSON report and the files left on
 * disk, and reads the last success back out of earlier files. WriteRunFiles drives the file work:
 * it gathers the carried success before writing, since the new files may replace those it is read
 * from. StringValue and ParseIsoTime are no general parsers; they lean on the exact layout
 * ReportJson and IsoTime produce, so writer and reader must change together. The exit code in
 * RunEnd is shared: a failed write changes it from 0, and files made afterwards show the new code.
 */
#include "purge/run_report.h"

#include <cctype>
#include <cstdio>

#include "platform/own_files.h"
#include "platform/version.h"
#include "platform/whole_file.h"
#include "purge/exit_codes.h"
#include "purge/run_metrics.h"

namespace {

std::string Quoted(const std::string& text) {
  std::string q = "\"";
  for (char ch : text) {
    // Where char is signed, 0xE9 would be negative, and %04X would print it widened with leading
    // Fs; the unsigned value keeps the escape at four digits.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      // An escape takes six characters and the terminator, which fits in eight.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", c);
      q += escape;
    } else {
      q += ch;
    }
  }
  return q + "\"";
}

// A negative size stands for unknown and becomes a bare null, not a quoted text.
std::string Size(int32_t bytes) { return bytes < 0 ? "null" : std::to_string(bytes); }

// The bytes the pack freed (or would free); 0 while either size is unknown.
int64_t Freed(const RunReport& r) {
  if (r.storeBytesBefore < 0 || r.storeBytesAfter < 0) return 0;
  // A store that came out larger gives a negative number here, and the summary prints it as it is.
  return static_cast<int64_t>(r.storeBytesBefore) - r.storeBytesAfter;
}

// The string value of a top-level key of a report, its escapes undone (a
// \u00XX back to its byte); none when the key is missing, null or not a
// string this program writes.
std::optional<std::string> StringValue(const std::string& json, const std::string& key) {
  const std::string opening = "\n  \"" + key + "\": \"";
  const size_t at = json.find(opening);
  if (at == std::string::npos) return std::nullopt;
  std::string value;
  for (size_t i = at + opening.size(); i < json.size(); ++i) {
    const char c = json[i];
    // Only an unescaped quote ends the value; a text cut off before it falls out of the loop and
    // gives none.
    if (c == '"') return value;
    if (c != '\\') {
      value += c;
      continue;
    }
    if (++i >= json.size()) break;
    if (json[i] == '"' || json[i] == '\\') {
      value += json[i];
    } else if (json.compare(i, 3, "u00") == 0 && i + 4 < json.size() &&
               std::isxdigit(static_cast<unsigned char>(json[i + 3])) &&
               std::isxdigit(static_cast<unsigned char>(json[i + 4]))) {
      value += static_cast<char>(std::stoi(json.substr(i + 3, 2), nullptr, 16));
      i += 4;
    } else {
      // Quoted writes no other escape, so the text is not from ReportJson and the whole value is
      // refused.
      break;
    }
  }
  return std::nullopt;
}

// The time IsoTime wrote; none for any other text.
std::optional<std::chrono::sys_seconds> ParseIsoTime(const std::string& text) {
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  int end = 0;
  // The count of six does not prove that the Z was there. %n comes after it and is set only once
  // the Z has matched, so end stays 0 without it; 20 means the text was used up to its last
  // character.
  if (text.size() != 20 ||
      std::sscanf(text.c_str(), "%4d-%2u-%2uT%2u:%2u:%2uZ%n", &y, &mo, &d, &h, &mi, &sec, &end) !=
          6 ||
      end != 20 || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(mo),
                                         std::chrono::day(d)};
  // Without this check 2024-02-30 would roll over to 1 March when turned into sys_days.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(sec);
}

// The one writer of the files a run leaves: the report, the history and the
// metrics are all written whole or not at all, owner and group only.
bool WriteRunFile(const char* what, const std::string& path, const std::string& bytes,
                  std::vector<std::string>& notes) {
  std::string error;
  if (platform::WriteWholeFile(path, bytes, error)) return true;
  notes.push_back("BOXSWEEP: the " + std::string(what) + " " + path + " was not written: " + error);
  return false;
}

// Reports of a night, well above what a run of the largest store writes.
constexpr size_t kReportLimit = size_t{256} << 20;
constexpr size_t kMetricsLimit = size_t{1} << 20;

}  // namespace

// A dry run that ends 0 is no success, so WriteRunFiles keeps the carried time for it instead of
// its own end.
bool Succeeded(const RunEnd& end) { return !end.dryRun && end.exitCode == 0; }

std::string IsoTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the time of day below cannot be negative.
  // For 1718850600 it leaves 19894 days and 9000 seconds, which is 02:30:00 on 2024-06-20.
  const auto seconds = floor<std::chrono::seconds>(t);
  const auto days = floor<std::chrono::days>(seconds);
  const year_month_day date{days};
  const hh_mm_ss time{seconds - days};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

std::string SummaryLine(const RunReport& r, const RunEnd& end) {
  const char* deleted = end.dryRun ? " would be deleted, " : " deleted, ";
  const double seconds = std::chrono::duration<double>(end.ended - end.started).count();
  char time[32];
  // The system clock may be set back during a run; the line then shows 0.0 s, not a negative time.
  std::snprintf(time, sizeof time, "%.1f s", seconds < 0 ? 0.0 : seconds);
  return std::string(end.dryRun ? "BOXSWEEP (dry run): " : "BOXSWEEP: ") +
         std::to_string(r.recordsRead) + " records read, " + std::to_string(r.recordsDeleted) +
         deleted + std::to_string(r.recordsRetained) + " retained, " +
         std::to_string(r.deleteFailures) + " not deleted; " + std::to_string(r.messagesProcessed) +
         " messages processed, " + std::to_string(r.filesDeleted.size()) + " files" + deleted +
         std::to_string(r.filesKept.size()) + " kept; " + std::to_string(Freed(r)) + " bytes" +
         (end.dryRun ? " would be freed" : " freed") + "; exit code " +
         std::to_string(end.exitCode) + " after " + time;
}

std::string ReportJson(const RunReport& r, const RunEnd& end) {
  std::string j = "{\n";
  // The value must already be JSON, so texts pass through Quoted first. The layout of one key per
  // line after two blanks is what StringValue searches for, and the last key goes without a comma.
  auto field = [&j](const char* key, const std::string& value, bool last = false) {
    j += "  \"";
    j += key;
    j += "\": " + value + (last ? "\n" : ",\n");
  };
  // The version has to stay the first key: ReportLastSuccess knows a report by this opening.
  field("version", Quoted(kBoxSweepVersion));
  field("started", Quoted(IsoTime(end.started)));
  field("ended", Quoted(IsoTime(end.ended)));
  field("dry_run", end.dryRun ? "true" : "false");
  field("exit_code", std::to_string(end.exitCode));
  field("data_base", Quoted(end.dataBase));
  field("message_store", Quoted(end.messageStore));
  field("records_read", std::to_string(r.recordsRead));
  field("records_deleted", std::to_string(r.recordsDeleted));
  field("records_retained", std::to_string(r.recordsRetained));
  field("delete_failures", std::to_string(r.deleteFailures));
  field("messages_processed", std::to_string(r.messagesProcessed));
  std::string names = "[";
  for (size_t i = 0; i < r.filesDeleted.size(); ++i) {
    names += (i == 0 ? "" : ", ") + Quoted(r.filesDeleted[i].name);
  }
  field("files_deleted", names + "]");
  std::string kept = "[";
  for (size_t i = 0; i < r.filesKept.size(); ++i) {
    const KeptFile& k = r.filesKept[i];
    kept += std::string(i == 0 ? "" : ", ") + "{\"name\": " + Quoted(k.name) +
            ", \"message\": " + Quoted(k.msgId) + ", \"reason\": " + Quoted(k.reason) + "}";
  }
  field("files_kept", kept + "]");
  field("store_bytes_before", Size(r.storeBytesBefore));
  field("store_bytes_after", Size(r.storeBytesAfter));
  field("mail_directory", Quoted(end.mailDirectory));
  field("last_success", end.lastSuccess ? Quoted(IsoTime(*end.lastSuccess)) : "null", true);
  return j + "}\n";
}

std::optional<std::chrono::sys_seconds> ReportLastSuccess(const std::string& json,
                                                          const std::string& mailDirectory) {
  // rfind from position 0 compares only the start of the text and does not search the rest.
  if (json.rfind("{\n  \"version\": ", 0) != 0) return std::nullopt;
  // A missing key gives an empty optional, which is unequal to every string, so a report without
  // the directory is refused even when mailDirectory is empty.
  if (StringValue(json, "mail_directory") != mailDirectory) return std::nullopt;
  const std::optional<std::string> last = StringValue(json, "last_success");
  return last ? ParseIsoTime(*last) : std::nullopt;
}

std::string HistoryName(std::chrono::sys_days day) {
  const std::chrono::year_month_day date{day};
  char name[32];
  std::snprintf(name, sizeof name, "%04d-%02u-%02u.json", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return name;
}

std::optional<std::chrono::sys_days> HistoryDay(std::string_view name) {
  // A 0 in the form stands for any digit; the other characters must be matched exactly, case
  // included.
  constexpr std::string_view kForm = "0000-00-00.json";
  if (name.size() != kForm.size()) return std::nullopt;
  for (size_t i = 0; i < name.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (kForm[i] == '0' ? !digit : name[i] != kForm[i]) return std::nullopt;
  }
  auto number = [name](size_t at, size_t n) {
    unsigned v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + static_cast<unsigned>(name[i] - '0');
    return v;
  };
  // The loop above has proved these places to be digits: in 2024-06-20.json the year is at 0, the
  // month at 5 and the day at 8.
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(number(0, 4))),
                                         std::chrono::month(number(5, 2)),
                                         std::chrono::day(number(8, 2))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

namespace {

// The nights of the history, by their names; other files are not reports.
std::vector<std::string> HistoryNights(const std::string& dir) {
  std::vector<std::string> nights = platform::OwnFileNames(dir);
  // Callers dereference HistoryDay of these names without a check, which holds only because of
  // this filter.
  std::erase_if(nights, [](const std::string& name) { return !HistoryDay(name); });
  return nights;
}

// The newest of the successes the earlier files carry: each file may have
// missed a night the others saw (a report path changed, metrics added).
std::optional<std::chrono::sys_seconds> CarriedSuccess(const RunFiles& files,
                                                       const std::vector<std::string>& nights,
                                                       const RunEnd& end) {
  std::optional<std::chrono::sys_seconds> carried;
  auto carry = [&carried](std::optional<std::chrono::sys_seconds> last) {
    if (last && (!carried || *last > *carried)) carried = last;
  };
  std::string bytes;
  if (!files.report.empty() && platform::ReadOwnFile(files.report, kReportLimit, bytes)) {
    carry(ReportLastSuccess(bytes, end.mailDirectory));
  }
  if (!files.metrics.empty() && platform::ReadOwnFile(files.metrics, kMetricsLimit, bytes)) {
    carry(MetricsLastSuccess(bytes, end.mailDirectory));
  }
  // The latest night up to the run's own: a report dated ahead of it was left
  // by a clock set wrong, not by the run before.
  std::optional<std::string> latest;
  for (const std::string& name : nights) {
    // Names of one fixed width with leading zeros sort as their dates do, so comparing the strings
    // is enough. For a run of 2024-06-20, a file of that same day left by an earlier run still
    // counts, and one of 2024-06-21 does not.
    if (*HistoryDay(name) <= end.day && (!latest || name > *latest)) latest = name;
  }
  // Just this one night is read; if that fails, no older night is tried.
  if (latest && platform::ReadOwnFile(files.history + "/" + *latest, kReportLimit, bytes)) {
    carry(ReportLastSuccess(bytes, end.mailDirectory));
  }
  return carried;
}

// Removes the reports of nights more than kHistoryNights days before the
// run's, among the run's own files of the history that are so named.
void RemoveOldNights(const std::string& dir, const std::vector<std::string>& nights,
                     std::chrono::sys_days day, std::vector<std::string>& notes) {
  for (const std::string& name : nights) {
    // The limit day itself is kept: with 30 nights, a run of 2024-06-20 keeps 2024-05-21 and
    // removes 2024-05-20.
    if (*HistoryDay(name) >= day - std::chrono::days(kHistoryNights)) continue;
    std::string error;
    if (!platform::RemoveOwnFile(dir, name, error)) {
      // A failed removal gives a line only; it changes neither the exit code nor the result of
      // WriteRunFiles.
      notes.push_back("BOXSWEEP: the old report " + dir + "/" + name +
                      " was not removed: " + error);
    }
  }
}

}  // namespace

bool WriteRunFiles(const RunFiles& files, const RunReport& report, RunEnd& end,
                   std::vector<std::string>& notes) {
  // Listed for a dry run too, since the carried success may come from the history even when
  // nothing is added to it.
  const std::vector<std::string> nights =
      files.history.empty() ? std::vector<std::string>() : HistoryNights(files.history);
  const std::optional<std::chrono::sys_seconds> carried = CarriedSuccess(files, nights, end);
  // Each file tells the exit code as it stands when the file is made.
  auto settle = [&]() {
    // Worked out anew for each file: once a write has failed, Succeeded turns false and the time
    // falls back from this run's end to the carried one.
    end.lastSuccess =
        Succeeded(end) ? std::chrono::floor<std::chrono::seconds>(end.ended) : carried;
  };
  auto json = [&]() {
    settle();
    return ReportJson(report, end);
  };
  bool written = true;
  auto failed = [&]() {
    written = false;
    // Only a 0 is replaced, so a run that had already failed keeps its first and more telling
    // code.
    if (end.exitCode == 0) end.exitCode = static_cast<uint8_t>(ExitCode::kWriteFailed);
  };
  if (!files.report.empty() && !WriteRunFile("report", files.report, json(), notes)) failed();
  if (!files.history.empty() && !end.dryRun) {
    std::string error;
    if (!platform::MakeOwnDirectory(files.history, error)) {
      notes.push_back("BOXSWEEP: the history " + files.history + " was not written: " + error);
      failed();
    } else if (!WriteRunFile("report", files.history + "/" + HistoryName(end.day), json(), notes)) {
      failed();
    }
    // Works on the list taken before the night's report was written, and runs even when that write
    // failed.
    RemoveOldNights(files.history, nights, end.day, notes);
  }
  if (!files.metrics.empty()) {
    // The metrics do not go through json(), so the last success must be settled here, after any
    // failure above has changed the exit code.
    settle();
    if (!WriteRunFile("metrics file", files.metrics, MetricsText(report, end), notes)) failed();
  }
  return written;
}
