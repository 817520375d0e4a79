#include "record_manager/engine/sqlite_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "call_path/codes.h"
#include "record_manager/engine/key_path_sql.h"

namespace recmgr {

namespace {

constexpr const char* kFormat = "recmgr 1";
// A group is committed after this many changes or this long after its
// first change, whichever comes first.
constexpr uint32_t kGroupChanges = 4096;
constexpr long kGroupMicros = 10000;
// The log is cut (after a checkpoint) once it holds this much, and refuses
// changes beyond the bound while it cannot be cut.
constexpr uint64_t kCutBytes = 4u << 20;
constexpr uint64_t kMaxLogBytes = 64u << 20;
// How soon a failed group commit is tried again.
constexpr long kRetryMicros = 200000;
constexpr size_t kSeekCount = 9;
// Small pages: a change of one record writes a few pages to the journal, and
// the fewer bytes that is the faster every change commits.
constexpr const char* kPageSize = "PRAGMA page_size=1024;";

uint16_t StatusOf(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return kStatusOk;
    case SQLITE_CONSTRAINT:
      return kStatusDuplicateKey;
    case SQLITE_FULL:
      return kStatusDiskFull;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kStatusFileInUse;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return kStatusAccessDenied;
    default:
      return kStatusIoError;
  }
}

void BindBlob(sqlite3_stmt* stmt, int index, const std::string& bytes) {
  sqlite3_bind_blob(stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
}

std::string ColumnBytes(sqlite3_stmt* stmt, int column) {
  const void* p = sqlite3_column_blob(stmt, column);
  int n = sqlite3_column_bytes(stmt, column);
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
}

// The row of a key path's statement (SeekSql, WalkSql): id, data, k<n>, s<n>.
void ReadFound(sqlite3_stmt* stmt, Found& found) {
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

int Connect(const std::string& path, int flags, sqlite3*& db) {
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, DataFile::lock_wait());
  return SQLITE_OK;
}

// The journal every data file uses. Set only once the file is known to be
// ours: on an empty file it would write a database header. The WAL stays
// small (checkpointed from 1 MiB on, and cut back to 1 MiB), so a purge needs
// little room beyond the database itself; a page cache of 16 MiB lets a walk
// read each page once.
int UseJournal(sqlite3* db, bool full_sync) {
  const std::string sql = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") +
                          (full_sync ? "FULL" : "NORMAL") +
                          "; PRAGMA wal_autocheckpoint=1024; PRAGMA journal_size_limit=1048576;"
                          " PRAGMA cache_size=-16384;";
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// Sites that want every group commit to survive a power loss ask for an
// fsync there.
bool FullSync() {
  const char* v = std::getenv("RECMGR_FSYNC");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

std::string LogPath(const std::string& path) { return path + "-redo"; }

long MicrosSince(const timespec& t) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - t.tv_sec) * 1000000L + (now.tv_nsec - t.tv_nsec) / 1000;
}

std::string SchemaSql(const FileSpec& spec) {
  std::string sql =
      "CREATE TABLE recmgr_meta(name TEXT PRIMARY KEY, value) WITHOUT ROWID;"
      "CREATE TABLE recmgr_keys(key_no INTEGER, segment_no INTEGER, position INTEGER,"
      " length INTEGER, type INTEGER, duplicates INTEGER, modifiable INTEGER,"
      " PRIMARY KEY(key_no, segment_no)) WITHOUT ROWID;";
  sql += "INSERT INTO recmgr_meta VALUES('format', '" + std::string(kFormat) + "');";
  sql += "INSERT INTO recmgr_meta VALUES('record_length', " + std::to_string(spec.record_length) +
         ");";
  sql +=
      "INSERT INTO recmgr_meta VALUES('variable', " + std::to_string(spec.variable ? 1 : 0) + ");";
  sql += "CREATE TABLE records(id INTEGER PRIMARY KEY, data BLOB NOT NULL";
  for (size_t k = 0; k < spec.keys.size(); ++k) {
    std::string n = std::to_string(k);
    sql += ", k" + n + " BLOB NOT NULL, s" + n + " INTEGER NOT NULL";
  }
  sql += ");";
  for (size_t k = 0; k < spec.keys.size(); ++k) {
    std::string n = std::to_string(k);
    sql += "CREATE UNIQUE INDEX key" + n + " ON records(k" + n + ", s" + n + ");";
    const KeySpec& key = spec.keys[k];
    for (size_t s = 0; s < key.segments.size(); ++s) {
      const Segment& seg = key.segments[s];
      sql += "INSERT INTO recmgr_keys VALUES(" + n + ", " + std::to_string(s) + ", " +
             std::to_string(seg.position) + ", " + std::to_string(seg.length) + ", " +
             std::to_string(static_cast<int>(seg.type)) + ", " +
             std::to_string(key.duplicates ? 1 : 0) + ", " +
             std::to_string(key.modifiable ? 1 : 0) + ");";
    }
  }
  return sql;
}

uint16_t StatusOfErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return kStatusFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kStatusAccessDenied;
    case ENOSPC:
    case EDQUOT:
      return kStatusDiskFull;
    default:
      return kStatusIoError;
  }
}

