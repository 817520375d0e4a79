// The boxsweep program as it is started: the real binary in an empty
// directory, its standard output compared byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/boxsweep_output.h"
#include "tests/support/test_temp_root.h"

namespace {

namespace fs = std::filesystem;

// What one run left behind. Both streams are kept as raw bytes, so tests can compare them whole.
struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Binary mode leaves line ends as written. A file that cannot be opened reads as an empty string,
// not as an error.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes one word of s for the shell. Inside single quotes nothing is special but the quote itself,
// which is written by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The program runs in root_/mail, while its input, output and status files lie one level up in
// root_. Whatever appears in mail therefore comes from the program itself.
class BoxSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("BOXSWEEP_BIN");
    ASSERT_NE(bin, nullptr) << "BOXSWEEP_BIN names the directory of the binaries";
    // Made absolute because Start changes directory before it runs the program.
    program_ = fs::absolute(fs::path(bin) / "boxsweep");
    root_ = test_support::MakeTestDirectory("boxsweep_test");
    ASSERT_FALSE(root_.empty());
    fs::create_directory(root_ / "mail");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs boxsweep in the empty mail directory with today pinned, no record
  // manager within reach, and "c" as the answer to any question.
  // settings: "NAME=VALUE" words (no blank or quote in them) put before the
  // program.
  Outcome Start(const std::vector<std::string>& words, const std::string& today = "2024-03-01",
                const std::vector<std::string>& settings = {}) {
    std::ofstream(root_ / "keys") << "c";
    std::string command = "cd " + Quote((root_ / "mail").string()) + " &&";
    // Settings go in unquoted, since the shell takes a word as an assignment only when its name
    // and equals sign are unquoted. They stand before the fixed ones, so a fixed setting of the
    // same name would win.
    for (const std::string& s : settings) command += " " + s;
    command += std::string(" BOXSWEEP_TODAY=") + Quote(today) +
               " RECMGR_SOCKET=" + Quote((root_ / "no.sock").string()) +
               " RECMGR_SHARED_SOCKET=" + Quote((root_ / "no_shared.sock").string()) +
               " BTRCOMMAND= " + Quote(program_.string());
    for (const std::string& w : words) command += " " + Quote(w);
    // The semicolon lets echo run also after a failure, and $? is then the program's own exit
    // code.
    command += " <" + Quote((root_ / "keys").string()) + " >" + Quote((root_ / "out").string()) +
               " 2>" + Quote((root_ / "err").string()) + "; echo $? >" +
               Quote((root_ / "rc").string());
    // The finished command is quoted once more, because system passes it through a shell of its
    // own before the inner sh reads it.
    std::system(("sh -c " + Quote(command)).c_str());
    Outcome r;
    // stoi stops at the newline echo wrote; it throws when rc is empty or missing.
    r.exitCode = std::stoi(ReadAll(root_ / "rc"));
    r.out = ReadAll(root_ / "out");
    r.err = ReadAll(root_ / "err");
    return r;
  }

  bool MailDirectoryEmpty() const { return fs::is_empty(root_ / "mail"); }

  fs::path program_;
  fs::path root_;
};

using test_support::kBanner;
using test_support::kUsage;

// Words 1..11 and 13 as placeholders around the two paths.
std::vector<std::string> WithPaths(const std::string& data, const std::string& msg) {
  // Counted from 1 as the program counts, data is word 12.
  std::vector<std::string> w = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", data};
  // An empty msg ends the line at word 12, so the program falls back to its default store name.
  if (!msg.empty()) {
    w.push_back("13");
    w.push_back(msg);
  }
  return w;
}

