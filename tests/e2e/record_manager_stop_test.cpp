// The record manager that boxsweep loads itself, stopped at the end of the
// run: gone when the run ends, also when the run ran out of memory, so that a
// run started right after finds the way clear and loads its own.
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

RunResult LoadingRun(const std::string& dir,
                     std::map<std::string, std::optional<std::string>> env = {}) {
  return RunProgram(Binary("boxsweep"), {}, dir, LoadingRunEnvironment(env));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The first run's record manager still closing its files must neither turn
// the second run away nor pass for the second run's own.
TEST(RecordManagerStopTest, BackToBackRunsOnTwoMailDirectoriesBothPurge) {
  ServerGuard guard(ServerGuard::kSingleUser, false);  // removes what the runs start
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The first run deletes thousands of records: its server has a journal
    // to fold into the data base when it closes the file.
    TempDir big, small;
    MakeSampleMailDirectory(big, 5000);
    MakeSampleMailDirectory(small, 40);
    RunResult first = LoadingRun(big.File("s/mail"));
    ASSERT_EQ(first.exit_code, 0) << first.err;
    RunResult second = LoadingRun(small.File("s/mail"));
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out.find("Could not open E-mail File"), std::string::npos) << second.out;
    EXPECT_GT(Count(second.out, "Deleting "), 0u) << second.out;
    EXPECT_FALSE(recmgr::testing::Answers(guard.socket()));
  }
}

// A run that exhausts its heap still stops the record manager it loaded.
TEST(RecordManagerStopTest, ARunOutOfHeapStillStopsTheRecordManager) {
  ServerGuard guard(ServerGuard::kSingleUser, false);
  TempDir dir;
  MakeSampleMailDirectory(dir, 5000);
  RunResult run = LoadingRun(dir.File("s/mail"), {{"BOXSWEEP_HEAP_CAPACITY", "128K"}});
  // The run did run short (else this test shows nothing).
  EXPECT_TRUE(run.out.find("Too little memory") != std::string::npos ||
              run.err.find("Out of storage") != std::string::npos)
      << run.out << run.err;
  EXPECT_FALSE(recmgr::testing::Answers(guard.socket()));
}

}  // namespace
}  // namespace e2e
