// The report and the summary made from a run's counts: names with any bytes
// stay valid JSON, times are UTC, sizes not known are null; the last success
// read back only from a report of the same mail directory; the names of the
// nightly reports.
#include "purge/run_report.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A run end with exit code 0, no last success and fixed paths; the backslashes in the store path
// give the JSON tests something to escape.
RunEnd At(int64_t seconds, bool dryRun = false) {
  RunEnd end;
  end.dryRun = dryRun;
  end.started = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  // The half second shows in the summary as 1.5 s, while IsoTime cuts it off.
  end.ended = end.started + std::chrono::milliseconds(1500);
  end.dataBase = "E-mail.dat";
  end.messageStore = "C:\\MAIL\\e-mail.msg";
  end.mailDirectory = "/srv/mail";
  return end;
}

TEST(RunReportTest, TimesAreUtcToTheSecond) {
  EXPECT_EQ(IsoTime(At(0).started), "1970-01-01T00:00:00Z");
  EXPECT_EQ(IsoTime(At(1718850600).started), "2024-06-20T02:30:00Z");
  // This time and the next lie 86401 seconds apart, one second more than a day, so 29 February
  // 2000 must lie between them. A calendar without that leap day would fail here.
  EXPECT_EQ(IsoTime(At(951782399).started), "2000-02-28T23:59:59Z");
  EXPECT_EQ(IsoTime(At(951868800).started), "2000-03-01T00:00:00Z");
}

TEST(RunReportTest, NamesOfAnyBytesStayValidJson) {
  RunReport r;
  r.filesDeleted.push_back({"A\"B\\C.TXT", "M1"});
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
  EXPECT_NE(json.find("\"store_bytes_before\": null,\n  \"store_bytes_after\": null,\n"),
            std::string::npos)
      << json;
  // The line breaks of the layout are the only control characters allowed; every byte of a name
  // must have come out as printable ASCII.
  for (char c : json) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << static_cast<int>(c);
}

TEST(RunReportTest, TheSummaryIsOneLineOfTheCounts) {
  // The counts add up as those of a run would: 5 read are 2 deleted, 2 retained and 1 not deleted,
  // and 1000 less 600 bytes gives the 400 freed.
  RunReport r;
  r.recordsRead = 5;
  r.recordsDeleted = 2;
  r.recordsRetained = 2;
  r.deleteFailures = 1;
  r.messagesProcessed = 4;
  r.filesDeleted.push_back({"A.TXT", "M1"});
  r.storeBytesBefore = 1000;
  r.storeBytesAfter = 600;
  RunEnd end = At(0);
  end.exitCode = 9;
  EXPECT_EQ(SummaryLine(r, end),
            "BOXSWEEP: 5 records read, 2 deleted, 2 retained, 1 not deleted; 4 messages "
            "processed, 1 files deleted, 0 kept; 400 bytes freed; exit code 9 after 1.5 s");
  // The same counts again: a dry run changes the wording of what was deleted and freed, but not
  // the numbers.
  EXPECT_EQ(SummaryLine(r, At(0, true)),
            "BOXSWEEP (dry run): 5 records read, 2 would be deleted, 2 retained, 1 not deleted; 4 "
            "messages processed, 1 files would be deleted, 0 kept; 400 bytes would be freed; "
            "exit code 0 after 1.5 s");
}

