// A data file: records and their keys, as every storage engine of the record
// manager keeps them.
//
// The sessions and the file utility see a data file only through this
// interface; each engine is one module behind it (today SQLite embedded in
// the server, sqlite_file.h). Every engine gives the same answers to the same
// calls: the statuses below, the key order of doc/recmgr-files.md, and every
// acknowledged change kept through a killed server. A DataFile is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "record_manager/engine/file_spec.h"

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
  virtual ~DataFile() = default;
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  // Makes a new data file at path with the layout spec (already validated).
  // An existing file is replaced only when replace is TRUE (59 otherwise); the
  // new file is built beside it and renamed into place, so a failed create
  // leaves the old file as it was. Statuses: 0, 12 directory missing, 46 no
  // permission, 18 disk full, 59 exists, 2 other failure (why says what).
  static uint16_t Create(const std::string& path, const FileSpec& spec, bool replace,
                         std::string& why);
  // Opens the data file at path; changes the server acknowledged but did not
  // yet put into the file are replayed first. Statuses: 0, 12 not found, 30
  // not a data file of this record manager (then nothing was written to it),
  // 46 no permission, 85 locked by another program, 2 other failure.
  static uint16_t Open(const std::string& path, std::unique_ptr<DataFile>& file, std::string& why);

  // What tells two names of one data file apart from two data files: the
  // SQLite file's device and inode, or the database's name for it. FALSE when
  // the file cannot be looked at.
  static bool Identity(const std::string& path, std::string& id);

  // How long a call waits for a file that another program holds locked
  // before it answers 85: 0 (at once) in the server, which must never keep
  // its other clients waiting; 5 seconds elsewhere (the file utility), long
  // enough for the server's group commit.
  static void SetLockWait(int milliseconds);
  static int lock_wait() { return lock_wait_ms_; }

  // Set by a server before it opens any file: a data file that keeps its own
  // redo log and group transactions (SQLite) is then served by one record
  // manager at a time, held by a lock while it is open, and an Open of a file
  // that another server holds answers 85 at once. Two servers on one such
  // file would each replay and cut the redo log under the other. The file
  // utility's commands take no such lock: they share the file through the
  // engine's own locks, as before.
  static void SetServing(bool serving);
  static bool serving() { return serving_; }

  const FileSpec& spec() const { return spec_; }
  const std::string& path() const { return path_; }
  // The store's page size (Stat reports it).
  virtual uint16_t page_size() const = 0;
  // The engine's own text for the last failure.
  const std::string& last_error() const { return last_error_; }
  // The changes that opening the file replayed.
  uint64_t replayed() const { return replayed_; }

  // 0 when data has a length the file's records may have, else 22.
  uint16_t CheckLength(size_t length) const;

  // The record at seek in key's path. place is the encoded value searched for
  // (kEqual .. kLessOrEqual) or stepped from (kAfter, kBefore, with seq).
  // Statuses: 0, 4 no record with that value (kEqual), 9 none in that
  // direction, 85, 2.
  virtual uint16_t Find(uint16_t key, Seek seek, const std::string& place, int64_t seq,
                        Found& found) = 0;
  // Adds a record with an id never given before in this file; at receives
  // the id and its place in path_key's path. Statuses: 0, 5 a unique key's
  // value exists, 22 length, 18, 2, 85 locked.
  virtual uint16_t Insert(std::span<const uint8_t> data, uint16_t path_key, Found& at) = 0;
  // Replaces the record id; at receives its place in path_key's path.
  // Statuses: 0, 5, 8 no such record, 10 a key that may not change changed, 22,
  // 18, 2, 85.
  virtual uint16_t Update(int64_t id, std::span<const uint8_t> data, uint16_t path_key,
                          Found& at) = 0;
  // Removes the record id. Statuses: 0, 8 no such record, 18, 2, 85.
  virtual uint16_t Delete(int64_t id) = 0;
  virtual uint16_t Count(uint32_t& records) = 0;

  // Makes the Insert calls up to Commit one change (the loader's): all or
  // none of them reach the file.
  virtual uint16_t Begin() = 0;
  virtual uint16_t Commit() = 0;
  virtual void Rollback() = 0;

  // Engines that gather acknowledged changes into groups: TRUE while some
  // wait for their group to reach the store; Settle puts them there once the
  // group is due (now: at once), and retries a group that failed.
  virtual bool pending() const { return false; }
  // TRUE when, while this server has the file open, every change of it
  // comes through this server: then answers worked out ahead of a walk stay
  // true until the server sees a change. FALSE for a file that other servers
  // may change meanwhile (one kept in a database that they share).
  virtual bool ChangedOnlyThroughThisServer() const { return false; }
  virtual void Settle(bool now) { (void)now; }
  // Makes every change answered so far durable against a power cut: the
  // open group committed, and what holds the changes (the database, its
  // journal, the redo log and the log's name) on stable storage. 0 once they
  // are, 18 or 2 when not. An engine that commits durably before it answers
  // has nothing left to do.
  virtual uint16_t Sync();

 protected:
  DataFile() = default;

  // The sequence number a new record whose value in key's path is place
  // takes: after every record that has that value.
  virtual uint16_t NextSeq(uint16_t key, const std::string& place, int64_t& seq) = 0;
  // A new record's places in every key path and its sequence numbers among
  // duplicates. Statuses: 0, or NextSeq's.
  uint16_t NewPlaces(std::span<const uint8_t> data, std::vector<std::string>& places,
                     std::vector<int64_t>& seqs);
  // An updated record's places: places and seqs hold its old ones; a key
  // whose value changed goes after the duplicates of its new value.
  // Statuses: 0, 10 a key that may not change changed, or NextSeq's.
  uint16_t MovedPlaces(std::span<const uint8_t> data, std::vector<std::string>& places,
                       std::vector<int64_t>& seqs);
  // Where a changed record now stands on the key path of the caller's cursor.
  static void Remember(Found& at, int64_t id, const std::vector<std::string>& places,
                       const std::vector<int64_t>& seqs, uint16_t path_key,
                       std::span<const uint8_t> data);

  std::string path_;
  FileSpec spec_;
  std::string last_error_;
  uint64_t replayed_ = 0;

 private:
  static int lock_wait_ms_;
  static bool serving_;
};

}  // namespace recmgr
