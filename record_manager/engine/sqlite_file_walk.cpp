// Reading a data file of the SQLite engine: the seeks along a key path, the
// walk that steps on from the record it returned last, and the count.
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "call_path/codes.h"
#include "record_manager/engine/key_path_sql.h"
#include "record_manager/engine/sqlite_file.h"
#include "record_manager/engine/sqlite_file_internal.h"

namespace recmgr {

using sqlite_parts::BindBlob;
using sqlite_parts::ReadFound;
using sqlite_parts::Resetter;

uint16_t SqliteFile::Find(uint16_t key, Seek seek, const std::string& place, int64_t seq,
                          Found& found) {
  uint16_t status = ReadyToRead();
  if (status != kStatusOk) return status;
  if (seek == Seek::kAfter && group_open_) return WalkOn(key, place, seq, found);
  status = ApplyGathered();
  if (status != kStatusOk) return status;
  sqlite3_stmt*& stmt = keys_[key]->seek[static_cast<size_t>(seek)];
  if (stmt == nullptr) {
    status = Prepare(SeekSql(seek, "records", std::to_string(key), "?1", "?2"), stmt);
    if (status != kStatusOk) return status;
  }
  Resetter reset(stmt);
  if (seek != Seek::kFirst && seek != Seek::kLast) BindBlob(stmt, 1, place);
  if (seek == Seek::kAfter || seek == Seek::kBefore) sqlite3_bind_int64(stmt, 2, seq);
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return seek == Seek::kEqual ? kStatusKeyNotFound : kStatusEndOfFile;
  if (rc != SQLITE_ROW) return Fail(rc);
  ReadFound(stmt, found);
  return kStatusOk;
}

// Stepping on is exact only from the record the walk returned last and while
// the file is as it was then; deleting that record is the one change that
// leaves the next step as it was (SQLite keeps a statement that stands on a
// row deleted under it where the row was).
uint16_t SqliteFile::WalkOn(uint16_t key, const std::string& place, int64_t seq, Found& found) {
  if (walk_ == nullptr || walk_key_ != key || walk_seq_ != seq || walk_place_ != place) {
    EndWalk();
    // A walk from another place may come upon records whose deletion waits.
    uint16_t status = ApplyGathered();
    if (status != kStatusOk) return status;
    // On a key without duplicates every record has sequence number 0, so
    // that the records after (place, seq) are those after the value.
    const bool unique = !spec_.keys[key].duplicates && seq >= 0;
    KeyStatements& ks = *keys_[key];
    sqlite3_stmt*& stmt = unique ? ks.walk_unique : ks.walk;
    if (stmt == nullptr) {
      const std::string n = std::to_string(key);
      status = Prepare(
          unique ? WalkUniqueSql("records", n, "?1") : WalkSql("records", n, "?1", "?2"), stmt);
      if (status != kStatusOk) return status;
    }
    // The walk outlives this call: its value is copied.
    sqlite3_bind_blob(stmt, 1, place.data(), static_cast<int>(place.size()), SQLITE_TRANSIENT);
    if (!unique) sqlite3_bind_int64(stmt, 2, seq);
    walk_ = stmt;
    walk_key_ = key;
  } else if (gathered_.size() >= sqlite_parts::kGatheredAtMost) {
    // The records deleted behind the walk are still in SQLite's page cache,
    // which the walk's reads pass through: made now, their pages are not
    // read again. The walk's statement goes on from where it stands.
    uint16_t status = ApplyGathered();
    if (status != kStatusOk) return status;
  }
  int rc = sqlite3_step(walk_);
  if (rc != SQLITE_ROW) {
    EndWalk();
    return rc == SQLITE_DONE ? kStatusEndOfFile : Fail(rc);
  }
  ReadFound(walk_, found);
  walk_place_ = found.place;
  walk_seq_ = found.seq;
  walk_id_ = found.id;
  // Bounded: a record passed long ago is deleted at once instead.
  if (walk_passed_.size() >= 1024) walk_passed_.pop_front();
  walk_passed_.push_back(found.id);
  return kStatusOk;
}

void SqliteFile::EndWalk() {
  walk_passed_.clear();
  if (walk_ == nullptr) return;
  sqlite3_reset(walk_);
  sqlite3_clear_bindings(walk_);
  walk_ = nullptr;
}

uint16_t SqliteFile::Count(uint32_t& records) {
  uint16_t status = ReadyToRead();
  if (status == kStatusOk) status = ApplyGathered();
  if (status != kStatusOk) return status;
  Resetter reset(count_);
  int rc = sqlite3_step(count_);
  if (rc != SQLITE_ROW) return Fail(rc);
  records = static_cast<uint32_t>(sqlite3_column_int64(count_, 0));
  return kStatusOk;
}

}  // namespace recmgr
