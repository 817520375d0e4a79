// The tools recmgr, ndx and mailgen run for real on the arguments an
// administrator gets wrong: help and version, a directory or a missing file
// where a file belongs, an unknown option.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/version.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

class ToolArgumentsTest : public ::testing::Test {
 protected:
  RunResult Run(const std::string& program, const std::vector<std::string>& args) {
    return RunProgram(Binary(program), args, dir_.path());
  }
  TempDir dir_;
};

TEST_F(ToolArgumentsTest, HelpAndVersionAnswerOnStandardOutput) {
  for (const char* tool : {"recmgr", "ndx", "mailgen"}) {
    SCOPED_TRACE(tool);
    for (const char* help : {"--help", "-h"}) {
      RunResult r = Run(tool, {help});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.out.find("usage: "), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "");
    }
    RunResult version = Run(tool, {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, std::string(tool) + " " + kBoxSweepVersion + "\n");
  }
  // Neither wrote anything where it ran: no sample directory named -h.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// Each case: the command, its exit code and the whole of standard error (or
// its start when the usage follows).
TEST_F(ToolArgumentsTest, ADirectoryOrAMissingFileWhereAFileBelongsIsNamed) {
  ASSERT_TRUE(std::filesystem::create_directory(dir_.File("d")));
  WriteFile(dir_.File("junk"), "not a store at all\n");
  WriteFile(dir_.File("mail.desc"), kMailDescription);
  ASSERT_EQ(Run("recmgr", {"create", "mail.dat", "mail.desc"}).exit_code, 0);
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const Case cases[] = {
      {"ndx", {"check", "d"}, 1, "ndx: d: is a directory, not a file\n"},
      {"ndx", {"info", "d"}, 1, "ndx: d: is a directory, not a file\n"},
      {"ndx", {"info", "nofile"}, 1, "ndx: nofile: no such file\n"},
      {"ndx", {"info", "junk"}, 1, "ndx: junk: is not a message store\n"},
      {"ndx", {"check", "nofile"}, 1, "ndx: nofile: no such file\n"},
      {"ndx", {"create", "new.msg", "d"}, 1, "ndx: d: is a directory, not a file\n"},
      {"recmgr", {"load", "d", "mail.dat"}, 1, "recmgr: d is a directory, not a sequential file\n"},
      {"recmgr", {"stat", "d"}, 1, "recmgr: d is a directory, not a data file\n"},
      {"recmgr", {"save", "d", "out.seq"}, 1, "recmgr: d is a directory, not a data file\n"},
      {"recmgr", {"create", "x.dat", "d"}, 1, "recmgr: d is a directory, not a description file\n"},
      {"mailgen", {"list", "d"}, 1, "mailgen: d: cannot be read: Is a directory\n"},
      {"mailgen", {"-x", "out"}, 2, "mailgen: unknown option -x\nusage: "},
      {"mailgen", {"out", "--recrods", "5"}, 2, "mailgen: unknown option --recrods\nusage: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args[0] + " " + c.args[1]);
    RunResult r = Run(c.program, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Nothing was loaded into the data file, and no sample was written.
  RunResult stat = Run("recmgr", {"stat", "mail.dat"});
  EXPECT_NE(stat.out.find("Records: 0\n"), std::string::npos) << stat.out;
  EXPECT_FALSE(std::filesystem::exists(dir_.File("out")));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("new.msg")));
}

TEST_F(ToolArgumentsTest, AnUnreadableFileGivesTheSystemsReason) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  WriteFile(dir_.File("closed"), "x");
  ASSERT_EQ(chmod(dir_.File("closed").c_str(), 0), 0);
  RunResult info = Run("ndx", {"info", "closed"});
  EXPECT_EQ(info.exit_code, 1);
  EXPECT_EQ(info.err, "ndx: closed: cannot be read: Permission denied\n");
  RunResult load = Run("recmgr", {"create", "x.dat", "closed"});
  EXPECT_EQ(load.exit_code, 1);
  EXPECT_EQ(load.err, "recmgr: cannot read closed: Permission denied\n");
}

TEST_F(ToolArgumentsTest, CheckCountsItsProblemsInEnglish) {
  struct Case {
    const char* description;
    const char* last_line;
  };
  const Case cases[] = {
      {"store flag=G\nstructure\n  TO\nend\n", "one.msg: not consistent (1 problem)\n"},
      {"store flag=G\nstructure\n  TO\nend\nindex offset=7\n",
       "one.msg: not consistent (2 problems)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::filesystem::remove(dir_.File("one.msg"));
    WriteFile(dir_.File("one.desc"), c.description);
    ASSERT_EQ(Run("ndx", {"create", "one.msg", "one.desc"}).exit_code, 0);
    RunResult check = Run("ndx", {"check", "one.msg"});
    EXPECT_EQ(check.exit_code, 1);
    const size_t last = check.out.rfind('\n', check.out.size() - 2);
    EXPECT_EQ(check.out.substr(last + 1), c.last_line) << check.out;
  }
}

// A field name written in lower case is stored as the store's readers look it
// up, so the sweep still finds the attachments of "filelist".
TEST_F(ToolArgumentsTest, CreateStoresFieldNamesInUpperCase) {
  WriteFile(dir_.File("low.desc"),
            "structure\n  to \"Subject\" filelist\nend\n"
            "record MSG1\n  \"Ann\" \"hi\" { file A.TXT }\nend\n");
  ASSERT_EQ(Run("ndx", {"create", "low.msg", "low.desc"}).exit_code, 0);
  RunResult info = Run("ndx", {"info", "low.msg"});
  EXPECT_NE(info.out.find("structure\n  TO\n  SUBJECT\n  FILELIST\n"), std::string::npos)
      << info.out;
  RunResult show = Run("ndx", {"show", "low.msg", "MSG1"});
  EXPECT_NE(show.out.find("FILELIST: list of 1\n"), std::string::npos) << show.out;
}

}  // namespace
}  // namespace e2e
