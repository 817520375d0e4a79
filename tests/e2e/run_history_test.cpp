// --metrics and --history, run for real: the metrics of a good, a failed and
// a dry run are what Prometheus reads; the last success is carried from the
// files of earlier runs only when they are the run's own plain files and name
// its mail directory; the history keeps one report a night and removes only
// the run's own reports of nights gone by; nothing is readable by others.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The value of the sample of a metric (its text after the labels), or
// "<none>".
std::string Metric(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name + "{");
  if (at == std::string::npos) return "<none>";
  const size_t from = text.find("} ", at) + 2;
  return text.substr(from, text.find('\n', from) - from);
}

// promtool's verdict on the file ("" when clean).
std::string Promtool(const std::string& path) {
  const std::string out = path + ".promtool";
  const int status =
      std::system(("promtool check metrics < '" + path + "' > '" + out + "' 2>&1").c_str());
  std::string said = ReadFile(out);
  fs::remove(out);
  return status == 0 ? said : "status " + std::to_string(status) + ": " + said;
}

bool HavePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A success long before the runs of the tests: 2023-11-14T22:13:20Z.
constexpr const char* kOldSuccess = "1700000000";
constexpr const char* kOldSuccessIso = "\"2023-11-14T22:13:20Z\"";

class RunHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeMailDataBase(dir_, "E-mail.dat",
                     {MailRecord("NEW01", {2024, 6, 19}), MailRecord("OLD01", {2024, 1, 1}),
                      MailRecord("OLD02", {2024, 5, 1})});
    MakeMailStore();
    mailDirectory_ = fs::canonical(dir_.path()).string();
  }
  void MakeMailStore() {
    fs::remove(dir_.File("e-mail.msg"));
    MakeStore(dir_, "e-mail.msg",
              "structure\n  TO FILELIST\nend\n"
              "record OLD01 capacity=400\n  \"a\" { file O1.TXT file O2.TXT }\nend\n"
              "record NEW01\n  \"c\" { file N1.TXT }\nend\n");
    for (const char* f : {"O1.TXT", "O2.TXT", "N1.TXT"}) WriteFile(dir_.File(f), f);
  }
  RunResult Boxsweep(const std::vector<std::string>& args) {
    return RunProgram(Binary("boxsweep"), args, dir_.path(),
                      {{"BOXSWEEP_TODAY", "2024-06-20"}, {"BTRCOMMAND", ""}});
  }
  // The metrics and the report of an earlier run of this mail directory
  // whose last success was kOldSuccess.
  std::string OldMetrics(const std::string& dir) const {
    return "# HELP boxsweep_last_success_timestamp_seconds x\n"
           "boxsweep_last_success_timestamp_seconds{mail_directory=\"" +
           dir + "\"} " + kOldSuccess + "\n";
  }
  std::string OldReport(const std::string& dir) const {
    return "{\n  \"version\": \"1\",\n  \"mail_directory\": \"" + dir +
           "\",\n  \"last_success\": " + kOldSuccessIso + "\n}\n";
  }
  TempDir dir_;
  TempDir out_;  // the report, the metrics and the history
  std::string mailDirectory_;
  ServerGuard server_;
};