// Looks at a file before anything may write to it: only a database of this
// record manager is opened for writing. The look is read-only and leaves the
// database as it was (no checkpoint at its end, no journal rolled back).
uint16_t LookAtFile(const std::string& path, std::string& why) {
  why = path + " is not a record manager file";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return StatusOfErrno(errno);
  char head[16] = {};
  ssize_t n = read(fd, head, sizeof head);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, "SQLite format 3", 16) != 0)
    return kStatusNotOurFile;
  sqlite3* db = nullptr;
  int rc = Connect(path, SQLITE_OPEN_READONLY, db);
  if (rc == SQLITE_OK) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_stmt* stmt = nullptr;
  if (rc == SQLITE_OK)
    rc = sqlite3_prepare_v2(db, "SELECT value FROM recmgr_meta WHERE name = 'format'", -1, &stmt,
                            nullptr);
  uint16_t status = kStatusNotOurFile;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* v = sqlite3_column_text(stmt, 0);
      if (v != nullptr && std::strcmp(reinterpret_cast<const char*>(v), kFormat) == 0)
        status = kStatusOk;
    }
  }
  const int base = rc & 0xFF;
  if (base == SQLITE_BUSY || base == SQLITE_LOCKED) {
    status = kStatusFileInUse;
    why = path + " is locked by another program";
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return status;
}

}  // namespace

struct SqliteFile::KeyStatements {
  sqlite3_stmt* seek[kSeekCount] = {};
  sqlite3_stmt* walk = nullptr;
  sqlite3_stmt* last_seq = nullptr;
};

SqliteFile::~SqliteFile() {
  if (db_ != nullptr) {
    if (loading_) Rollback();
    Settle(true);
    // A clean close leaves no log: everything is in the database.
    if (!failed_ && !group_open_ && log_.is_open()) CutLog(true);
  }
  EndWalk();
  for (auto& k : keys_) {
    for (sqlite3_stmt* s : k->seek) sqlite3_finalize(s);
    sqlite3_finalize(k->walk);
    sqlite3_finalize(k->last_seq);
  }
  for (sqlite3_stmt* s : {insert_, update_, delete_, select_, count_, counters_, keep_counter_,
                          begin_, commit_, rollback_})
    sqlite3_finalize(s);
  if (db_ != nullptr) sqlite3_close(db_);
}

