// Chooses the record manager's storage engine for a test binary.
//
// A test binary registered for both engines runs a second time with
// BOXSWEEP_TEST_ENGINE=postgresql: every recmgr it starts, and every data file
// it makes, then lives in the private PostgreSQL server that scripts/test.sh
// starts and names in RECMGR_TEST_DATABASE (copied into RECMGR_DATABASE before
// any test runs). Without that server those runs are skipped, never passed on
// the wrong engine: the binary ends before its first test with the exit code
// kSkippedRun, which ctest counts as skipped (SKIP_RETURN_CODE), so that its
// closing line tells how many tests did not run. Tests of one engine's own
// files ask OnPostgreSql().
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace recmgr::testing {

// The exit code of a test binary none of whose tests can run here (the
// automake convention, which CMakeLists.txt gives ctest as SKIP_RETURN_CODE).
inline constexpr int kSkippedRun = 77;

inline bool OnPostgreSql() {
  const char* engine = std::getenv("BOXSWEEP_TEST_ENGINE");
  return engine != nullptr && std::strcmp(engine, "postgresql") == 0;
}

class PostgreSqlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* db = std::getenv("RECMGR_TEST_DATABASE");
    if (db != nullptr && db[0] != '\0') return;
    // A GTEST_SKIP here would leave the tests unrun yet reported as passed.
    std::printf("no test PostgreSQL server (RECMGR_TEST_DATABASE): skipped\n");
    std::fflush(stdout);
    std::exit(kSkippedRun);
  }
};

// Runs once however many test files include this header.
inline bool ChooseEngine() {
  static const bool chosen = [] {
    if (OnPostgreSql()) {
      const char* db = std::getenv("RECMGR_TEST_DATABASE");
      if (db != nullptr && db[0] != '\0') setenv("RECMGR_DATABASE", db, 1);
      ::testing::AddGlobalTestEnvironment(new PostgreSqlEnvironment);
    } else {
      // A developer's own RECMGR_DATABASE must not send the SQLite runs elsewhere.
      unsetenv("RECMGR_DATABASE");
    }
    return true;
  }();
  return chosen;
}

// Every file that includes this header chooses before any test runs.
[[maybe_unused]] static const bool kEngineChosen = ChooseEngine();

}  // namespace recmgr::testing
