// boxsweep's own options, run for real in a mail directory: --help, -h and
// /? and --version answer and touch nothing, a mistyped option refuses, the
// single-dash words are options only where the mail system's launcher cannot
// have passed them, and options anywhere on the command line leave words 12
// and 14 where they are.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/version.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Every file under dir with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), dir).string()] = ReadFile(entry.path().string());
    }
  }
  return files;
}

// A mail directory a run would change: an old record, a message the data
// base no longer knows with its attachment file, a store to pack.
void MakeMailDirectory(const TempDir& dir) {
  MakeMailDataBase(dir, "E-mail.dat",
                   {MailRecord("OLD01", {2024, 1, 1}), MailRecord("NEW01", {2024, 6, 19})});
  MakeStore(dir, "e-mail.msg",
            "structure\n  TO FILELIST\nend\n"
            "record GONE1 capacity=300\n  \"a\" { file G1.TXT }\nend\n"
            "record NEW01\n  \"b\" { file N1.TXT }\nend\n");
  WriteFile(dir.File("G1.TXT"), "gone");
  WriteFile(dir.File("N1.TXT"), "new");
}

class RunOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeMailDirectory(dir_); }
  RunResult Boxsweep(const std::vector<std::string>& args, const std::string& dir = "") {
    return RunProgram(Binary("boxsweep"), args, dir.empty() ? dir_.path() : dir,
                      {{"BOXSWEEP_TODAY", "2024-06-20"}, {"BTRCOMMAND", ""}});
  }
  TempDir dir_;
  ServerGuard server_;
};

TEST_F(RunOptionsTest, HelpAndVersionAnswerAndTouchNothing) {
  const auto before = Snapshot(dir_.path());
  for (const char* word : {"--help", "-h", "/?"}) {
    // Also among words and other options: the help wins and nothing runs.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{word}, {"1", "2", word, "--dry-run"}}) {
      RunResult run = Boxsweep(args);
      EXPECT_EQ(run.exit_code, 0) << word;
      EXPECT_EQ(run.out.rfind("Usage: boxsweep", 0), 0u) << run.out;
      for (const char* part :
           {"--dry-run", "--report FILE", "--history DIR", "--metrics FILE", "--preen", "--version",
            "BOXSWEEP_PREEN", "BTRCOMMAND", "  12  ", "  14  ", "  0  done", "  2  refused",
            "  5  aborted", "  6  stopped", "  9  "}) {
        EXPECT_NE(run.out.find(part), std::string::npos) << word << ": " << part;
      }
      EXPECT_EQ(run.err, "") << word;
    }
  }
  RunResult version = Boxsweep({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "boxsweep " + std::string(kBoxSweepVersion) + "\n");
  EXPECT_EQ(Snapshot(dir_.path()), before);
  EXPECT_EQ(SavedRecords(dir_, "E-mail.dat").size(), 2u);
}

TEST_F(RunOptionsTest, AWordThatIsNotAnOptionRefusesTheRun) {
  const auto before = Snapshot(dir_.path());
  struct Case {
    std::vector<std::string> args;
    std::string named;
  } cases[] = {
      {{"--dry-rn"}, "--dry-rn"},      {{"--Dry-Run"}, "--Dry-Run"}, {{"--"}, "--"},
      {{"--preen", "--x=1"}, "--x=1"}, {{"--report"}, "--report"},   {{"--report="}, "--report"},
  };
  for (const Case& c : cases) {
    RunResult run = Boxsweep(c.args);
    EXPECT_EQ(run.exit_code, 2) << c.named;
    EXPECT_EQ(run.out, "") << c.named;
    EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("nothing was done"), std::string::npos) << run.err;
  }
  // A setting that cannot be read refuses too.
  RunResult bad = RunProgram(Binary("boxsweep"), {}, dir_.path(),
                             {{"BOXSWEEP_TODAY", "2024-06-20"}, {"BOXSWEEP_PREEN", "maybe"}});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "BOXSWEEP_PREEN: cannot read \"maybe\"\n");
  EXPECT_EQ(Snapshot(dir_.path()), before);
}

