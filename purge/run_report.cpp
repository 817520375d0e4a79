/*
 * Turns a finished run's counts into the closing summary line and the JSON report. Both only read
 * the same RunReport and RunEnd, so they can be made in either order once the end time and exit
 * code are filled in. In the JSON, texts go through Quoted and store sizes through Size, while the
 * summary takes its byte figure from Freed. Nothing is written out here; the caller receives
 * strings.
 */
#include "purge/run_report.h"

#include <cstdio>

#include "platform/version.h"

namespace {

// Works byte by byte and yields printable ASCII only, so a UTF-8 sequence of two bytes comes out
// as two escaped characters.
std::string Quoted(const std::string& text) {
  std::string q = "\"";
  for (char ch : text) {
    // Where char is signed, byte 0xE9 would otherwise be negative and print as FFFFFFE9 instead of
    // 00E9.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      // An escape takes six characters and the terminator, so eight bytes are enough.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", c);
      q += escape;
    } else {
      q += ch;
    }
  }
  return q + "\"";
}

// A negative size is the mark for "not known" and becomes a bare JSON null, not a quoted word.
std::string Size(int32_t bytes) { return bytes < 0 ? "null" : std::to_string(bytes); }

// The bytes the pack freed (or would free); 0 while either size is unknown.
int64_t Freed(const RunReport& r) {
  if (r.storeBytesBefore < 0 || r.storeBytesAfter < 0) return 0;
  // Not clamped: a store that came out larger gives a negative figure.
  return static_cast<int64_t>(r.storeBytesBefore) - r.storeBytesAfter;
}

}  // namespace

std::string IsoTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day positive before 1970: -1 s becomes
  // 23:59:59 on 1969-12-31. The unit is spelled in full because the variable being declared hides
  // the short name.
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
  // Serves both the record count and the file count, so its spaces and comma must fit after
  // either.
  const char* deleted = end.dryRun ? " would be deleted, " : " deleted, ";
  const double seconds = std::chrono::duration<double>(end.ended - end.started).count();
  char time[32];
  // The system clock can be set back during a run; a negative duration is then shown as 0.0.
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
  // Expects value to be finished JSON text and key to need no escaping. Exactly the final field
  // passes last, since JSON allows no trailing comma; a field added at the end must take that
  // over.
  auto field = [&j](const char* key, const std::string& value, bool last = false) {
    j += "  \"";
    j += key;
    j += "\": " + value + (last ? "\n" : ",\n");
  };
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
  // Built by hand with the separator before every entry but the first, so an empty list gives
  // "[]". The message identifier of a deleted file is not written.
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
  field("store_bytes_after", Size(r.storeBytesAfter), true);
  return j + "}\n";
}