TEST_F(RunHistoryTest, TheMetricsOfAGoodAFailedAndADryRun) {
  const std::string metrics = out_.File("boxsweep.prom");
  const std::string report = out_.File("last.json");
  const std::vector<std::string> files = {"--metrics", metrics, "--report=" + report};
  auto check = [&](const char* run) {
    if (HavePromtool()) {
      EXPECT_EQ(Promtool(metrics), "") << run;
    }
    const std::string m = ReadFile(metrics);
    EXPECT_NE(m.find("boxsweep_exit_code{mail_directory=\"" + mailDirectory_ + "\"} "),
              std::string::npos)
        << m;
    EXPECT_EQ(ReportValue(ReadFile(report), "mail_directory"), "\"" + mailDirectory_ + "\"") << run;
    return m;
  };

  RunResult good = Boxsweep(files);
  ASSERT_EQ(good.exit_code, 0) << good.err;
  std::string m = check("good");
  std::string r = ReadFile(report);
  EXPECT_EQ(Metric(m, "boxsweep_exit_code"), "0");
  EXPECT_EQ(Metric(m, "boxsweep_dry_run"), "0");
  EXPECT_EQ(Metric(m, "boxsweep_last_success_timestamp_seconds"),
            Metric(m, "boxsweep_last_run_timestamp_seconds"));
  EXPECT_EQ(ReportValue(r, "last_success"), ReportValue(r, "ended"));
  EXPECT_EQ(Metric(m, "boxsweep_records_read"), "3");
  EXPECT_EQ(Metric(m, "boxsweep_records_deleted"), "2");
  EXPECT_EQ(Metric(m, "boxsweep_records_retained"), "1");
  EXPECT_EQ(Metric(m, "boxsweep_delete_failures"), "0");
  EXPECT_EQ(Metric(m, "boxsweep_messages_processed"), "2");
  EXPECT_EQ(Metric(m, "boxsweep_files_deleted"), "2");
  EXPECT_EQ(Metric(m, "boxsweep_files_kept"), "0");
  EXPECT_EQ(Metric(m, "boxsweep_store_before_bytes"), ReportValue(r, "store_bytes_before"));
  EXPECT_EQ(Metric(m, "boxsweep_store_after_bytes"), ReportValue(r, "store_bytes_after"));
  EXPECT_NE(Metric(m, "boxsweep_run_seconds"), "<none>");

  // From here on the last success is an old one, so that a run that took its
  // own end for a success would show.
  WriteFile(metrics, OldMetrics(mailDirectory_));
  WriteFile(report, OldReport(mailDirectory_));
  RunResult dry = Boxsweep({"--dry-run", "--metrics", metrics, "--report", report});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  m = check("dry");
  EXPECT_EQ(Metric(m, "boxsweep_dry_run"), "1");
  EXPECT_EQ(Metric(m, "boxsweep_exit_code"), "0");
  EXPECT_EQ(Metric(m, "boxsweep_last_success_timestamp_seconds"), kOldSuccess);
  EXPECT_EQ(ReportValue(ReadFile(report), "last_success"), kOldSuccessIso);

  fs::remove(dir_.File("e-mail.msg"));
  RunResult failed = Boxsweep(files);
  ASSERT_EQ(failed.exit_code, 4) << failed.err;
  m = check("failed");
  EXPECT_EQ(Metric(m, "boxsweep_exit_code"), "4");
  EXPECT_EQ(Metric(m, "boxsweep_last_success_timestamp_seconds"), kOldSuccess);
  EXPECT_EQ(ReportValue(ReadFile(report), "last_success"), kOldSuccessIso);
  EXPECT_EQ(Metric(m, "boxsweep_store_before_bytes"), "<none>");
  if (!HavePromtool()) GTEST_SKIP() << "promtool (Debian's prometheus) is not installed";
}

