// The metrics text: what Prometheus's own checker accepts, for any mail
// directory name, and the last success read back only from the metrics of the
// same directory.
#include "purge/run_metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/test_temp_root.h"

namespace {

namespace fs = std::filesystem;

// The run lasts 2.25 s, so that its end falls inside a second: the timestamp must come out rounded
// down, as 1718850602, while the duration keeps its fraction, 2.250.
RunEnd End(const std::string& dir) {
  RunEnd end;
  end.started = std::chrono::system_clock::time_point(std::chrono::seconds(1718850600));
  end.ended = end.started + std::chrono::milliseconds(2250);
  end.mailDirectory = dir;
  return end;
}

// promtool's verdict on text ("" when clean), or "no promtool" when it is not
// installed.
std::string PromtoolVerdict(const std::string& text) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return "no promtool";
  const fs::path dir = test_support::MakeTestDirectory("metrics_test");
  // This verdict is neither empty nor "no promtool", so the test fails here rather than being
  // skipped.
  if (dir.empty()) return "no temporary directory";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(dir / "m.prom", std::ios::binary) << text;
  const std::string command = "promtool check metrics < '" + (dir / "m.prom").string() + "' > '" +
                              (dir / "out").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(dir / "out");
  // The output is held in memory before the directory that contains it is removed.
  std::string out((std::istreambuf_iterator<char>(in)), {});
  // With an error code remove_all reports a failure instead of throwing, so a failed clean-up does
  // not change the verdict.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  // Output is returned even with status 0, so a mere remark from promtool also fails the
  // comparison with "".
  return status == 0 ? out : "status " + std::to_string(status) + ": " + out;
}

