// A data file: records and their keys, kept in an SQLite database.
//
// Each data file is one SQLite database (WAL journal, synchronous=NORMAL, a
// busy timeout), so every change the record manager acknowledges is in the
// journal before the answer leaves, and a process killed at any moment leaves a
// file that opens with every committed change. The database holds the file's
// layout in two small tables and its records in one table with, per key, the
// key's order-preserving value and a sequence number that orders duplicates by
// insertion; one unique index per key (value, sequence) is the key path. The
// layout is in doc/recmgr-files.md.
//
// This is the only module that includes sqlite3.h. A DataFile is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "record_manager/file_spec.h"

struct sqlite3;
struct sqlite3_stmt;

namespace recmgr {

// A record found in a key path: its id, its place in the path (the key's
// order-preserving value and the sequence number among duplicates) and its
// bytes.
struct Found {
  int64_t id = 0;
  std::string place;
  int64_t seq = 0;
  std::string data;
};

// Where Find looks in a key path. kAfter and kBefore step from a place, also
// from the place of a record that has been deleted since.
enum class Seek : uint8_t {
  kFirst,
  kLast,
  kEqual,
  kGreater,
  kGreaterOrEqual,
  kLess,
  kLessOrEqual,
  kAfter,
  kBefore,
};

class DataFile {
 public:
  ~DataFile();
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  // Makes a new data file at path with the layout spec (already validated).
  // An existing file is replaced only when replace is TRUE (59 otherwise); the
  // new file is built beside it and renamed into place, so a failed create
  // leaves the old file as it was. Statuses: 0, 12 directory missing, 46 no
  // permission, 18 disk full, 59 exists, 2 other failure (why says what).
  static uint16_t Create(const std::string& path, const FileSpec& spec, bool replace,
                         std::string& why);
  // Opens the data file at path. Statuses: 0, 12 not found, 30 not a data
  // file of this record manager, 46 no permission, 2 other failure.
  static uint16_t Open(const std::string& path, std::unique_ptr<DataFile>& file, std::string& why);

  const FileSpec& spec() const { return spec_; }
  const std::string& path() const { return path_; }
  // The database's page size (Stat reports it).
  uint16_t page_size() const { return page_size_; }
  // SQLite's text for the last failure.
  const std::string& last_error() const { return last_error_; }

  // 0 when data has a length the file's records may have, else 22.
  uint16_t CheckLength(size_t length) const;

  // The record at seek in key's path. place is the encoded value searched for
  // (kEqual .. kLessOrEqual) or stepped from (kAfter, kBefore, with seq).
  // Statuses: 0, 4 no record with that value (kEqual), 9 none in that
  // direction, 2.
  uint16_t Find(uint16_t key, Seek seek, const std::string& place, int64_t seq, Found& found);
  // Adds a record; at receives its id and its place in path_key's path.
  // Statuses: 0, 5 a unique key's value exists, 22 length, 18, 2, 85 locked.
  uint16_t Insert(std::span<const uint8_t> data, uint16_t path_key, Found& at);
  // Replaces the record id; at receives its place in path_key's path.
  // Statuses: 0, 5, 8 no such record, 10 a key that may not change changed, 22,
  // 18, 2, 85.
  uint16_t Update(int64_t id, std::span<const uint8_t> data, uint16_t path_key, Found& at);
  // Removes the record id. Statuses: 0, 8 no such record, 2, 85.
  uint16_t Delete(int64_t id);
  uint16_t Count(uint32_t& records);

  // Makes the Insert calls up to Commit one change (the loader's): all or
  // none of them reach the file.
  uint16_t Begin();
  uint16_t Commit();
  void Rollback();

 private:
  DataFile() = default;
  struct KeyStatements;

  uint16_t Fail(int rc);
  uint16_t Prepare(const std::string& sql, sqlite3_stmt*& stmt);
  uint16_t NextSeq(uint16_t key, const std::string& place, int64_t& seq);
  uint16_t NextId(int64_t& id);
  uint16_t KeepLastId(int64_t id);
  uint16_t Write(sqlite3_stmt* stmt, std::span<const uint8_t> data,
                 const std::vector<std::string>& places, const std::vector<int64_t>& seqs,
                 int64_t id);
  uint16_t BeginChange(bool& own);
  uint16_t EndChange(bool own, uint16_t status);
  uint16_t LoadSpec();

  sqlite3* db_ = nullptr;
  std::string path_;
  FileSpec spec_;
  std::string last_error_;
  bool in_transaction_ = false;
  uint16_t page_size_ = 0;
  std::vector<std::unique_ptr<KeyStatements>> keys_;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  sqlite3_stmt* last_id_ = nullptr;
  sqlite3_stmt* keep_id_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
};

}  // namespace recmgr