uint16_t SqliteFile::Create(const std::string& path, const FileSpec& spec, bool replace,
                            std::string& why) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (!replace) {
      why = path + " exists already";
      return kStatusFileExists;
    }
    if (!S_ISREG(st.st_mode)) {
      why = path + " is not a file";
      return kStatusAccessDenied;
    }
  }
  // Built under another name and renamed over the old file, so that no reader
  // ever sees half a file.
  const std::string temp = path + ".new-" + std::to_string(getpid());
  unlink(temp.c_str());
  // The file is made here, new (never through a link) and its owner's only;
  // SQLite takes the empty file for a new data base and gives its side files
  // the same permissions.
  const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = "cannot create " + temp;
    return StatusOfErrno(errno);
  }
  close(fd);
  sqlite3* db = nullptr;
  int rc = Connect(temp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, db);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kPageSize, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = UseJournal(db, false);
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db, ("BEGIN;" + SchemaSql(spec) + "COMMIT;").c_str(), nullptr, nullptr,
                      nullptr);
  }
  uint16_t status = kStatusOk;
  if (rc != SQLITE_OK) {
    int error = sqlite3_system_errno(db);
    why = db != nullptr ? sqlite3_errmsg(db) : "cannot create";
    status = (rc & 0xFF) == SQLITE_CANTOPEN ? StatusOfErrno(error) : StatusOf(rc);
    if (status == kStatusOk || status == kStatusDuplicateKey) status = kStatusIoError;
  }
  sqlite3_close(db);
  if (status == kStatusOk) {
    // A journal or a redo log left by an old file would be replayed into the
    // new one.
    unlink((path + "-wal").c_str());
    unlink((path + "-shm").c_str());
    unlink(LogPath(path).c_str());
    if (rename(temp.c_str(), path.c_str()) != 0) {
      why = "cannot rename " + temp + " to " + path;
      status = StatusOfErrno(errno);
    }
  }
  if (status != kStatusOk) {
    unlink(temp.c_str());
    unlink((temp + "-wal").c_str());
    unlink((temp + "-shm").c_str());
  }
  return status;
}

uint16_t SqliteFile::Open(const std::string& path, std::unique_ptr<DataFile>& file,
                          std::string& why) {
  file.reset();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    why = path + ": no such file";
    return StatusOfErrno(errno);
  }
  if (!S_ISREG(st.st_mode)) {
    why = path + " is not a file";
    return kStatusFileNotFound;
  }
  if (access(path.c_str(), R_OK) != 0) {
    why = path + ": no permission to read";
    return kStatusAccessDenied;
  }
  uint16_t status = LookAtFile(path, why);
  if (status != kStatusOk) return status;
  std::unique_ptr<SqliteFile> f(new SqliteFile);
  f->path_ = path;
  f->sync_log_ = FullSync();
  int rc = Connect(path, SQLITE_OPEN_READWRITE, f->db_);
  if (rc != SQLITE_OK) {
    why = f->db_ != nullptr ? sqlite3_errmsg(f->db_) : "cannot open";
    return StatusOf(rc) == kStatusOk ? kStatusIoError : StatusOf(rc);
  }
  status = f->LoadSpec();
  if (status != kStatusOk) {
    why = path + " is not a record manager file";
    return status;
  }
  rc = UseJournal(f->db_, f->sync_log_);
  if (rc == SQLITE_OK) {
    sqlite3_stmt* page = nullptr;
    rc = sqlite3_prepare_v2(f->db_, "PRAGMA page_size", -1, &page, nullptr);
    if (rc == SQLITE_OK && sqlite3_step(page) == SQLITE_ROW)
      f->page_size_ = static_cast<uint16_t>(sqlite3_column_int(page, 0));
    sqlite3_finalize(page);
  }
  if (rc != SQLITE_OK) {
    status = f->Fail(rc);
    why = path + ": " + f->last_error_;
    return status;
  }
  // Changes acknowledged before a crash are put into the file before anyone
  // reads it. A log that holds nothing beyond the file's last change is left
  // alone, so a file that is only read is not written.
  status = f->log_.Open(LogPath(path), false);
  if (status == kStatusOk) {
    std::vector<uint8_t> bytes;
    uint64_t last = 0;
    f->log_.ReadAll(bytes);
    ScanRedoLog(bytes, [&](const RedoRecord& r) {
      last = r.seq;
      return true;
    });
    status = f->ReadCounters();
    if (status == kStatusOk && last > f->applied_seq_) {
      // Under the write lock: a server that has the file open commits its
      // group first, and then there may be nothing left to replay.
      status = f->StartGroup();
      if (status == kStatusOk && f->replayed_ > 0) {
        status = f->CommitGroup();
      } else if (status == kStatusOk) {
        f->Rollback();
      }
    }
  } else if (status == kStatusFileNotFound) {
    status = kStatusOk;
  }
  if (status != kStatusOk) {
    why = path + ": cannot replay the changes of " + LogPath(path) +
          (f->last_error_.empty() ? "" : ": " + f->last_error_);
    return status;
  }
  file = std::move(f);
  return kStatusOk;
}

