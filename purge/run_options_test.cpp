// How the command line splits into options and the mail system's words: which
// words are counted towards the 12 from which on only "--" words are options,
// and that the options' values go with them.
#include "purge/run_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Split {
  bool taken = false;
  RunOptions options;
  std::vector<std::string> words;  // argv[0] left out
  std::string error;
};

Split Take(std::vector<const char*> args, bool underLauncher = false) {
  args.insert(args.begin(), "boxsweep");
  Split s;
  std::vector<const char*> words;
  s.taken = TakeOptions(static_cast<int>(args.size()), args.data(), underLauncher, s.options, words,
                        s.error);
  for (size_t i = 1; i < words.size(); ++i) s.words.push_back(words[i]);
  return s;
}

// Eleven words of the mail system's with the option values between them: the
// values are not words, so "-h" is still the help and "-x" still refused.
TEST(RunOptionsTest, OptionValuesAreNotCountedAsWords) {
  const std::vector<const char*> eleven = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
  std::vector<const char*> args = eleven;
  args.insert(args.begin() + 3, {"--report", "12"});
  args.push_back("-h");
  Split help = Take(args);
  EXPECT_TRUE(help.taken) << help.error;
  EXPECT_TRUE(help.options.help);
  EXPECT_EQ(help.options.reportPath, "12");

  args.back() = "-x";
  Split refused = Take(args);
  EXPECT_FALSE(refused.taken);
  EXPECT_EQ(refused.error,
            "BOXSWEEP: unknown option -x (boxsweep --help lists the options); nothing was done.");

  // A twelfth word makes the command line the launcher's: "-h" and "-x" are
  // words like any other, and keep their places.
  args.push_back("DATA.DAT");
  Split words = Take(args);
  EXPECT_TRUE(words.taken) << words.error;
  EXPECT_FALSE(words.options.help);
  ASSERT_EQ(words.words.size(), 12u);
  EXPECT_EQ(words.words[10], "-x");
  EXPECT_EQ(words.words[11], "DATA.DAT");
  args.back() = "-h";
  Split helpWord = Take(args);
  EXPECT_FALSE(helpWord.options.help);
  EXPECT_EQ(helpWord.words.size(), 12u);
}

// The words are those DOS numbers: an argument holding blanks or tabs is as
// many words as it holds, and the launcher's own first word is not one.
TEST(RunOptionsTest, WordsAreCountedAsDosNumbersThem) {
  struct Case {
    std::vector<const char*> args;
    bool underLauncher;
    bool help;  // -h among fewer than 12 words is the help
  } cases[] = {
      {{"1 2 3 4 5 6 7 8 9 10 11", "-h"}, false, false},
      {{"1 2 3 4 5 6 7 8 9 10", "-h"}, false, true},
      {{"1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11", "-h"}, false, false},
      {{"  1  2 ", " ", "", "3 4 5 6 7 8 9 10 11", "-h"}, false, false},
      {{"VEK", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "-h"}, true, true},
      {{"VEK", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "-h"}, false, false},
      {{"VEK", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "-h"}, true, false},
      {{"-h"}, true, true},
  };
  for (const Case& c : cases) {
    Split s = Take(c.args, c.underLauncher);
    EXPECT_TRUE(s.taken) << s.error;
    EXPECT_EQ(s.options.help, c.help) << c.args[0] << " under the launcher: " << c.underLauncher;
  }
  // Not counted is not passed over: with fewer than 12 words every word is
  // looked at, the launcher's own too.
  EXPECT_FALSE(Take({"-n", "2"}, true).taken);
}

TEST(RunOptionsTest, AValueIsTakenWhateverItLooksLike) {
  struct Case {
    std::vector<const char*> args;
    bool taken;
    std::string report;
    std::string error;
  } cases[] = {
      {{"--report", "--x"}, true, "--x", ""},
      {{"--report", "-h"}, true, "-h", ""},
      {{"--report=-n"}, true, "-n", ""},
      {{"--report"}, false, "", "BOXSWEEP: --report needs a file name; nothing was done."},
      {{"--report", ""}, false, "", "BOXSWEEP: --report needs a file name; nothing was done."},
      {{"--report="}, false, "", "BOXSWEEP: --report needs a file name; nothing was done."},
      {{"--reportx"},
       false,
       "",
       "BOXSWEEP: unknown option --reportx (boxsweep --help lists the options); nothing was "
       "done."},
  };
  for (const Case& c : cases) {
    Split s = Take(c.args);
    EXPECT_EQ(s.taken, c.taken) << c.args[0];
    EXPECT_EQ(s.options.reportPath, c.report) << c.args[0];
    EXPECT_EQ(s.error, c.error) << c.args[0];
    EXPECT_FALSE(s.options.help) << c.args[0];
    EXPECT_TRUE(s.words.empty()) << c.args[0];
  }
}

}  // namespace
