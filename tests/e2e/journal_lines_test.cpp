// What a run writes when the journal reads it: standard error's lines with
// their syslog priorities when JOURNAL_STREAM names standard error, LF line
// ends, a quiet run without the progress lines, and a failure line that names
// the cause beside each of the mail system's own failure texts.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/boxsweep_output.h"

namespace e2e {
namespace {

constexpr char kToday[] = "2024-06-20";

using test_support::kBanner;
using test_support::kUsage;

// The lines of a text, each with the LF that ends it.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(at, end + 1 - at));
    at = end + 1;
  }
  return lines;
}

// The text of standard error with the time in its summary line taken out,
// so that two runs compare.
std::string WithoutTime(const std::string& err) {
  std::string out;
  for (const std::string& line : Lines(err)) {
    const size_t after = line.find(" after ");
    out += line.rfind("BOXSWEEP: ", 0) == 0 && after != std::string::npos &&
                   line.find(" s\n") != std::string::npos
               ? line.substr(0, after) + "\n"
               : line;
  }
  return out;
}

class JournalLinesTest : public ::testing::Test {
 protected:
  RunResult Boxsweep(const std::vector<std::string>& args,
                     std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("BOXSWEEP_TODAY", kToday);
    env.emplace("BTRCOMMAND", "");
    env.emplace("JOURNAL_STREAM", std::nullopt);
    return RunProgram(Binary("boxsweep"), args, dir_.path(), env);
  }
  // As systemd starts a service whose standard error is the journal:
  // JOURNAL_STREAM holds the device and inode of that very stream.
  RunResult Journaled(const std::vector<std::string>& args,
                      std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("BOXSWEEP_TODAY", kToday);
    env.emplace("BTRCOMMAND", "");
    std::vector<std::string> words = {
        "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr) exec \"$0\" \"$@\"",
        Binary("boxsweep")};
    words.insert(words.end(), args.begin(), args.end());
    return RunProgram("/bin/sh", words, dir_.path(), env);
  }
  // A night with one record to purge, one to keep, a file that goes and one
  // a kept message still lists.
  void MakeNight() {
    MakeMailDataBase(dir_, "E-mail.dat",
                     {MailRecord("KEEP1", {2024, 6, 19}), MailRecord("OLD01", {2024, 1, 1})});
    MakeStore(dir_, "e-mail.msg",
              "structure\n  TO FILELIST\nend\n"
              "record KEEP1\n  \"a\" { file K1.TXT }\nend\n"
              "record OLD01\n  \"b\" { file O1.TXT file K1.TXT }\nend\n");
    WriteFile(dir_.File("K1.TXT"), "k");
    WriteFile(dir_.File("O1.TXT"), "o");
  }

  TempDir dir_;
  ServerGuard server_;
};