uint16_t SqliteFile::LoadSpec() {
  sqlite3_stmt* meta = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT name, value FROM recmgr_meta", -1, &meta, nullptr) !=
      SQLITE_OK)
    return kStatusNotOurFile;
  bool format = false;
  while (sqlite3_step(meta) == SQLITE_ROW) {
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(meta, 0));
    if (name == "format") {
      const unsigned char* v = sqlite3_column_text(meta, 1);
      format = v != nullptr && std::string(reinterpret_cast<const char*>(v)) == kFormat;
    } else if (name == "record_length") {
      spec_.record_length = static_cast<uint16_t>(sqlite3_column_int(meta, 1));
    } else if (name == "variable") {
      spec_.variable = sqlite3_column_int(meta, 1) != 0;
    }
  }
  sqlite3_finalize(meta);
  if (!format) return kStatusNotOurFile;

  sqlite3_stmt* keys = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT key_no, position, length, type, duplicates, modifiable"
                         " FROM recmgr_keys ORDER BY key_no, segment_no",
                         -1, &keys, nullptr) != SQLITE_OK)
    return kStatusNotOurFile;
  while (sqlite3_step(keys) == SQLITE_ROW) {
    size_t k = static_cast<size_t>(sqlite3_column_int(keys, 0));
    if (k != spec_.keys.size() && k + 1 != spec_.keys.size()) break;  // gap: not ours
    if (k == spec_.keys.size()) {
      spec_.keys.emplace_back();
      spec_.keys.back().duplicates = sqlite3_column_int(keys, 4) != 0;
      spec_.keys.back().modifiable = sqlite3_column_int(keys, 5) != 0;
    }
    Segment seg;
    seg.position = static_cast<uint16_t>(sqlite3_column_int(keys, 1));
    seg.length = static_cast<uint16_t>(sqlite3_column_int(keys, 2));
    seg.type = static_cast<KeyType>(sqlite3_column_int(keys, 3));
    spec_.keys.back().segments.push_back(seg);
  }
  sqlite3_finalize(keys);
  std::string why;
  if (ValidateSpec(spec_, why) != kStatusOk) return kStatusNotOurFile;
  for (size_t k = 0; k < spec_.keys.size(); ++k) keys_.push_back(std::make_unique<KeyStatements>());

  std::string columns = "data", values = "?1", sets = "data = ?1";
  for (size_t k = 0; k < spec_.keys.size(); ++k) {
    std::string n = std::to_string(k), a = std::to_string(2 + 2 * k), b = std::to_string(3 + 2 * k);
    columns += ", k" + n + ", s" + n;
    values += ", ?" + a + ", ?" + b;
    sets += ", k" + n + " = ?" + a + ", s" + n + " = ?" + b;
  }
  const std::string last = std::to_string(2 + 2 * spec_.keys.size());
  uint16_t status = kStatusOk;
  for (auto [sql, stmt] :
       {std::pair{"INSERT INTO records(" + columns + ", id) VALUES(" + values + ", ?" + last + ")",
                  &insert_},
        {"UPDATE records SET " + sets + " WHERE id = ?" + last, &update_},
        {"DELETE FROM records WHERE id = ?1", &delete_},
        {"SELECT " + columns + " FROM records WHERE id = ?1", &select_},
        {std::string("SELECT count(*) FROM records"), &count_},
        // Files made before the counters were kept start from their greatest
        // record id and from change 0.
        {std::string("SELECT coalesce((SELECT value FROM recmgr_meta WHERE name = 'applied_seq'),"
                     " 0), max(coalesce((SELECT value FROM recmgr_meta WHERE name = 'last_id'),"
                     " 0), coalesce((SELECT max(id) FROM records), 0))"),
         &counters_},
        {std::string("INSERT OR REPLACE INTO recmgr_meta VALUES(?1, ?2)"), &keep_counter_},
        {std::string("BEGIN IMMEDIATE"), &begin_},
        {std::string("COMMIT"), &commit_},
        {std::string("ROLLBACK"), &rollback_}}) {
    if (status == kStatusOk) status = Prepare(sql, *stmt);
  }
  return status == kStatusOk ? kStatusOk : kStatusNotOurFile;
}