// A file read back to carry the last success over is trusted only when it is
// a plain file of the run's own user, reached by its own name, written for
// this mail directory: otherwise a failed night shows no success at all.
TEST_F(RunHistoryTest, TheLastSuccessIsCarriedOnlyFromTheRunsOwnFiles) {
  fs::remove(dir_.File("e-mail.msg"));  // every run here fails
  const std::string metrics = out_.File("boxsweep.prom");
  const std::string report = out_.File("last.json");
  struct Case {
    const char* what;
    bool carried;
  };
  std::vector<Case> cases = {{"own", true},
                             {"a link to the run's own file", false},
                             {"another mail directory's", false},
                             {"a FIFO", false}};
  if (::geteuid() == 0) cases.push_back({"another user's", false});
  for (const Case& c : cases) {
    const std::string what = c.what;
    fs::remove(metrics);
    fs::remove(report);
    if (what == "own" || what == "another user's") {
      WriteFile(metrics, OldMetrics(mailDirectory_));
      WriteFile(report, OldReport(mailDirectory_));
      if (what == "another user's") {
        ASSERT_EQ(::chown(metrics.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(report.c_str(), 65534, 65534), 0);
      }
    } else if (what == "a link to the run's own file") {
      WriteFile(out_.File("m.real"), OldMetrics(mailDirectory_));
      WriteFile(out_.File("r.real"), OldReport(mailDirectory_));
      fs::create_symlink("m.real", metrics);
      fs::create_symlink("r.real", report);
    } else if (what == "another mail directory's") {
      WriteFile(metrics, OldMetrics(mailDirectory_ + "2"));
      WriteFile(report, OldReport(mailDirectory_ + "2"));
    } else {
      ASSERT_EQ(::mkfifo(metrics.c_str(), 0600), 0);
      ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
    }
    RunResult run = Boxsweep({"--metrics", metrics, "--report", report});
    EXPECT_EQ(run.exit_code, 4) << what << ": " << run.err;
    EXPECT_EQ(Metric(ReadFile(metrics), "boxsweep_last_success_timestamp_seconds"),
              c.carried ? kOldSuccess : "0")
        << what;
    EXPECT_EQ(ReportValue(ReadFile(report), "last_success"), c.carried ? kOldSuccessIso : "null")
        << what;
    // A link is replaced by the new file, never written through.
    if (what == "a link to the run's own file") {
      EXPECT_EQ(ReadFile(out_.File("m.real")), OldMetrics(mailDirectory_));
      EXPECT_FALSE(fs::is_symlink(metrics));
    }
  }
}

// One report a night; a second run the same night replaces it; the reports
// of nights more than 30 days back are removed, but only files named exactly
// as a night's report that are the run's own plain files.
TEST_F(RunHistoryTest, TheHistoryKeepsANightlyReportAndRemovesOnlyOldOnes) {
  const std::string history = out_.File("history");
  fs::create_directory(history);
  auto in = [&](const std::string& name) { return history + "/" + name; };
  const std::vector<std::string> kept = {
      "2024-05-21.json",  // 30 nights before the run's date
      "2024-05-22.json",  // 29 nights
      "2024-06-21.json",  // a night after it
      "2024-02-30.json",  // no night of the calendar
      "2024-5-01.json",   "2024-05-01.JSON", "2024-05-01.json.tmp1.0",
      "x2024-05-01.json", "notes.txt",
  };
  for (const std::string& name : kept) WriteFile(in(name), name);
  WriteFile(in("2024-05-20.json"), "31 nights");
  WriteFile(in("2023-01-01.json"), "a year and more");
  // A link named as an old night's report, to a file that must stay; a
  // directory so named; another user's old report.
  WriteFile(out_.File("precious"), "precious");
  fs::create_symlink(out_.File("precious"), in("2024-01-01.json"));
  fs::create_directory(in("2024-01-02.json"));
  if (::geteuid() == 0) {
    WriteFile(in("2024-01-03.json"), "theirs");
    ASSERT_EQ(::chown(in("2024-01-03.json").c_str(), 65534, 65534), 0);
  }
  const std::string report = out_.File("last.json");

  RunResult good = Boxsweep({"--history", history, "--report", report});
  ASSERT_EQ(good.exit_code, 0) << good.err;
  EXPECT_EQ(ReadFile(in("2024-06-20.json")), ReadFile(report));
  EXPECT_FALSE(fs::exists(in("2024-05-20.json")));
  EXPECT_FALSE(fs::exists(in("2023-01-01.json")));
  for (const std::string& name : kept) EXPECT_EQ(ReadFile(in(name)), name) << name;
  EXPECT_TRUE(fs::is_symlink(in("2024-01-01.json")));
  EXPECT_EQ(ReadFile(out_.File("precious")), "precious");
  EXPECT_TRUE(fs::is_directory(in("2024-01-02.json")));
  if (::geteuid() == 0) {
    EXPECT_EQ(ReadFile(in("2024-01-03.json")), "theirs");
  }

  // A dry run is not a night's work: it writes no history and removes nothing.
  std::map<std::string, std::string> before;
  for (const auto& e : fs::directory_iterator(history)) {
    before[e.path().filename()] = e.is_regular_file() ? ReadFile(e.path()) : "";
  }
  WriteFile(in("2024-05-19.json"), "old, but a dry run leaves it");
  before["2024-05-19.json"] = "old, but a dry run leaves it";
  RunResult dry = Boxsweep({"--dry-run", "--history", history});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  std::map<std::string, std::string> after;
  for (const auto& e : fs::directory_iterator(history)) {
    after[e.path().filename()] = e.is_regular_file() ? ReadFile(e.path()) : "";
  }
  EXPECT_EQ(after, before);

  // The night's second run, a failed one, replaces the night's report and
  // carries the success of the first from the history alone.
  const std::string first = ReadFile(in("2024-06-20.json"));
  fs::remove(dir_.File("e-mail.msg"));
  RunResult failed = Boxsweep({"--history", history});
  ASSERT_EQ(failed.exit_code, 4) << failed.err;
  const std::string second = ReadFile(in("2024-06-20.json"));
  EXPECT_EQ(ReportValue(second, "exit_code"), "4");
  EXPECT_EQ(ReportValue(second, "last_success"), ReportValue(first, "ended"));
  EXPECT_FALSE(fs::exists(in("2024-05-19.json")));
}

// Reports, the history and the metrics name messages and their files: never
// readable by other users, whatever the umask, and a history directory made
// by the run is its owner's alone.
TEST_F(RunHistoryTest, NoFileTheRunLeavesIsReadableByOthers) {
  const std::string report = out_.File("last.json");
  const std::string metrics = out_.File("boxsweep.prom");
  const std::string history = out_.File("history");
  WriteFile(report, "an old report");
  ::chmod(report.c_str(), 0644);
  const mode_t previous = ::umask(0);
  RunResult run = Boxsweep({"--report", report, "--metrics", metrics, "--history", history});
  ::umask(previous);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Mode(history), 0700u);
  for (const std::string& file : {report, metrics, history + "/2024-06-20.json"}) {
    EXPECT_EQ(Mode(file), 0640u) << file;
  }
}

