// What the tests of the engines share: a record's bytes as the engine takes
// them, a disk that fills in a child process, and, for SQLite, a look into a
// data file behind the engine's back, as another program would take.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdint>
#include <span>
#include <string>

namespace recmgr::testing {

inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// From now on no file of this (child) process grows past bytes: a write
// beyond fails with EFBIG, as on a full disk. Only the soft limit is set, so
// that setrlimit(RLIMIT_FSIZE, &before) gives the room back. FALSE when the
// limit cannot be set.
inline bool LimitFileSizes(rlim_t bytes, rlimit& before) {
  getrlimit(RLIMIT_FSIZE, &before);
  const rlimit full{bytes, before.rlim_max};
  signal(SIGXFSZ, SIG_IGN);
  return setrlimit(RLIMIT_FSIZE, &full) == 0;
}

// Runs sql on the file with a connection of its own.
inline void Sql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

}  // namespace recmgr::testing