uint16_t SqliteFile::Fail(int rc) {
  last_error_ = sqlite3_errmsg(db_);
  uint16_t status = StatusOf(rc);
  return status == kStatusOk ? kStatusIoError : status;
}

uint16_t SqliteFile::Prepare(const std::string& sql, sqlite3_stmt*& stmt) {
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  return rc == SQLITE_OK ? kStatusOk : Fail(rc);
}

// Runs a statement that returns no rows.
uint16_t SqliteFile::Step(sqlite3_stmt* stmt) {
  Resetter reset(stmt);
  int rc = sqlite3_step(stmt);
  return rc == SQLITE_DONE ? kStatusOk : Fail(rc);
}

// The last applied change and the greatest id given, as the file holds them.
uint16_t SqliteFile::ReadCounters() {
  Resetter reset(counters_);
  int rc = sqlite3_step(counters_);
  if (rc != SQLITE_ROW) return Fail(rc);
  applied_seq_ = static_cast<uint64_t>(sqlite3_column_int64(counters_, 0));
  last_id_ = sqlite3_column_int64(counters_, 1);
  seq_ = applied_seq_;
  return kStatusOk;
}

uint16_t SqliteFile::KeepCounters() {
  for (auto [name, value] :
       {std::pair{"applied_seq", static_cast<int64_t>(seq_)}, std::pair{"last_id", last_id_}}) {
    Resetter reset(keep_counter_);
    sqlite3_bind_text(keep_counter_, 1, name, -1, SQLITE_STATIC);
    sqlite3_bind_int64(keep_counter_, 2, value);
    int rc = sqlite3_step(keep_counter_);
    if (rc != SQLITE_DONE) return Fail(rc);
  }
  return kStatusOk;
}

uint16_t SqliteFile::Find(uint16_t key, Seek seek, const std::string& place, int64_t seq,
                          Found& found) {
  uint16_t status = ReadyToRead();
  if (status != kStatusOk) return status;
  if (seek == Seek::kAfter && group_open_) return WalkOn(key, place, seq, found);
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
    sqlite3_stmt*& stmt = keys_[key]->walk;
    if (stmt == nullptr) {
      uint16_t status = Prepare(WalkSql("records", std::to_string(key), "?1", "?2"), stmt);
      if (status != kStatusOk) return status;
    }
    // The walk outlives this call: its value is copied.
    sqlite3_bind_blob(stmt, 1, place.data(), static_cast<int>(place.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, seq);
    walk_ = stmt;
    walk_key_ = key;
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
  return kStatusOk;
}

void SqliteFile::EndWalk() {
  if (walk_ == nullptr) return;
  sqlite3_reset(walk_);
  sqlite3_clear_bindings(walk_);
  walk_ = nullptr;
}

// A new duplicate goes after every record that has the same value.
uint16_t SqliteFile::NextSeq(uint16_t key, const std::string& place, int64_t& seq) {
  sqlite3_stmt*& stmt = keys_[key]->last_seq;
  if (stmt == nullptr) {
    std::string n = std::to_string(key);
    uint16_t status = Prepare("SELECT max(s" + n + ") FROM records WHERE k" + n + " = ?1", stmt);
    if (status != kStatusOk) return status;
  }
  Resetter reset(stmt);
  BindBlob(stmt, 1, place);
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) return Fail(rc);
  seq = sqlite3_column_type(stmt, 0) == SQLITE_NULL ? 0 : sqlite3_column_int64(stmt, 0) + 1;
  return kStatusOk;
}

