// A data file kept in a PostgreSQL database, for sites whose mail hosts share
// one data base or want it replicated and backed up with their own tools.
//
// The database named by a libpq connection string holds a catalogue of data
// files (recmgr_files, recmgr_keys) and, for each data file, one table of
// records recmgr_records_<file id> with, per key, the key's order-preserving
// value (bytea, which PostgreSQL orders byte by byte) and a sequence number
// that orders duplicates by insertion; one unique index per key (value,
// sequence) is the key path. Record ids come from an identity column and are
// never given twice. A data file's name is its host path; the catalogue finds
// it without regard to case, as DOS names are found. Every change the record
// manager acknowledges is committed in PostgreSQL before the answer leaves.
// The layout is in doc/recmgr-files.md.
//
// This is the engine's only module that includes libpq-fe.h (the benchmarks'
// SQL baseline, sql_baseline.h, is the other). A PgDataFile holds its own
// connection and is used by one thread at a time. Table names are made from
// the catalogue's numbers only; names and values always travel as parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "call_path/shared_region.h"
#include "record_manager/engine/data_file.h"
#include "record_manager/engine/file_spec.h"

struct pg_conn;
struct pg_result;

namespace recmgr {

class PgDataFile : public DataFile {
 public:
  ~PgDataFile() override;
  PgDataFile(const PgDataFile&) = delete;
  PgDataFile& operator=(const PgDataFile&) = delete;

  // Makes a new data file named path in the database of conninfo. An existing
  // one is replaced only when replace is TRUE (59 otherwise), in the same
  // transaction, so a failed create leaves the old one as it was. Statuses: 0,
  // 59 exists, 46 no permission, 18 disk full, 2 other failure (why says what;
  // it never holds the connection string, which may carry a password).
  static uint16_t Create(const std::string& conninfo, const std::string& path, const FileSpec& spec,
                         bool replace, std::string& why);
  // Opens the data file named path. Statuses: 0, 12 not found, 30 the
  // catalogue entry is not one this record manager can use, 46, 2.
  static uint16_t Open(const std::string& conninfo, const std::string& path,
                       std::unique_ptr<DataFile>& file, std::string& why);
  // Removes the data file named path with its records. Statuses: 0, 12 not
  // found, 85 in use by a change of another server, 2.
  static uint16_t Remove(const std::string& conninfo, const std::string& path, std::string& why);
  // The catalogue's name of a host path: the path made absolute (without
  // . and .. parts), as spelled; from it a table leads back to its file.
  static std::string Name(const std::string& path);
  // The catalogue's key of a host path, by which it finds a file: Name folded
  // to upper case (the ASCII letters only, as DOS folds them).
  static std::string NameKey(const std::string& path);

  int64_t file_id() const { return file_id_; }
  // The table of the file's records, and the statement of a Delete (the
  // record's id is $1), for the benchmark's bare client.
  std::string Table() const;
  std::string DeleteSql() const;
  // PostgreSQL's page; Stat reports it.
  uint16_t page_size() const override { return 8192; }

  uint16_t Find(uint16_t key, Seek seek, const std::string& place, int64_t seq,
                Found& found) override;
  uint16_t Insert(std::span<const uint8_t> data, uint16_t path_key, Found& at) override;
  uint16_t Update(int64_t id, std::span<const uint8_t> data, uint16_t path_key, Found& at) override;
  uint16_t Delete(int64_t id) override;
  uint16_t Count(uint32_t& records) override;
  uint16_t Begin() override;
  uint16_t Commit() override;
  void Rollback() override;

 private:
  class Result;
  PgDataFile() = default;

  uint16_t Connect(std::string& why);
  uint16_t Ready();
  uint16_t Run(const std::string& name, const std::string& sql,
               const std::vector<std::string>& params, const std::vector<bool>& binary,
               Result& result, int expect);
  uint16_t Exec(const std::string& sql);
  pg_result* Await();
  uint16_t Fail(Result& result);
  uint16_t BeginChange(bool& own);
  uint16_t EndChange(bool own, uint16_t status);
  void AfterChange(uint16_t status);
  uint16_t NextSeq(uint16_t key, const std::string& place, int64_t& seq) override;
  uint16_t Write(bool update, std::span<const uint8_t> data, const std::vector<std::string>& places,
                 const std::vector<int64_t>& seqs, int64_t id, int64_t& new_id);
  uint16_t LoadSpec(std::string& why);

  pg_conn* conn_ = nullptr;
  std::string conninfo_;
  int64_t file_id_ = 0;
  bool has_seqs_ = false;  // the database keeps the keys' sequence counters
  bool in_transaction_ = false;
  bool broken_ = false;
  bool lock_timed_out_ = false;  // the last change waited out its lock wait
  bool short_wait_ = false;      // the session waits the short while for locks
  std::vector<std::string> prepared_;
  shm::AdaptiveSpin spin_{shm::DatabaseSpinMicroseconds()};
};

}  // namespace recmgr
