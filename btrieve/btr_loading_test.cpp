#include "btrieve/btr_loading.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "btrieve/btr_calls.h"
#include "call_path/recmgr_test_support.h"
#include "errors/report_capture.h"
#include "errors/report_error.h"
#include "errors/termination.h"
#include "platform/record_manager_link.h"
#include "storage/dos_storage.h"

namespace {

using recmgr::testing::ReadFile;
using recmgr::testing::ScopedEnv;
using recmgr::testing::ServerGuard;
using recmgr::testing::TempDir;
using ::testing::ExitedWithCode;

class BtrLoadingTest : public ::testing::Test {
 protected:
  // StartBtrLoading can take BtrCommand and DefaultLoader from the environment, so both are
  // cleared after it; the other way round, a BTRCOMMAND set on the machine would decide the
  // outcome.
  void SetUp() override {
    InitDosStorage();
    StartBtrLoading();
    platform::ResetRecordManagerLink();
    ResetBtrInterface();
    LoadedRecordManager = false;
    SetCommand("");
    DefaultLoader.clear();
  }
  void TearDown() override { platform::ResetRecordManagerLink(); }
  static void SetCommand(const std::string& command) {
    std::memset(BtrCommand, 0, sizeof BtrCommand);
    std::strncpy(BtrCommand, command.c_str(), sizeof BtrCommand - 1);
  }
  // TRUE when the record manager of RECMGR_SOCKET still takes calls.
  static bool Serving() {
    char data[21], key[61];
    BtrFile f = nullptr;
    BtrCreate(f, data, sizeof data, key, sizeof key);
    // The version request is made on a block that was never opened, so status 0 depends on a
    // record manager answering and not on any file.
    uint16_t status = BtrOp(f, kBtrVersion, 0);
    BtrDispose(f);
    platform::ResetRecordManagerLink();
    return status == 0;
  }
};

bool AbortAlways(std::span<const char>) { return true; }

// The directory as the current one while it lives, so that a test names its
// programs by short relative names: a DOS program name holds 61 characters
// and a command's path ends at its first blank, and the test's directory may
// lie deep or hold a blank.
struct InDirectory {
  explicit InDirectory(const std::string& dir) : previous(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(previous); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;
  std::filesystem::path previous;
};

TEST_F(BtrLoadingTest, ExecuteRunsTheProgramWithItsTail) {
  TempDir dir;
  InDirectory here(dir.path());
  const std::string script = "./show.sh", out = dir.File("args");
  recmgr::testing::WriteFile(script, "#!/bin/sh\necho \"$#:$*\" > '" + out + "'\nexit 3\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  char program[62] = {};
  std::strcpy(program, script.c_str());
  struct Case {
    char tail[62];
    const char* args;
  };
  for (const Case& c : {Case{"", "0:\n"}, Case{" -q  two", "2:-q two\n"}}) {
    uint16_t code = 0;
    ASSERT_TRUE(Execute(ConstStr(program), ConstStr(c.tail), code));
    EXPECT_EQ(code, 3);  // low byte the exit code, high byte 0: a normal end
    EXPECT_EQ(ReadFile(out), c.args);
  }
  uint16_t code = 0;
  std::strcpy(program, "./missing");
  EXPECT_FALSE(Execute(ConstStr(program), ConstStr(""), code));
  EXPECT_EQ(code, 2);  // DOS's file not found
  EXPECT_FALSE(Execute(ConstStr("/no/such/dir/loader"), ConstStr(""), code));
  EXPECT_EQ(code, 3);  // and path not found
}

TEST_F(BtrLoadingTest, NoRecordManagerAndNoLoaderIsReported) {
  ServerGuard nobody(ServerGuard::kSingleUser, false);
  ScopedReportCapture capture;
  BtrLoad();
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0], "Could not find \"BTRIEVE.EXE\"");
  EXPECT_FALSE(LoadedRecordManager);
}

// Only the first 61 characters of the setting take part: a space after them
// does not split the path, and parameters are cut there.
TEST_F(BtrLoadingTest, OnlyTheFirstSixtyOneCharactersOfTheCommandAreLoaded) {
  ServerGuard nobody(ServerGuard::kSingleUser, false);
  TempDir dir;
  // The scripts are named from the test's directory: the setting's path ends
  // at its first blank, which the directory's own path may hold.
  InDirectory here(dir.path());
  const std::string out = dir.File("args");
  const std::string body = "#!/bin/sh\necho \"$#:$*\" > '" + out + "'\n";
  const std::string shortPath = "./s.sh";
  const std::string longDir(61 - 5, 'd');
  ASSERT_TRUE(std::filesystem::create_directory(longDir));
  const std::string longPath = longDir + "/s.sh";
  ASSERT_EQ(longPath.size(), 61u);
  for (const std::string& script : {shortPath, longPath}) {
    recmgr::testing::WriteFile(script, body);
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  }
  const std::string xs(61 - shortPath.size() - 4, 'x');
  struct Case {
    std::string command;
    std::string args;
  };
  const Case cases[] = {
      {longPath + " -q", "0:\n"},
      {shortPath + " A" + xs + " B C", "2:A" + xs + " B\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::remove(out.c_str());
    LoadedRecordManager = false;
    SetCommand(c.command);
    ScopedReportCapture capture;
    BtrLoad();
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_TRUE(LoadedRecordManager);
    EXPECT_EQ(ReadFile(out), c.args);
  }
}

// The recmgr beside the program is run by its whole path, however long and
// whatever it holds: the 61 characters and the split at the first blank are a
// typed command's, not the installed program's.
TEST_F(BtrLoadingTest, TheDefaultLoaderRunsFromAPathOfAnyLength) {
  ServerGuard nobody(ServerGuard::kSingleUser, false);
  TempDir dir;
  const std::string out = dir.File("args");
  const std::string deep = dir.File(std::string(70, 'd') + "/with blank/" + std::string(60, 'e'));
  ASSERT_TRUE(std::filesystem::create_directories(deep));
  DefaultLoader = deep + "/recmgr";
  ASSERT_GT(DefaultLoader.size(), 150u);
  recmgr::testing::WriteFile(DefaultLoader, "#!/bin/sh\necho \"$#:$*\" > '" + out + "'\n");
  ASSERT_EQ(chmod(DefaultLoader.c_str(), 0755), 0);
  ScopedReportCapture capture;
  BtrLoad();
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_TRUE(LoadedRecordManager);
  EXPECT_EQ(ReadFile(out), "0:\n");
  // A command set by the user still wins over the default.
  std::remove(out.c_str());
  LoadedRecordManager = false;
  SetCommand("/bin/true");
  BtrLoad();
  EXPECT_TRUE(LoadedRecordManager);
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(BtrLoadingTest, ALoaderThatRunsButStartsNothingIsNotReported) {
  ServerGuard nobody(ServerGuard::kSingleUser, false);
  SetCommand("/bin/true --ignored");
  ScopedReportCapture capture;
  BtrLoad();
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_TRUE(LoadedRecordManager);  // the open will fail with status 20 instead
  BtrStopAtExit();
  EXPECT_FALSE(LoadedRecordManager);
}

TEST_F(BtrLoadingTest, ARecordManagerThisRunLoadedIsStoppedAtTheEndAlsoAfterAnAbort) {
  struct Case {
    const char* what;
    bool abort;
  };
  for (const Case& c : {Case{"orderly end", false}, Case{"abort at a failure report", true}}) {
    SCOPED_TRACE(c.what);
    ServerGuard guard(ServerGuard::kSingleUser, false);  // removes what the loader starts
    SetCommand(recmgr::testing::RecmgrPath());
    // BtrLoad sets the flag and registers the termination procedure in the child alone. Exit code
    // 9, given by _Exit, marks a failed load and skips the termination procedures.
    EXPECT_EXIT(
        {
          BtrLoad();
          if (!LoadedRecordManager || !Serving()) std::_Exit(9);
          if (c.abort) {
            AskAbort = AbortAlways;
            ReportError(ConstStr("Something failed"));
          }
          Halt(0);
        },
        ExitedWithCode(0), "");
    EXPECT_FALSE(recmgr::testing::Answers(guard.socket()));
  }
}

TEST_F(BtrLoadingTest, ARecordManagerAlreadyResidentIsLeftRunning) {
  ServerGuard server;
  SetCommand(recmgr::testing::RecmgrPath());
  // Code 9 would mean that BtrLoad claimed a record manager it had found already running. Halt
  // runs the termination procedure, which must then leave that record manager alone.
  EXPECT_EXIT(
      {
        BtrLoad();
        Halt(LoadedRecordManager ? 9 : 0);
      },
      ExitedWithCode(0), "");
  EXPECT_TRUE(Serving());
}

}  // namespace