TEST(RunMetricsTest, LabelValuesAreEscapedAsTheFormatRequires) {
  EXPECT_EQ(LabelValue("/srv/mail"), "/srv/mail");
  EXPECT_EQ(LabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  // Valid sequences of two bytes (C3 A9) and three bytes (E2 82 AC) pass through unchanged.
  EXPECT_EQ(LabelValue("/srv/caf\xC3\xA9/\xE2\x82\xAC"), "/srv/caf\xC3\xA9/\xE2\x82\xAC");
  // Bytes that are not UTF-8: a lone continuation, a cut sequence, an
  // overlong form, a surrogate, a code past U+10FFFF.
  EXPECT_EQ(LabelValue("\x81x\xC3"), "\xEF\xBF\xBDx\xEF\xBF\xBD");
  // C0 can start no sequence and AF is then a lone continuation byte, hence two replacements.
  EXPECT_EQ(LabelValue("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(LabelValue("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // F4 90 would begin U+110000, just past the limit. The lead byte is refused and the three
  // continuation bytes then fail one by one.
  EXPECT_EQ(LabelValue("\xF4\x90\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(RunMetricsTest, PrometheusReadsTheMetricsOfAnyRun) {
  RunReport done;
  done.recordsRead = 5;
  done.recordsDeleted = 3;
  done.recordsRetained = 2;
  done.messagesProcessed = 4;
  done.filesDeleted.push_back({"A.TXT", "M1"});
  done.filesKept.push_back({"..\\B.TXT", "M2", "not a plain file name"});
  done.storeBytesBefore = 1000;
  done.storeBytesAfter = 600;
  RunEnd good = End("/srv/mail");
  // lastSuccess holds whole seconds, so the end of the run, 1718850602.25, has to be rounded down
  // first.
  good.lastSuccess = std::chrono::floor<std::chrono::seconds>(good.ended);
  const std::string text = MetricsText(done, good);
  // Each expected line includes its line feed, so a value with further digits, such as 50 for 5,
  // would not match.
  for (const char* line : {
           "# TYPE boxsweep_last_run_timestamp_seconds gauge\n",
           "boxsweep_last_run_timestamp_seconds{mail_directory=\"/srv/mail\"} 1718850602\n",
           "boxsweep_last_success_timestamp_seconds{mail_directory=\"/srv/mail\"} 1718850602\n",
           "boxsweep_exit_code{mail_directory=\"/srv/mail\"} 0\n",
           "boxsweep_run_seconds{mail_directory=\"/srv/mail\"} 2.250\n",
           "boxsweep_dry_run{mail_directory=\"/srv/mail\"} 0\n",
           "boxsweep_records_read{mail_directory=\"/srv/mail\"} 5\n",
           "boxsweep_records_deleted{mail_directory=\"/srv/mail\"} 3\n",
           "boxsweep_records_retained{mail_directory=\"/srv/mail\"} 2\n",
           "boxsweep_delete_failures{mail_directory=\"/srv/mail\"} 0\n",
           "boxsweep_messages_processed{mail_directory=\"/srv/mail\"} 4\n",
           "boxsweep_files_deleted{mail_directory=\"/srv/mail\"} 1\n",
           "boxsweep_files_kept{mail_directory=\"/srv/mail\"} 1\n",
           "boxsweep_store_before_bytes{mail_directory=\"/srv/mail\"} 1000\n",
           "boxsweep_store_after_bytes{mail_directory=\"/srv/mail\"} 600\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // A failed run that never reached the store, in a directory whose name
  // needs every escape, and a dry run.
  RunEnd failed = End("/srv/m \"a\"\\il\n\x81");
  failed.exitCode = 4;
  RunEnd dry = End("/srv/mail");
  dry.dryRun = true;
  // The three texts cover both forms of the size families, with and without a sample, and a label
  // that needs escaping.
  for (const std::string& t : {text, MetricsText(RunReport{}, failed), MetricsText(done, dry)}) {
    const std::string verdict = PromtoolVerdict(t);
    if (verdict == "no promtool") GTEST_SKIP() << "promtool (Debian's prometheus) is not installed";
    EXPECT_EQ(verdict, "") << t;
  }
  const std::string failedText = MetricsText(RunReport{}, failed);
  // The brace limits the search to a sample; the family's HELP and TYPE lines are still in the
  // text, with a blank after the name or before the help.
  EXPECT_EQ(failedText.find("boxsweep_store_before_bytes{"), std::string::npos) << failedText;
  EXPECT_NE(failedText.find("boxsweep_last_success_timestamp_seconds{mail_directory=\"/srv/m "
                            "\\\"a\\\"\\\\il\\n\xEF\xBF\xBD\"} 0\n"),
            std::string::npos)
      << failedText;
}

TEST(RunMetricsTest, TheLastSuccessIsReadBackOnlyForTheSameMailDirectory) {
  // One day before the start time that End sets, so reading back the last run's timestamp by
  // mistake would not pass.
  const std::chrono::sys_seconds when(std::chrono::seconds(1718764200));
  // The second name holds a quote, a backslash and a line feed, so reading back works only if the
  // search escapes the name just as the writer did.
  for (const std::string dir : {"/srv/mail", "/srv/m\"a\\il\n"}) {
    RunEnd end = End(dir);
    // A failed run still carries the earlier success; the exit code has no say in what is read
    // back.
    end.exitCode = 4;
    end.lastSuccess = when;
    const std::string text = MetricsText(RunReport{}, end);
    EXPECT_EQ(MetricsLastSuccess(text, dir), when) << text;
    // Neither a longer name nor, below, a mere prefix of the directory may match, since the label
    // is compared up to its closing quote.
    EXPECT_EQ(MetricsLastSuccess(text, dir + "x"), std::nullopt);
    EXPECT_EQ(MetricsLastSuccess(text, "/srv"), std::nullopt);
    // With no success the sample is written as 0, and that must come back as none, not as 1970.
    end.lastSuccess.reset();
    EXPECT_EQ(MetricsLastSuccess(MetricsText(RunReport{}, end), dir), std::nullopt);
  }
  const std::string line = "boxsweep_last_success_timestamp_seconds{mail_directory=\"/srv/mail\"} ";
  // In order: a letter after the digits, no digits, an exponent, no final line feed, a minus sign,
  // no line feed before the name, and 20 digits, of which the reader takes only 18.
  for (const std::string& text :
       {"\n" + line + "17187642x\n", "\n" + line + "\n", "\n" + line + "1e9\n",
        "\n" + line + "1718764200", "\n" + line + "-1\n", line + "1718764200\n",
        "\n" + line + "99999999999999999999\n"}) {
    EXPECT_EQ(MetricsLastSuccess(text, "/srv/mail"), std::nullopt) << text;
  }
  // Other lines may come first, so long as the sample starts a line of its own.
  EXPECT_EQ(MetricsLastSuccess("# HELP x\n" + line + "1718764200\n", "/srv/mail"), when);
}

}  // namespace
