// The SQLite engine: a data file kept in an SQLite database, with a redo log
// beside it and changes applied in groups.
//
// Each data file is one SQLite database (WAL journal, synchronous=NORMAL) that
// holds the file's layout in two small tables and its records in one table
// with, per key, the key's order-preserving value and a sequence number that
// orders duplicates by insertion; one unique index per key (value, sequence)
// is the key path, and a file of short records is kept in key 0's order
// (the table clustered on key 0's path, the id indexed). The layout is in
// doc/recmgr-files.md.
//
// A change is written to the redo log (FILE-redo), copied into its mapping
// (redo_log.h), and made in the open group transaction before its status is
// returned, so every later call sees it and a killed server loses nothing it
// acknowledged. (A Delete of a record the walk stepped past is made by the
// next call that could see it, before that call reads or changes anything.)
// The log is synced every few thousand changes or few milliseconds; the group
// is committed less often (tens of thousands of changes or a fifth of a
// second), at close and when the server is idle, together with the sequence
// number of its last change; opening the file replays the log records after
// that number. The
// log is cut only once everything in it is checkpointed into the database
// and synced.
//
// The engine is in three parts: making and opening files (sqlite_file.cpp),
// reading them (sqlite_file_walk.cpp), changing them (sqlite_file_changes.cpp).
// They and the SQL baseline of the benchmarks are the only modules that
// include sqlite3.h.
#pragma once

#include <time.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "record_manager/engine/data_file.h"
#include "record_manager/engine/redo_log.h"

struct sqlite3;
struct sqlite3_stmt;

namespace recmgr {

class SqliteFile final : public DataFile {
 public:
  ~SqliteFile() override;

  static uint16_t Create(const std::string& path, const FileSpec& spec, bool replace,
                         std::string& why);
  static uint16_t Open(const std::string& path, std::unique_ptr<DataFile>& file, std::string& why);

  uint16_t page_size() const override { return page_size_; }
  uint16_t Find(uint16_t key, Seek seek, const std::string& place, int64_t seq,
                Found& found) override;
  uint16_t Insert(std::span<const uint8_t> data, uint16_t path_key, Found& at) override;
  uint16_t Update(int64_t id, std::span<const uint8_t> data, uint16_t path_key, Found& at) override;
  uint16_t Delete(int64_t id) override;
  uint16_t Count(uint32_t& records) override;
  uint16_t Begin() override;
  uint16_t Commit() override;
  void Rollback() override;
  bool pending() const override { return group_open_ || failed_; }
  // The server holds the file's changes in its own group transactions and
  // redo log; another program's writes behind it are not expected.
  bool ChangedOnlyThroughThisServer() const override { return true; }
  void Settle(bool now) override;
  uint16_t Sync() override;

 private:
  SqliteFile() = default;
  struct KeyStatements;

  uint16_t Fail(int rc);
  uint16_t Prepare(const std::string& sql, sqlite3_stmt*& stmt);
  uint16_t Step(sqlite3_stmt* stmt);
  uint16_t LoadSpec();
  uint16_t NextSeq(uint16_t key, const std::string& place, int64_t& seq) override;
  uint16_t Write(sqlite3_stmt* stmt, std::span<const uint8_t> data,
                 const std::vector<std::string>& places, const std::vector<int64_t>& seqs,
                 int64_t id);
  uint16_t ReadCounters();
  uint16_t KeepCounters();
  static std::string KeySeqName(size_t key);
  void Given(const std::vector<int64_t>& seqs);