// Runs the insert or update statement with the record, its keys' places and
// sequence numbers, and its id.
uint16_t SqliteFile::Write(sqlite3_stmt* stmt, std::span<const uint8_t> data,
                           const std::vector<std::string>& places, const std::vector<int64_t>& seqs,
                           int64_t id) {
  Resetter reset(stmt);
  sqlite3_bind_blob(stmt, 1, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
  for (size_t k = 0; k < spec_.keys.size(); ++k) {
    BindBlob(stmt, static_cast<int>(2 + 2 * k), places[k]);
    sqlite3_bind_int64(stmt, static_cast<int>(3 + 2 * k), seqs[k]);
  }
  sqlite3_bind_int64(stmt, static_cast<int>(2 + 2 * spec_.keys.size()), id);
  int rc = sqlite3_step(stmt);
  return rc == SQLITE_DONE ? kStatusOk : Fail(rc);
}

uint16_t SqliteFile::ApplyInsert(int64_t id, std::span<const uint8_t> data, uint16_t path_key,
                                 Found& at) {
  EndWalk();
  uint16_t status = CheckLength(data.size());
  std::vector<std::string> places;
  std::vector<int64_t> seqs;
  if (status == kStatusOk) status = NewPlaces(data, places, seqs);
  if (status == kStatusOk) status = Write(insert_, data, places, seqs, id);
  if (status == kStatusOk) Remember(at, id, places, seqs, path_key, data);
  return status;
}

uint16_t SqliteFile::ApplyUpdate(int64_t id, std::span<const uint8_t> data, uint16_t path_key,
                                 Found& at) {
  EndWalk();
  uint16_t status = CheckLength(data.size());
  std::vector<std::string> places(spec_.keys.size());
  std::vector<int64_t> seqs(spec_.keys.size(), 0);
  if (status == kStatusOk) {
    Resetter reset(select_);
    sqlite3_bind_int64(select_, 1, id);
    int rc = sqlite3_step(select_);
    if (rc == SQLITE_DONE) {
      status = kStatusInvalidPositioning;
    } else if (rc != SQLITE_ROW) {
      status = Fail(rc);
    } else {
      for (size_t k = 0; k < spec_.keys.size(); ++k) {
        places[k] = ColumnBytes(select_, static_cast<int>(1 + 2 * k));
        seqs[k] = sqlite3_column_int64(select_, static_cast<int>(2 + 2 * k));
      }
    }
  }
  if (status == kStatusOk) status = MovedPlaces(data, places, seqs);
  if (status == kStatusOk) status = Write(update_, data, places, seqs, id);
  if (status == kStatusOk) Remember(at, id, places, seqs, path_key, data);
  return status;
}

uint16_t SqliteFile::ApplyDelete(int64_t id) {
  if (id != walk_id_) EndWalk();
  Resetter reset(delete_);
  sqlite3_bind_int64(delete_, 1, id);
  int rc = sqlite3_step(delete_);
  if (rc != SQLITE_DONE) return Fail(rc);
  return sqlite3_changes(db_) == 1 ? kStatusOk : kStatusInvalidPositioning;
}

uint16_t SqliteFile::Apply(const RedoRecord& r, Found& at, uint16_t path_key) {
  switch (r.op) {
    case RedoOp::kInsert:
      return ApplyInsert(r.id, r.data, path_key, at);
    case RedoOp::kUpdate:
      return ApplyUpdate(r.id, r.data, path_key, at);
    case RedoOp::kDelete:
      return ApplyDelete(r.id);
  }
  return kStatusIoError;
}

uint16_t SqliteFile::Change(RedoOp op, int64_t id, std::span<const uint8_t> data, uint16_t path_key,
                            Found& at) {
  if (op != RedoOp::kDelete) {
    uint16_t status = CheckLength(data.size());
    if (status != kStatusOk) return status;
  }
  if (loading_) {
    // The loader's transaction is all or nothing by itself: no log.
    if (op == RedoOp::kInsert && last_id_ == INT64_MAX) return kStatusIoError;
    if (op == RedoOp::kInsert) id = last_id_ + 1;
    uint16_t status = Apply({0, op, id, data}, at, path_key);
    if (status == kStatusOk && op == RedoOp::kInsert) last_id_ = id;
    return status;
  }
  Settle(false);
  // After a failed group commit nothing more is taken until it succeeds.
  if (failed_) return kStatusDiskFull;
  uint16_t status = StartGroup();
  if (status != kStatusOk) return status;
  if (log_.end() > kMaxLogBytes) return kStatusDiskFull;
  // The id an Insert gives is logged, so that a replay gives the same one.
  if (op == RedoOp::kInsert) {
    if (last_id_ == INT64_MAX) return kStatusIoError;
    id = last_id_ + 1;
  }
  const RedoRecord r{seq_ + 1, op, id, data};
  const uint64_t before = log_.end();
  status = log_.Append(r);
  if (status != kStatusOk) return status;
  status = Apply(r, at, path_key);
  if (status != kStatusOk) {
    // Not made, so not logged either. Should SQLite have given up the whole
    // transaction, the group's changes are all still in the log: they are
    // replayed before the next call is served.
    if (!log_.CutTo(before)) {
      // The record stays in the log: its number is used up, and a replay
      // meets the same refusal again.
      seq_ = r.seq;
      if (op == RedoOp::kInsert) last_id_ = id;
    }
    if (sqlite3_get_autocommit(db_) != 0) {
      EndWalk();
      group_open_ = false;
      failed_ = true;
    }
    return status;
  }
  seq_ = r.seq;
  if (op == RedoOp::kInsert) last_id_ = id;
  ++group_changes_;
  // A failed commit holds back only the changes that come after this one,
  // which is in the log already.
  if (GroupDue() || log_.end() > kCutBytes) CommitGroup();
  return kStatusOk;
}

uint16_t SqliteFile::Insert(std::span<const uint8_t> data, uint16_t path_key, Found& at) {
  return Change(RedoOp::kInsert, 0, data, path_key, at);
}

uint16_t SqliteFile::Update(int64_t id, std::span<const uint8_t> data, uint16_t path_key,
                            Found& at) {
  return Change(RedoOp::kUpdate, id, data, path_key, at);
}

uint16_t SqliteFile::Delete(int64_t id) {
  Found unused;
  return Change(RedoOp::kDelete, id, {}, 0, unused);
}

uint16_t SqliteFile::Count(uint32_t& records) {
  uint16_t status = ReadyToRead();
  if (status != kStatusOk) return status;
  Resetter reset(count_);
  int rc = sqlite3_step(count_);
  if (rc != SQLITE_ROW) return Fail(rc);
  records = static_cast<uint32_t>(sqlite3_column_int64(count_, 0));
  return kStatusOk;
}

uint16_t SqliteFile::StartGroup() {
  if (group_open_) return kStatusOk;
  uint16_t status = Step(begin_);
  if (status != kStatusOk) return status;
  status = ReadCounters();
  if (status == kStatusOk && !log_.StillThere()) {
    status = log_.Open(LogPath(path_), true);
    known_end_ = 0;
  }
  // The log changed since this server last looked (or it never looked): a
  // program that died may have left acknowledged changes in it.
  if (status == kStatusOk &&
      (known_end_ < kRedoHeader || log_.Size() != static_cast<int64_t>(known_end_)))
    status = CatchUp();
  if (status != kStatusOk) {
    Step(rollback_);
    return status;
  }
  group_open_ = true;
  group_changes_ = 0;
  clock_gettime(CLOCK_MONOTONIC, &group_started_);
  return kStatusOk;
}

// Replays, in the transaction just begun, the log records after the file's
// last applied change, and cuts a torn tail off the log.
uint16_t SqliteFile::CatchUp() {
  std::vector<uint8_t> bytes;
  if (!log_.ReadAll(bytes)) return kStatusIoError;
  uint16_t status = kStatusOk;
  const size_t whole = ScanRedoLog(bytes, [&](const RedoRecord& r) {
    if (r.seq <= applied_seq_) return true;
    if (r.seq != seq_ + 1) return false;  // not the continuation of this file
    Found unused;
    uint16_t s = Apply(r, unused, 0);
    // A change the record manager refused then is refused again the same way.
    if (s != kStatusOk && s != kStatusDuplicateKey && s != kStatusInvalidPositioning &&
        s != kStatusKeyNotModifiable && s != kStatusDataBufferLength) {
      status = s;
      return false;
    }
    seq_ = r.seq;
    if (r.op == RedoOp::kInsert && r.id > last_id_) last_id_ = r.id;
    ++replayed_;
    return true;
  });
  if (status != kStatusOk) return status;
  // Drops a torn tail (a log without its header gets a fresh one) and sets
  // where the next record goes.
  if (!log_.CutTo(whole)) return kStatusIoError;
  known_end_ = log_.end();
  return kStatusOk;
}

uint16_t SqliteFile::CommitGroup() {
  EndWalk();
  if (!group_open_) return kStatusOk;
  uint16_t status = sync_log_ && !log_.Sync() ? kStatusIoError : kStatusOk;
  if (status == kStatusOk) status = KeepCounters();
  if (status == kStatusOk) status = Step(commit_);
  if (status == kStatusOk) {
    group_open_ = false;
    failed_ = false;
    applied_seq_ = seq_;
    known_end_ = log_.end();
    if (log_.end() > kCutBytes) CutLog(false);
    return kStatusOk;
  }
  // The changes stay in the log; while the transaction lasts, reads see
  // them, and the commit is tried again a little later.
  failed_ = true;
  clock_gettime(CLOCK_MONOTONIC, &retry_at_);
  if (sqlite3_get_autocommit(db_) != 0) group_open_ = false;
  return status;
}

// The log may be cut once the database holds everything it does, on disk:
// a full checkpoint syncs the database file first. At close the log is
// removed (another program that has it open notices and makes a new one).
void SqliteFile::CutLog(bool remove) {
  int frames = 0, done = 0;
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &frames, &done);
  if (rc != SQLITE_OK || frames != done) return;  // readers in the way: next time
  // Under the write lock nobody else appends to the log.
  if (Step(begin_) != kStatusOk) return;
  const uint64_t mine = seq_;
  if (ReadCounters() == kStatusOk && applied_seq_ == mine &&
      log_.Size() == static_cast<int64_t>(known_end_) && log_.StillThere()) {
    if (remove) {
      unlink(log_.path().c_str());
    } else if (log_.CutTo(kRedoHeader)) {
      if (sync_log_) log_.Sync();
      known_end_ = log_.end();
    }
  }
  Step(commit_);
}

