// Where boxsweep is installed: its record manager and its message file are
// found beside its real file, at a path of any length, also when it is
// started through a link in another directory (as from bin/ of a package).
#include <filesystem>
#include <string>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

TEST(ProgramPlaceTest, BoxsweepLoadsTheRecmgrBesideItsRealFileAtAnyPath) {
  TempDir place;
  // Far past the 60 characters of a typed loader command.
  const std::string home = place.File(std::string(80, 'p') + "/lib/boxsweep");
  ASSERT_TRUE(fs::create_directories(home));
  ASSERT_TRUE(fs::create_directory(place.File("bin")));
  for (const char* program : {"boxsweep", "recmgr"}) {
    fs::copy_file(Binary(program), home + "/" + program);
  }
  fs::create_symlink(home + "/boxsweep", place.File("bin/boxsweep"));
  struct Case {
    const char* what;
    std::string program;
  };
  const Case cases[] = {{"started by its own path", home + "/boxsweep"},
                        {"started through a link", place.File("bin/boxsweep")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir mail;
    MakeMailDataBase(mail, "E-mail.dat", {MailRecord("OLD01", {2024, 1, 1})});
    WriteFile(mail.File("store.desc"), "structure\n  TO FILELIST\nend\n");
    ASSERT_EQ(
        RunProgram(Binary("ndx"), {"create", "e-mail.msg", "store.desc"}, mail.path()).exit_code,
        0);
    // No record manager runs on the socket: boxsweep must load its own.
    ServerGuard nobody(ServerGuard::kSingleUser, false);
    RunResult run =
        RunProgram(c.program, {}, mail.path(),
                   {{"BTRCOMMAND", std::nullopt}, {"BOXSWEEP_TODAY", "2024-06-20"}}, "");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("Deleting OLD01\r\n"), std::string::npos) << run.out << run.err;
    EXPECT_TRUE(SavedRecords(mail, "E-mail.dat").empty());
    // And it stopped the record manager it loaded.
    EXPECT_FALSE(recmgr::testing::Answers(nobody.socket()));
  }
}

// With BTRCOMMAND unset the loader is the recmgr beside the program: one of
// the run's programs, kept when a dropped message lists it, as a loader the
// user names is.
TEST(ProgramPlaceTest, TheRecmgrBesideTheProgramIsNeverSweptAway) {
  TempDir home;  // the programs' directory is also the mail directory
  for (const char* program : {"boxsweep", "recmgr"}) {
    fs::copy_file(Binary(program), home.File(program));
  }
  MakeMailDataBase(home, "E-mail.dat", {MailRecord("OLD01", {2024, 1, 1})});
  WriteFile(home.File("store.desc"),
            "structure\n  TO FILELIST\nend\n"
            "record OLD01\n  \"a\" { file RECMGR file G1.TXT }\nend\n");
  ASSERT_EQ(
      RunProgram(Binary("ndx"), {"create", "e-mail.msg", "store.desc"}, home.path()).exit_code, 0);
  WriteFile(home.File("G1.TXT"), "x");
  ServerGuard nobody(ServerGuard::kSingleUser, false);
  RunResult run = RunProgram(home.File("boxsweep"), {}, home.path(),
                             {{"BTRCOMMAND", std::nullopt}, {"BOXSWEEP_TODAY", "2024-06-20"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("Not deleting RECMGR: "), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(home.File("recmgr")));
  EXPECT_FALSE(fs::exists(home.File("G1.TXT")));
  EXPECT_FALSE(recmgr::testing::Answers(nobody.socket()));
}

}  // namespace
}  // namespace e2e
