// What the parts of the SQLite engine share: sqlite_file.cpp makes and opens
// data files, sqlite_file_walk.cpp reads them along their key paths, and
// sqlite_file_changes.cpp changes them in group transactions behind the redo
// log. Only those files include this one.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <string>

#include "record_manager/engine/sqlite_file.h"

namespace recmgr {

namespace sqlite_parts {

constexpr size_t kSeekCount = 9;
// The ids one statement of gathered deletes takes.
constexpr int kDeleteMany = 64;
// The gathered deletes a walk's next step makes first: the records of 1,024
// deletes and those the walk kept between them lie on a few hundred pages
// when the walk goes in the table's order, all still in the page cache of
// 16 MiB, which a group's worth (up to 65,536) would have left; out of the
// table's order a smaller batch finds more of them there as well.
constexpr size_t kGatheredAtMost = 1024;

inline std::string LogPath(const std::string& path) { return path + "-redo"; }

inline void BindBlob(sqlite3_stmt* stmt, int index, const std::string& bytes) {
  sqlite3_bind_blob(stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
}

inline std::string ColumnBytes(sqlite3_stmt* stmt, int column) {
  const void* p = sqlite3_column_blob(stmt, column);
  int n = sqlite3_column_bytes(stmt, column);
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
}

// The row of a key path's statement (SeekSql, WalkSql): id, data, k<n>, s<n>.
inline void ReadFound(sqlite3_stmt* stmt, Found& found) {
  found.id = sqlite3_column_int64(stmt, 0);
  found.data = ColumnBytes(stmt, 1);
  found.place = ColumnBytes(stmt, 2);
  found.seq = sqlite3_column_int64(stmt, 3);
}

// Resets a statement when the scope ends, so that no read stays open.
class Resetter {
 public:
  explicit Resetter(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Resetter() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Resetter(const Resetter&) = delete;
  Resetter& operator=(const Resetter&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

}  // namespace sqlite_parts

struct SqliteFile::KeyStatements {
  sqlite3_stmt* seek[sqlite_parts::kSeekCount] = {};
  sqlite3_stmt* walk = nullptr;
  sqlite3_stmt* walk_unique = nullptr;  // a key without duplicates: WalkUniqueSql
  sqlite3_stmt* last_seq = nullptr;
  sqlite3_stmt* key_seq = nullptr;
};

}  // namespace recmgr