TEST_F(JournalLinesTest, OnTheJournalEachLineCarriesItsPriority) {
  MakeNight();
  RunResult run = Journaled({"--preen"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 3u) << run.err;
  EXPECT_EQ(lines[0], "<6>Deleted file O1.TXT of OLD01\n");
  EXPECT_EQ(lines[1], "<4>Not deleting K1.TXT: still attached to KEEP1\n");
  EXPECT_EQ(lines[2].rfind("<5>BOXSWEEP: 2 records read, 1 deleted, 1 retained, ", 0), 0u)
      << lines[2];
  EXPECT_NE(lines[2].find("; exit code 0 after "), std::string::npos) << lines[2];
  EXPECT_EQ(run.err.find('\r'), std::string::npos);
  // Standard output stays the mail system's, CR LF and no prefix.
  EXPECT_EQ(run.out.rfind(kBanner, 0), 0u) << run.out;
  EXPECT_EQ(run.out.find('<'), std::string::npos) << run.out;
}

// Elsewhere, also where JOURNAL_STREAM names another stream (a program
// started from a service that passes its environment on), the lines are the
// plain text.
TEST_F(JournalLinesTest, ElsewhereTheLinesHaveNoPrefix) {
  MakeNight();
  struct stat st {};
  ASSERT_EQ(stat(dir_.File("K1.TXT").c_str(), &st), 0);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  for (const std::optional<std::string>& stream :
       {std::optional<std::string>(), std::optional(other)}) {
    SCOPED_TRACE(stream.value_or("unset"));
    RunResult run = Boxsweep({"--dry-run"}, {{"JOURNAL_STREAM", stream}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0], "Not deleting K1.TXT: still attached to KEEP1\n");
    EXPECT_EQ(lines[1].rfind("BOXSWEEP (dry run): ", 0), 0u) << lines[1];
  }
}

// A night that fell short has its cause among the journal's errors (what
// "journalctl -p err" shows), and its summary says how it ended.
TEST_F(JournalLinesTest, AFailedNightsCauseIsAnError) {
  struct Case {
    const char* what;
    bool dataBase;
    int exitCode;
    std::string error;  // after "<3>BOXSWEEP: "
  } cases[] = {
      {"no store", true, 4,
       "the message store e-mail.msg was not opened, swept or packed: " + dir_.File("e-mail.msg") +
           ": No such file or directory\n"},
      {"no data base", false, 3,
       "the mail data base E-mail.dat was not opened: status 12 (the file (or its directory) does "
       "not exist); " +
           dir_.File("E-mail.dat") + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.dataBase) {
      MakeMailDataBase(dir_, "E-mail.dat", {MailRecord("KEEP1", {2024, 6, 19})});
    } else {
      RemoveMailDataBase(dir_, "E-mail.dat");
    }
    RunResult run = Journaled({"--quiet", "--preen"});
    EXPECT_EQ(run.exit_code, c.exitCode) << run.err;
    std::vector<std::string> errors;
    for (const std::string& line : Lines(run.err)) {
      ASSERT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << line;
      if (line[1] <= '3') errors.push_back(line);
    }
    ASSERT_EQ(errors.size(), 1u) << run.err;
    EXPECT_EQ(errors[0], "<3>BOXSWEEP: " + c.error);
    EXPECT_NE(run.err.find("; exit code " + std::to_string(c.exitCode) + " after "),
              std::string::npos)
        << run.err;
  }
}

// --quiet and BOXSWEEP_QUIET leave out the progress lines and nothing else:
// the banner, the failure texts and every line of standard error stay.
TEST_F(JournalLinesTest, AQuietRunLeavesOutOnlyTheProgressLines) {
  MakeNight();
  RunResult loud = Boxsweep({"--dry-run"});
  ASSERT_EQ(loud.exit_code, 0) << loud.err;
  ASSERT_NE(loud.out.find("Retaining Record on data base \r\n"), std::string::npos) << loud.out;
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> setting;
    bool quiet;
  } cases[] = {
      {{"--quiet"}, std::nullopt, true},
      {{}, "1", true},
      {{}, "yes", true},
      {{}, "0", false},
      {{}, "no", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("--quiet"));
    std::vector<std::string> args = c.args;
    args.push_back("--dry-run");
    RunResult run = Boxsweep(args, {{"BOXSWEEP_QUIET", c.setting}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(WithoutTime(run.err), WithoutTime(loud.err));
    if (c.quiet) {
      // The dry run's own lines say what it would do; they are no progress.
      EXPECT_EQ(run.out, kBanner +
                             "Would delete OLD01\r\n"
                             "Would delete file O1.TXT\r\n"
                             "Packing would reclaim 0 bytes\r\n");
    } else {
      EXPECT_EQ(run.out, loud.out);
    }
  }
  // A real run: only the banner on standard output.
  RunResult quiet = Boxsweep({"--quiet"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, kBanner);
  EXPECT_NE(quiet.err.find("Deleted file O1.TXT of OLD01\n"), std::string::npos) << quiet.err;
}

// However many records and messages a night has, a quiet run writes the
// banner, the files it deleted or kept and its summary: no line per record.
TEST_F(JournalLinesTest, AQuietNightsLinesDoNotGrowWithTheRecords) {
  size_t outLines[2] = {0, 0};
  for (int size : {0, 1}) {
    TempDir sample;
    const std::string records = size == 0 ? "300" : "3000";
    ASSERT_EQ(RunProgram(Binary("mailgen"),
                         {"--records", records, "--slots", size == 0 ? "60" : "600", "--seed", "7",
                          "--no-files", "--today", kToday, sample.path()})
                  .exit_code,
              0);
    ASSERT_EQ(
        RunProgram(Binary("recmgr"), {"create", "mail/E-MAIL.DAT", "mail.desc"}, sample.path())
            .exit_code,
        0);
    ASSERT_EQ(RunProgram(Binary("recmgr"), {"load", "mail.seq", "mail/E-MAIL.DAT"}, sample.path())
                  .exit_code,
              0);
    ASSERT_EQ(RunProgram(Binary("ndx"), {"create", "mail/E-MAIL.MSG", "store.desc"}, sample.path())
                  .exit_code,
              0);
    RunResult run = RunProgram(Binary("boxsweep"), {"--quiet", "--preen"}, sample.File("mail"),
                               {{"BOXSWEEP_TODAY", kToday}, {"BTRCOMMAND", ""}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    outLines[size] = Lines(run.out).size();
    const std::vector<std::string> err = Lines(run.err);
    ASSERT_FALSE(err.empty());
    for (size_t i = 0; i + 1 < err.size(); ++i) {
      EXPECT_TRUE(err[i].rfind("Deleted file ", 0) == 0 || err[i].rfind("Not deleting ", 0) == 0)
          << err[i];
    }
    EXPECT_EQ(err.back().rfind("BOXSWEEP: " + records + " records read", 0), 0u) << err.back();
    RemoveMailDataBase(sample, "mail/E-MAIL.DAT");
  }
  EXPECT_EQ(outLines[0], 4u);
  EXPECT_EQ(outLines[1], 4u);
}

// A night that deletes more files than the journal should get in a burst
// names the first 80 and counts the rest, so that the summary is not dropped
// by the journal's rate limit; every file goes all the same, the report names
// them all, and elsewhere each has its line.
TEST_F(JournalLinesTest, OnTheJournalAFloodOfFilesIsCounted) {
  MakeMailDataBase(dir_, "E-mail.dat", {MailRecord("KEEP1", {2024, 6, 19})});
  std::string files;
  for (int i = 0; i < 95; ++i) {
    const std::string name = "F" + std::to_string(i) + ".TXT";
    files += " file " + name;
  }
  MakeStore(dir_, "e-mail.msg",
            "structure\n  TO FILELIST\nend\nrecord GONE1\n  \"a\" {" + files + " }\nend\n");
  for (bool journal : {true, false}) {
    SCOPED_TRACE(journal);
    for (int i = 0; i < 95; ++i) WriteFile(dir_.File("F" + std::to_string(i) + ".TXT"), "x");
    RunResult run = journal ? Journaled({"--quiet", "--report", "r.json"})
                            : Boxsweep({"--quiet", "--report", "r.json"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.err);
    size_t named = 0;
    for (const std::string& line : lines) {
      named += line.find("Deleted file F") != std::string::npos;
    }
    for (int i = 0; i < 95; ++i) {
      EXPECT_FALSE(std::filesystem::exists(dir_.File("F" + std::to_string(i) + ".TXT"))) << i;
    }
    EXPECT_NE(ReadFile(dir_.File("r.json")).find("\"F94.TXT\""), std::string::npos);
    if (journal) {
      EXPECT_EQ(named, 80u);
      ASSERT_EQ(lines.size(), 82u) << run.err;
      EXPECT_EQ(
          lines[80],
          "<6>BOXSWEEP: 15 more files deleted and 0 more kept are not named here, past the 80 "
          "lines the journal gets; the summary counts them and the report names them\n");
      EXPECT_NE(lines[81].find(" 95 files deleted, 0 kept; "), std::string::npos) << lines[81];
    } else {
      EXPECT_EQ(named, 95u);
      EXPECT_EQ(lines.size(), 96u) << run.err;
    }
  }
}

// Each way the data base fails to open gives the usage text of the mail
// system and one line that names the file, the status with its meaning and
// the host's reason.
TEST_F(JournalLinesTest, ADataBaseThatDidNotOpenIsNamedWithItsCause) {
  struct Case {
    const char* what;
    std::string error;  // the failure line after "BOXSWEEP: "
  } cases[] = {
      {"missing",
       "the mail data base E-mail.dat was not opened: status 12 (the file (or its directory) does "
       "not exist); " +
           dir_.File("E-mail.dat") + ": No such file or directory\n"},
      {"a directory", "the mail data base E-mail.dat was not opened: status "},
      {"not a data file",
       "the mail data base E-mail.dat was not opened: status 30 (the file is not a data file of "
       "this record manager)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.File("E-mail.dat"));
    if (std::string(c.what) == "a directory")
      std::filesystem::create_directory(dir_.File("E-mail.dat"));
    if (std::string(c.what) == "not a data file") WriteFile(dir_.File("E-mail.dat"), "Dear all,\n");
    RunResult run = Boxsweep({"--quiet"});
    EXPECT_EQ(run.exit_code, 3) << run.err;
    EXPECT_EQ(run.out, kBanner + kUsage);
    EXPECT_NE(run.err.find("BOXSWEEP: " + c.error), std::string::npos) << run.err;
    if (std::string(c.what) == "a directory") {
      EXPECT_NE(run.err.find(dir_.File("E-mail.dat") + ": Is a directory\n"), std::string::npos)
          << run.err;
    }
  }
}

// Standard input at its end when a question comes: the run stops at it, and
// says that nobody answered and what answers such questions unattended.
TEST_F(JournalLinesTest, AQuestionNobodyCouldAnswerIsNamed) {
  MakeMailDataBase(dir_, "E-mail.dat", {MailRecord("A1", {2024, 6, 19})});
  MakeStore(dir_, "e-mail.msg",
            "store flag=G\nstructure\n  TO FILELIST\nend\n"
            "record A1\n  \"a\" { file A.TXT }\nend\n"
            "record B1\n  \"b\" raw FD 51\nend\n");
  RunResult run = Journaled({});
  EXPECT_EQ(run.exit_code, 5) << run.err;
  EXPECT_NE(run.err.find("<3>BOXSWEEP: no answer could be read from standard input (it is closed "
                         "or at its end), so the run was aborted at the question; --preen "
                         "answers the repair's questions without a person\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("; exit code 5 after "), std::string::npos) << run.err;
}

// A damaged store that --preen repairs is a night done: its report and the
// answer are warnings, and nothing of it is among the journal's errors.
TEST_F(JournalLinesTest, ARepairedNightIsNoError) {
  MakeMailDataBase(dir_, "E-mail.dat",
                   {MailRecord("A1", {2024, 6, 19}), MailRecord("C1", {2024, 6, 19})});
  MakeStore(dir_, "e-mail.msg",
            "store flag=G\nstructure\n  TO FILELIST\nend\n"
            "record A1\n  \"a\" { file A.TXT }\nend\n"
            "record B1\n  \"b\" raw FD 51\nend\n"
            "record C1\n  \"c\" { file C.TXT }\nend\n");
  RunResult run = Journaled({"--quiet", "--preen"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("<4>BOXSWEEP --preen: Damaged file. Will attempt to rebuild it - "
                         "continued\n"),
            std::string::npos)
      << run.err;
  for (const std::string& line : Lines(run.err)) {
    ASSERT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << line;
    EXPECT_GT(line[1], '3') << line;
  }
}

// Standard output full: the mail system's text "No room to write." says whose
// it is on a line of its own, and the run still leaves its report, which
// agrees with the summary on how the run ended.
TEST_F(JournalLinesTest, AFullStandardOutputIsNamedAndTheReportStillWritten) {
  MakeNight();
  for (const char* quiet : {"0", "1"}) {
    SCOPED_TRACE(quiet);
    std::filesystem::remove(dir_.File("r.json"));
    RunResult run = RunProgram(
        "/bin/sh",
        {"-c", "exec \"$0\" \"$@\" >/dev/full", Binary("boxsweep"), "--report", "r.json"},
        dir_.path(), {{"BOXSWEEP_TODAY", kToday}, {"BTRCOMMAND", ""}, {"BOXSWEEP_QUIET", quiet}});
    EXPECT_EQ(run.exit_code, 7) << run.err;
    EXPECT_EQ(run.err.rfind("BOXSWEEP: No room to write.\n", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("; exit code 7 after "), std::string::npos) << run.err;
    EXPECT_NE(ReadFile(dir_.File("r.json")).find("\"exit_code\": 7,"), std::string::npos);
  }
}

}  // namespace
}  // namespace e2e