uint16_t SqliteFile::ReadyToRead() {
  Settle(false);
  // After a failed commit in which SQLite gave up the transaction, the
  // acknowledged changes are put back from the log before anything is read.
  if (failed_ && !group_open_ && !loading_) return StartGroup();
  return kStatusOk;
}

bool SqliteFile::GroupDue() const {
  return group_changes_ >= kGroupChanges || MicrosSince(group_started_) >= kGroupMicros;
}

void SqliteFile::Settle(bool now) {
  if (loading_) return;
  if (failed_) {
    if (!now && MicrosSince(retry_at_) < kRetryMicros) return;
    if (!group_open_ && StartGroup() != kStatusOk) {
      clock_gettime(CLOCK_MONOTONIC, &retry_at_);
      return;
    }
    CommitGroup();
    return;
  }
  if (group_open_ && (now || GroupDue())) CommitGroup();
}

uint16_t SqliteFile::Begin() {
  Settle(true);
  if (failed_) return kStatusDiskFull;
  uint16_t status = StartGroup();
  if (status == kStatusOk) loading_ = true;
  return status;
}

uint16_t SqliteFile::Commit() {
  loading_ = false;
  return CommitGroup();
}

void SqliteFile::Rollback() {
  EndWalk();
  loading_ = false;
  group_open_ = false;
  Step(rollback_);
  // What the log holds beyond the file's last change is replayed at the next
  // group.
  known_end_ = 0;
}

}  // namespace recmgr