TEST_F(BoxSweepTest, WithoutADataBaseItShowsTheBannerAndTheUsageLines) {
  Outcome r = Start({});
  // Code 3, unlike the 2 of a refused setting, comes from a run that passed its checks and then
  // could not open the data base.
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_EQ(r.out, kBanner + kUsage);
  // No record manager was within reach: standard error says so, and where
  // it was looked for.
  EXPECT_NE(r.err.find("BOXSWEEP: the mail data base E-mail.dat was not opened: status 20 (from "
                       "the client link: no record manager answers (no call was made)); no "
                       "record manager answers on " +
                       (root_ / "no.sock").string() + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  EXPECT_TRUE(MailDirectoryEmpty());
}

// Sixty characters and a NUL just fill the 61 bytes of a path setting. Two words do not reach word
// 12, so both paths take their defaults; the dates are the calendar's first and last days.
TEST_F(BoxSweepTest, PathsOfSixtyCharactersAndDatesUpToTheEndOf2050AreAccepted) {
  struct Case {
    std::vector<std::string> words;
    std::string today;
  } cases[] = {
      {WithPaths(std::string(60, 'd'), ""), "2024-03-01"},
      {WithPaths("e.dat", std::string(60, 'm')), "2024-03-01"},
      {{"only", "two"}, "2050-12-31"},
      {{}, "1900-01-01"},
  };
  for (const Case& c : cases) {
    Outcome r = Start(c.words, c.today);
    EXPECT_EQ(r.exitCode, 3) << c.today << " " << r.err;
    EXPECT_EQ(r.out, kBanner + kUsage) << c.today;
  }
}

// Settings the run cannot honour stop it before the data base is opened, with
// a line on standard error that says why, and before the banner, as an
// unknown option does.
TEST_F(BoxSweepTest, SettingsItCannotHonourAreRefusedBeforeAnythingIsOpened) {
  // One character too many for the setting. The whole command line still stays under 127
  // characters (24 for words 1 to 11 with their blanks, 62 for this one, 9 for the rest), so the
  // path check refuses it and not the length check.
  const std::string longData(61, 'd');
  const std::string longMsg(61, 'm');
  struct Case {
    const char* what;
    std::vector<std::string> words;
    std::string today;
    // Looked for anywhere in standard error; a closing newline in it also pins the end of the
    // line.
    std::string errorPart;
    std::vector<std::string> settings = {};
  } cases[] = {
      {"word 12", WithPaths(longData, "e.msg"), "2024-03-01",
       "word 12 is longer than 60 characters; nothing was done: " + longData + "\n"},
      {"word 14", WithPaths("e.dat", longMsg), "2024-03-01",
       "word 14 is longer than 60 characters; nothing was done: " + longMsg + "\n"},
      {"date", {}, "2051-01-01", "(year 2051) lies outside 1900 to 2050"},
      {"date", {}, "1899-06-01", "(year 1899) lies outside 1900 to 2050"},
      {"date", {}, "1000-01-01", "(year 1000) lies outside 1900 to 2050"},
      {"unreadable date", {}, "soon", "BOXSWEEP_TODAY: cannot read \"soon\"\n"},
      {"lock wait",
       {},
       "2024-03-01",
       "BOXSWEEP_LOCK_WAIT: cannot read \"x\"\n",
       {"BOXSWEEP_LOCK_WAIT=x"}},
      {"quiet",
       {},
       "2024-03-01",
       "BOXSWEEP_QUIET: cannot read \"maybe\"\n",
       {"BOXSWEEP_QUIET=maybe"}},
      {"heap",
       {},
       "2024-03-01",
       "BOXSWEEP_HEAP_CAPACITY: cannot read \"lots\"\n",
       {"BOXSWEEP_HEAP_CAPACITY=lots"}},
      {"faults",
       {},
       "2024-03-01",
       "BOXSWEEP_FAULTS: cannot read \"oops\"\n",
       {"BOXSWEEP_FAULTS=oops"}},
      {"command line", {std::string(127, 'x')}, "2024-03-01", "127 characters"},
      {"command line",
       {std::string(100, 'x'), std::string(27, 'y')},
       "2024-03-01",
       "127 characters"},
  };
  for (const Case& c : cases) {
    Outcome r = Start(c.words, c.today, c.settings);
    EXPECT_EQ(r.exitCode, 2) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_NE(r.err.find(c.errorPart), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << c.what << ": " << r.err;
    EXPECT_TRUE(MailDirectoryEmpty()) << c.what;
  }
}

}  // namespace