  // The changes themselves, on the open transaction; Replay uses them too.
  uint16_t ApplyInsert(int64_t id, std::span<const uint8_t> data, uint16_t path_key, Found& at);
  uint16_t ApplyUpdate(int64_t id, std::span<const uint8_t> data, uint16_t path_key, Found& at);
  uint16_t ApplyDelete(int64_t id);
  // The acknowledged deletes of records the walk has stepped past, put into
  // the transaction together, many in one statement, before anything else
  // reads or changes the file and before the group commits. When that fails
  // the group is given up and replayed from the log like a lost one.
  bool Gathers(int64_t id);
  uint16_t ApplyGathered();
  uint16_t Apply(const RedoRecord& r, Found& at, uint16_t path_key);
  // One acknowledged change: logged, then made. Nothing is left of it when
  // it fails.
  uint16_t Change(RedoOp op, int64_t id, std::span<const uint8_t> data, uint16_t path_key,
                  Found& at);

  // Group transactions. StartGroup takes the write lock (85 at once when
  // another program holds it) and first replays what the log holds beyond
  // the file's last applied change.
  uint16_t StartGroup();
  uint16_t CatchUp();
  uint16_t CommitGroup();
  // TRUE when SQLite gave up the open group's transaction; DropLostGroup
  // ends the group so that the next one replays its changes from the log.
  bool GroupLost() const;
  void DropLostGroup();
  void CutLog(bool remove);
  uint16_t ReadyToRead();
  bool GroupDue() const;
  // The log's sync, more often than the group's commit.
  bool SyncDue() const;
  void SyncLog();
  uint16_t SyncLogName();

  // A Get Next from the record the walk stands on, while nothing changed
  // but the deletion of that record, is the walk's next step.
  uint16_t WalkOn(uint16_t key, const std::string& place, int64_t seq, Found& found);
  void EndWalk();

  sqlite3* db_ = nullptr;
  // The serving lock (DataFile::SetServing): an flock lock on a descriptor
  // of its own, closed only after the database, so that closing it never
  // drops a lock of SQLite's (POSIX locks go with any close of the file).
  int serve_fd_ = -1;
  uint16_t page_size_ = 0;
  std::vector<std::unique_ptr<KeyStatements>> keys_;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* delete_many_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  sqlite3_stmt* counters_ = nullptr;
  sqlite3_stmt* keep_counter_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;

  RedoLog log_;
  DataFileOwner owner_;         // whose the file is: its side files must be theirs
  bool sync_log_ = true;        // the log synced in the group and at its commit (RECMGR_FSYNC)
  bool loading_ = false;        // inside Begin .. Commit
  bool group_open_ = false;     // a write transaction holds changes
  bool failed_ = false;         // a group commit failed: no changes until it is retried
  uint64_t applied_seq_ = 0;    // the last change the database holds committed
  uint64_t seq_ = 0;            // the last change made (committed or in the group)
  int64_t last_id_ = 0;         // the greatest record id ever given
  uint64_t known_end_ = 0;      // the log's end at the last commit or replay (0: not known)
  uint32_t group_changes_ = 0;  // changes in the open group
  timespec group_started_{};
  uint32_t unsynced_changes_ = 0;  // changes logged since the log was last synced
  timespec unsynced_since_{};      // when the first of them was logged
  bool log_name_synced_ = false;   // the directory that names the open log is synced
  timespec retry_at_{};
  // Each key's greatest duplicate sequence number ever given, as far as the
  // open group has read it (kSeqUnread: not yet).
  static constexpr int64_t kSeqUnread = INT64_MIN;
  std::vector<int64_t> key_seqs_;

  // The walk in progress: its statement stands on the record it returned
  // last. Kept only inside a group transaction, and ended by every change
  // but the deletion of that record and before every commit, so that it
  // holds no read of its own open and never outlives what it stepped past.
  sqlite3_stmt* walk_ = nullptr;
  uint16_t walk_key_ = 0;
  std::string walk_place_;
  int64_t walk_seq_ = 0;
  int64_t walk_id_ = 0;
  // The records the walk returned, oldest first, that nothing has deleted
  // yet: the walk never comes back to them, so their deletion may wait in
  // gathered_ (acknowledged and logged, not yet in the transaction) while
  // the walk steps on.
  std::deque<int64_t> walk_passed_;
  std::vector<int64_t> gathered_;
};

}  // namespace recmgr