// A file the run could not write is a failed write, named on standard error;
// the metrics, written last, tell the exit code the run ends with.
TEST_F(RunHistoryTest, AFileThatCannotBeWrittenFailsTheRun) {
  const std::string metrics = out_.File("boxsweep.prom");
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--metrics", out_.File("no/such/m.prom")},
       "BOXSWEEP: the metrics file " + out_.File("no/such/m.prom") + " was not written: "},
      {{"--history", out_.File("no/such/history"), "--metrics", metrics},
       "BOXSWEEP: the history " + out_.File("no/such/history") + " was not written: "},
      {{"--report", out_.File("no/such/r.json"), "--metrics", metrics},
       "BOXSWEEP: the report " + out_.File("no/such/r.json") + " was not written: "},
  };
  for (const Case& c : cases) {
    fs::remove(metrics);
    RunResult run = Boxsweep(c.args);
    EXPECT_EQ(run.exit_code, 7) << c.line;
    EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
    if (c.args.size() > 2) {
      const std::string m = ReadFile(metrics);
      EXPECT_EQ(Metric(m, "boxsweep_exit_code"), "7") << c.line << m;
      EXPECT_EQ(Metric(m, "boxsweep_last_success_timestamp_seconds"), "0") << c.line << m;
    }
    MakeMailStore();  // each run packs; the next one has work again
  }
}

}  // namespace
}  // namespace e2e