// The last success goes from report to report only where the report was
// written for the same mail directory, whatever bytes its name holds.
TEST(RunReportTest, TheLastSuccessIsReadBackOnlyForTheSameMailDirectory) {
  using std::chrono::sys_seconds;
  RunReport r;
  for (const std::string& dir :
       {std::string("/srv/mail"), std::string("/srv/m\"a\\il"), std::string("/srv/\x81\x01\xFF")}) {
    // Each directory name must survive the way through Quoted and back through StringValue: a
    // plain one, one with a quote and a backslash, and one with a control character and bytes
    // above 127.
    RunEnd end = At(1718850600);
    end.mailDirectory = dir;
    // Exactly one day before the start of the run, so a mix-up with the started or ended time
    // would show.
    end.lastSuccess = sys_seconds(std::chrono::seconds(1718764200));
    const std::string json = ReportJson(r, end);
    // Matching up to the closing brace also proves that the last key has no comma after it.
    EXPECT_NE(json.find("\"last_success\": \"2024-06-19T02:30:00Z\"\n}\n"), std::string::npos)
        << json;
    EXPECT_EQ(ReportLastSuccess(json, dir), end.lastSuccess) << json;
    // A longer name and, below, a shorter one that begins the same must both be refused: the
    // directory is compared whole, not by its beginning.
    EXPECT_EQ(ReportLastSuccess(json, dir + "x"), std::nullopt) << dir;
    EXPECT_EQ(ReportLastSuccess(json, "/srv"), std::nullopt) << dir;
    // With no success recorded the key is still written, as null, and reads back as none although
    // the directory matches.
    end.lastSuccess.reset();
    const std::string none = ReportJson(r, end);
    EXPECT_NE(none.find("\"last_success\": null\n}\n"), std::string::npos) << none;
    EXPECT_EQ(ReportLastSuccess(none, dir), std::nullopt);
  }
  // Texts that are not a report of this program carry nothing.
  for (const char* text :
       {"", "{}",
        "{\n  \"mail_directory\": \"/srv/mail\",\n  \"last_success\": \"2024-06-19T02:30:00Z\"\n}",
        "{\n  \"version\": \"1\",\n  \"mail_directory\": \"/srv/mail\",\n  \"last_success\": "
        "\"2024-02-30T02:30:00Z\"\n}",
        "{\n  \"version\": \"1\",\n  \"mail_directory\": \"/srv/mail\",\n  \"last_success\": "
        "\"2024-06-19T02:30:00\"\n}",
        "{\n  \"version\": \"1\",\n  \"mail_directory\": \"/srv/mail\",\n  \"last_success\": "
        "\"2024-06-19T02:30:00Z"}) {
    // In order: an empty text, an empty object, a report that does not open with the version, a 30
    // February, a time without its Z, and a value whose closing quote is cut off.
    EXPECT_EQ(ReportLastSuccess(text, "/srv/mail"), std::nullopt) << text;
  }
  // The same hand-written shape with nothing wrong in it is accepted, so the refusals above come
  // from the one defect in each text and not from the shape.
  EXPECT_EQ(ReportLastSuccess("{\n  \"version\": \"1\",\n  \"mail_directory\": \"/srv/mail\",\n  "
                              "\"last_success\": \"2024-06-19T02:30:00Z\"\n}\n",
                              "/srv/mail"),
            sys_seconds(std::chrono::seconds(1718764200)));
}

TEST(RunReportTest, HistoryNamesAreExactlyTheDatesOfTheCalendar) {
  using namespace std::chrono;
  const sys_days day = sys_days(year(2024) / June / 20);
  EXPECT_EQ(HistoryName(day), "2024-06-20.json");
  // One-digit months and days are padded with a zero, which the fixed form of HistoryDay and the
  // sorting by name depend on.
  EXPECT_EQ(HistoryName(sys_days(year(1999) / January / 2)), "1999-01-02.json");
  EXPECT_EQ(HistoryDay("2024-06-20.json"), day);
  EXPECT_EQ(HistoryDay("2024-02-29.json"), sys_days(year(2024) / February / 29));
  for (const char* name :
       {"2024-6-20.json", "2024-06-20.JSON", "2024-06-20.json.tmp1.0", "x2024-06-20.json",
        "2024-06-20json", "2024-06-20.jso", "2023-02-29.json", "2024-13-01.json", "2024-00-10.json",
        "2024-06-31.json", "2024-06-00.json", "2024_06_20.json", "+024-06-20.json",
        "2024-06-2a.json", "", "latest.json"}) {
    // Some names fail by length, such as the one ending in .tmp1.0; some by a single character at
    // the right length, such as the leading plus sign; and some have the right form but no such
    // day, such as 2023-02-29.
    EXPECT_EQ(HistoryDay(name), std::nullopt) << name;
  }
}

}  // namespace
