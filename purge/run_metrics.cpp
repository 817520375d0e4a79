/*
 * Turns a run's figures into Prometheus text and reads one of them back. MetricsText sends each
 * figure through one local helper, which writes the HELP and TYPE lines and then the sample when
 * there is a value. MetricsLastSuccess searches such a text for the sample line of one directory.
 * Both build that line from kLastSuccess and LabelValue, so a change to the line's layout on one
 * side has to be made on the other.
 */
#include "purge/run_metrics.h"

#include <cstdio>
#include <string_view>

namespace {

constexpr std::string_view kLastSuccess = "boxsweep_last_success_timestamp_seconds";

// The length of the UTF-8 sequence at text[at], or 0 when none starts there
// (overlong forms, surrogates and values past U+10FFFF included).
size_t Utf8Length(std::string_view text, size_t at) {
  // at must lie below text.size(). The byte is made unsigned because a negative char would pass
  // the ASCII test below.
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return 1;
  size_t n = 0;
  // Bounds for the second byte alone; later bytes may be anything from 0x80 to 0xBF. Four lead
  // bytes narrow them: after E0 or F0 a lower second byte would be an overlong form, after ED a
  // higher one a surrogate, after F4 a higher one a code past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused here, before the loop could read past it.
  if (at + n > text.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
  }
  return n;
}

std::string Seconds(std::chrono::system_clock::time_point t) {
  return std::to_string(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

}  // namespace

std::string LabelValue(const std::string& text) {
  std::string v;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\\' || c == '"') {
      v += '\\';
      v += c;
    } else if (c == '\n') {
      v += "\\n";
    } else if (const size_t n = Utf8Length(text, i); n > 0) {
      // The whole sequence is copied and stepped over at once, so the single step at the loop's
      // end must be skipped.
      v.append(text, i, n);
      i += n;
      continue;
    } else {
      // One U+FFFD stands for one byte, and the next byte is judged afresh: ED A0 80 gives three
      // of them.
      v += "\xEF\xBF\xBD";
    }
    ++i;
  }
  return v;
}

std::string MetricsText(const RunReport& r, const RunEnd& end) {
  const std::string labels = "{mail_directory=\"" + LabelValue(end.mailDirectory) + "\"}";
  std::string text;
  auto family = [&](std::string_view name, const char* help, const std::string& value) {
    text += "# HELP ";
    text += name;
    text += ' ';
    text += help;
    text += "\n# TYPE ";
    text += name;
    text += " gauge\n";
    // A family without a value keeps its HELP and TYPE lines but gets no sample.
    if (value.empty()) return;
    text += name;
    text += labels + " " + value + "\n";
  };
  // Only a negative size means unknown; 0 is a real size and gets its sample.
  auto size = [](int32_t bytes) { return bytes < 0 ? std::string() : std::to_string(bytes); };
  // The system clock can be set back during a run, which would make this negative; it is then
  // written as 0.000.
  const double seconds = std::chrono::duration<double>(end.ended - end.started).count();
  char runSeconds[32];
  std::snprintf(runSeconds, sizeof runSeconds, "%.3f", seconds < 0 ? 0.0 : seconds);
  family("boxsweep_last_run_timestamp_seconds",
         "When the last run of boxsweep ended, in seconds since 1970-01-01 UTC.",
         Seconds(end.ended));
  // Without a known success the value is 0, which MetricsLastSuccess reads as none.
  family(kLastSuccess,
         "When the last run that ended with exit code 0 (not a dry run) ended; 0 while none "
         "is known.",
         end.lastSuccess ? std::to_string(end.lastSuccess->time_since_epoch().count()) : "0");
  family("boxsweep_exit_code", "The exit code of the last run (0: the night's work was done).",
         std::to_string(end.exitCode));
  family("boxsweep_run_seconds", "How long the last run took.", runSeconds);
  family("boxsweep_dry_run",
         "1 when the last run was a dry run: its counts are what a run would have done.",
         end.dryRun ? "1" : "0");
  family("boxsweep_records_read", "Data-base records the last run's purge walk read.",
         std::to_string(r.recordsRead));
  family("boxsweep_records_deleted", "Data-base records the last run deleted.",
         std::to_string(r.recordsDeleted));
  family("boxsweep_records_retained", "Data-base records the last run kept.",
         std::to_string(r.recordsRetained));
  family("boxsweep_delete_failures", "Record deletes the record manager refused in the last run.",
         std::to_string(r.deleteFailures));
  family("boxsweep_messages_processed", "Messages of the store the last run's sweep looked at.",
         std::to_string(r.messagesProcessed));
  family("boxsweep_files_deleted", "Attachment files the last run deleted.",
         std::to_string(r.filesDeleted.size()));
  family("boxsweep_files_kept", "Attachment files the last run kept with a reason.",
         std::to_string(r.filesKept.size()));
  family("boxsweep_store_before_bytes",
         "The message store's size before the last run packed it; no sample when the run did "
         "not reach the pack.",
         size(r.storeBytesBefore));
  family("boxsweep_store_after_bytes", "The message store's size after the last run packed it.",
         size(r.storeBytesAfter));
  return text;
}

std::optional<std::chrono::sys_seconds> MetricsLastSuccess(const std::string& text,
                                                           const std::string& mailDirectory) {
  // The line feed in front ties the match to the start of a line, and the closing quote keeps /srv
  // from matching /srv/mail.
  const std::string line =
      "\n" + std::string(kLastSuccess) + "{mail_directory=\"" + LabelValue(mailDirectory) + "\"} ";
  const size_t at = text.find(line);
  if (at == std::string::npos) return std::nullopt;
  int64_t seconds = 0;
  size_t i = at + line.size();
  const size_t first = i;
  // At most 18 digits are taken, so the sum cannot overflow int64_t. A longer number stops at its
  // 19th digit, which is not a line feed, and is refused below.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && i - first < 18; ++i) {
    seconds = seconds * 10 + (text[i] - '0');
  }
  // The digits must run right up to a line feed, so a text cut short within the number is not
  // taken for a smaller, earlier time.
  if (i == first || i >= text.size() || text[i] != '\n' || seconds == 0) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}
