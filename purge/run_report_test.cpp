// The report and the summary made from a run's counts: names with any bytes
// stay valid JSON, times are UTC, sizes not known are null.
#include "purge/run_report.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Makes a run that starts the given number of seconds after the 1970 epoch and lasts 1.5 s, which
// is the duration the summary test expects. The exit code stays 0 unless a test sets it.
RunEnd At(int64_t seconds, bool dryRun = false) {
  RunEnd end;
  end.dryRun = dryRun;
  end.started = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  end.ended = end.started + std::chrono::milliseconds(1500);
  end.dataBase = "E-mail.dat";
  end.messageStore = "C:\\MAIL\\e-mail.msg";
  return end;
}

TEST(RunReportTest, TimesAreUtcToTheSecond) {
  EXPECT_EQ(IsoTime(At(0).started), "1970-01-01T00:00:00Z");
  EXPECT_EQ(IsoTime(At(1718850600).started), "2024-06-20T02:30:00Z");
  // This value and the next are 86401 seconds apart, one second more than a day, so they show that
  // 29 February 2000 is counted: without it the second would read 2 March.
  EXPECT_EQ(IsoTime(At(951782399).started), "2000-02-28T23:59:59Z");
  EXPECT_EQ(IsoTime(At(951868800).started), "2000-03-01T00:00:00Z");
}

TEST(RunReportTest, NamesOfAnyBytesStayValidJson) {
  RunReport r;
  r.filesDeleted.push_back({"A\"B\\C.TXT", "M1"});
  // Covers both escaped ranges: 0x81 and 0xE9 lie above ASCII, 0x01 is a control character.
  r.filesDeleted.push_back({std::string("\x81\xE9\x01.TXT"), "M2"});
  r.filesKept.push_back({"..\\UP.TXT", "M3", "not a plain file name"});
  const std::string json = ReportJson(r, At(0));
  EXPECT_NE(json.find("\"files_deleted\": [\"A\\\"B\\\\C.TXT\", \"\\u0081\\u00E9\\u0001.TXT\"],"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"files_kept\": [{\"name\": \"..\\\\UP.TXT\", \"message\": \"M3\", "
                      "\"reason\": \"not a plain file name\"}],"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"message_store\": \"C:\\\\MAIL\\\\e-mail.msg\","), std::string::npos);
  // The store was never reached: its sizes are not known.
  EXPECT_NE(json.find("\"store_bytes_before\": null,\n  \"store_bytes_after\": null\n}\n"),
            std::string::npos)
      << json;
  // Checks the whole object, not just the names. Newlines are allowed because they lay out the
  // fields; a raw byte above 127 fails whether char is signed or not.
  for (char c : json) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << static_cast<int>(c);
}

TEST(RunReportTest, TheSummaryIsOneLineOfTheCounts) {
  RunReport r;
  r.recordsRead = 5;
  r.recordsDeleted = 2;
  r.recordsRetained = 2;
  r.deleteFailures = 1;
  r.messagesProcessed = 4;
  r.filesDeleted.push_back({"A.TXT", "M1"});
  // 1000 before and 600 after give the 400 bytes expected in both lines.
  r.storeBytesBefore = 1000;
  r.storeBytesAfter = 600;
  RunEnd end = At(0);
  end.exitCode = 9;
  EXPECT_EQ(SummaryLine(r, end),
            "BOXSWEEP: 5 records read, 2 deleted, 2 retained, 1 not deleted; 4 messages "
            "processed, 1 files deleted, 0 kept; 400 bytes freed; exit code 9 after 1.5 s");
  // The same counts with a fresh RunEnd: the exit code is back to 0, and only the wording for
  // deleted and freed changes. The failure count reads "not deleted" in both.
  EXPECT_EQ(SummaryLine(r, At(0, true)),
            "BOXSWEEP (dry run): 5 records read, 2 would be deleted, 2 retained, 1 not deleted; 4 "
            "messages processed, 1 files would be deleted, 0 kept; 400 bytes would be freed; "
            "exit code 0 after 1.5 s");
}

}  // namespace