// A word beginning with "-" or "/?" is an option only while the command line
// has fewer than 12 words (options and their values not counted): there no
// word is read, and a mistyped "-n" must not purge. From 12 words on the
// command line is the mail system's launcher's, whose words must neither stop
// the night nor refuse it; only "--" words are options there.
TEST_F(RunOptionsTest, SingleDashWordsAreOptionsOnlyBeforeWordTwelve) {
  enum Outcome { kRefused, kHelp, kPurged };
  struct Case {
    const char* word;
    int words;     // the length of the command line, the word included
    size_t place;  // where the word stands (1 = first)
    Outcome outcome;
  } cases[] = {
      {"-n", 1, 1, kRefused},        {"-n", 11, 1, kRefused},      {"-n", 11, 11, kRefused},
      {"-n", 12, 1, kPurged},        {"-n", 14, 13, kPurged},      {"-dry-run", 1, 1, kRefused},
      {"-dry-run", 11, 6, kRefused}, {"-dry-run", 12, 1, kPurged}, {"-dry-run", 14, 1, kPurged},
      {"-h", 1, 1, kHelp},           {"-h", 11, 1, kHelp},         {"-h", 11, 11, kHelp},
      {"-h", 12, 1, kPurged},        {"-h", 14, 13, kPurged},      {"/?", 1, 1, kHelp},
      {"/?", 11, 5, kHelp},          {"/?", 12, 11, kPurged},      {"/?", 14, 1, kPurged},
      {"--x", 1, 1, kRefused},       {"--x", 11, 1, kRefused},     {"--x", 12, 1, kRefused},
      {"--x", 14, 13, kRefused},
  };
  for (const Case& c : cases) {
    // Words 12 and 14 name the mail directory's own files, so a run with them
    // is the same run as one without.
    std::vector<std::string> args;
    for (int n = 1; n <= c.words; ++n) {
      args.push_back(n == 12 ? "E-mail.dat" : n == 14 ? "e-mail.msg" : std::to_string(n));
    }
    args[c.place - 1] = c.word;
    // Options and their values do not count as words.
    args.insert(args.begin(), {"--report", "r.json"});
    const std::string label = std::string(c.word) + " as word " + std::to_string(c.place) + " of " +
                              std::to_string(c.words);
    TempDir dir;
    MakeMailDirectory(dir);
    const auto before = Snapshot(dir.path());
    RunResult run = Boxsweep(args, dir.path());
    switch (c.outcome) {
      case kRefused:
        EXPECT_EQ(run.exit_code, 2) << label;
        EXPECT_EQ(run.out, "") << label;
        EXPECT_NE(run.err.find("unknown option " + std::string(c.word)), std::string::npos)
            << label << ": " << run.err;
        EXPECT_EQ(Snapshot(dir.path()), before) << label;
        break;
      case kHelp:
        EXPECT_EQ(run.exit_code, 0) << label;
        EXPECT_EQ(run.out.rfind("Usage: boxsweep", 0), 0u) << label << ": " << run.out;
        EXPECT_EQ(Snapshot(dir.path()), before) << label;
        break;
      case kPurged:
        EXPECT_EQ(run.exit_code, 0) << label << ": " << run.err;
        EXPECT_NE(run.out.find("Deleting OLD01\r\n"), std::string::npos) << label;
        EXPECT_FALSE(fs::exists(dir.File("G1.TXT"))) << label;
        EXPECT_TRUE(fs::exists(dir.File("r.json"))) << label;
        break;
    }
    if (c.outcome != kPurged) {
      EXPECT_EQ(SavedRecords(dir, "E-mail.dat").size(), 2u) << label;
    }
  }
}

// The mail system's own words keep their numbers whatever options stand among
// them, and the options do not count towards DOS's 127 characters.
TEST_F(RunOptionsTest, OptionsAreTakenOutBeforeTheWordsAreNumbered) {
  fs::create_directories(dir_.File("sub"));
  fs::rename(dir_.File("E-mail.dat"), dir_.File("sub/DATA.DAT"));
  fs::rename(dir_.File("e-mail.msg"), dir_.File("MAIL.MSG"));
  std::vector<std::string> args = {
      "1",  "2",  "3",       "--preen",      "4",  "5",       "6",       "7", "8", "9",
      "10", "11", "--preen", "sub/DATA.DAT", "13", "--preen", "MAIL.MSG"};
  // Padding that only fits DOS's command line because options are not in it.
  for (int i = 0; i < 12; ++i) args.push_back("--preen");
  RunResult run = Boxsweep(args);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("Deleting OLD01\r\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Processing Record GONE1\r\n"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(dir_.File("G1.TXT")));
  EXPECT_TRUE(fs::exists(dir_.File("N1.TXT")));
}

}  // namespace
}  // namespace e2e
