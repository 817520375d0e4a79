#include "record_manager/engine/sqlite_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "call_path/codes.h"
#include "platform/file_system.h"
#include "record_manager/engine/sqlite_file_internal.h"

namespace recmgr {

namespace {

constexpr const char* kFormat = "recmgr 1";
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

int Connect(const std::string& path, int flags, sqlite3*& db) {
  // Nothing here asks SQLite how much memory it holds: without the count,
  // none of its allocations takes the global lock that guards it. Set
  // before SQLite's first use in the process (later it has no effect).
  static const bool no_memory_count = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)no_memory_count;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, DataFile::lock_wait());
  return SQLITE_OK;
}

// The journal every data file uses. Set only once the file is known to be
// ours: on an empty file it would write a database header. The WAL stays
// small (checkpointed from 16 MiB on, and cut back to 1 MiB), so a purge needs
// little room beyond the database itself; a page cache of 16 MiB lets a walk
// read each page once. A walk by a key the records are not stored in the
// order of deletes on a different page each time: checkpointing only every
// 16,384 pages writes a page deleted from again and again in a few groups
// once, not once a group, and pays the checkpoint's syncs a sixteenth as often.
int UseJournal(sqlite3* db, bool full_sync) {
  const std::string sql = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") +
                          (full_sync ? "FULL" : "NORMAL") +
                          "; PRAGMA wal_autocheckpoint=16384; PRAGMA journal_size_limit=1048576;"
                          " PRAGMA cache_size=-16384;";
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// Every change is made durable within a few thousand changes or milliseconds
// (the redo log synced, also inside a group, and the WAL at each commit), so
// that a power cut takes at most the changes since the log's last sync; it
// costs the purge about a tenth of its time in key order. RECMGR_FSYNC=0 turns it off
// on a site that accepts losing every change since the last checkpoint.
bool FullSync() {
  const char* v = std::getenv("RECMGR_FSYNC");
  return v == nullptr || std::strcmp(v, "0") != 0;
}

// TRUE when a record of spec, with its id, keys and sequence numbers, is
// always short enough for SQLite to keep whole in a cell of a 1 KiB page of
// an index b-tree (at most 230 bytes): the largest row's record header, the
// integers at 8 bytes, and each key's value with a terminator per segment.
bool Clustered(const FileSpec& spec) {
  if (spec.variable) return false;
  size_t row = 4 + 8 + spec.record_length;
  for (const KeySpec& key : spec.keys) row += 3 + 8 + key.Length() + key.segments.size();
  return row <= 230;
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
  // Records short enough to sit whole in a cell of an interior page are kept
  // in key 0's order (clustered on its path, the id a unique index of its
  // own): a walk by key 0, as the purge makes, reads and deletes the records
  // where they lie instead of looking each one up by id on a page of its
  // own. Longer or variable records would spill into overflow pages there
  // and stay in id order.
  const bool clustered = Clustered(spec);
  sql += "CREATE TABLE records(id INTEGER " + std::string(clustered ? "NOT NULL" : "PRIMARY KEY") +
         ", data BLOB NOT NULL";
  for (size_t k = 0; k < spec.keys.size(); ++k) {
    std::string n = std::to_string(k);
    sql += ", k" + n + " BLOB NOT NULL, s" + n + " INTEGER NOT NULL";
  }
  sql += clustered ? ", PRIMARY KEY(k0, s0)) WITHOUT ROWID;"
                     "CREATE UNIQUE INDEX record_id ON records(id);"
                   : ");";
  for (size_t k = 0; k < spec.keys.size(); ++k) {
    std::string n = std::to_string(k);
    // Key 0's path of a clustered table is the table itself.
    if (k > 0 || !clustered)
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
  platform::FileSystem& fs = platform::CurrentFileSystem();
  int fd = fs.Open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return StatusOfErrno(errno);
  char head[16] = {};
  ssize_t n = fs.Read(fd, head, sizeof head);
  fs.Close(fd);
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

// TRUE (why set) when a file beside path may not be read back into it.
bool RefuseForeignSideFile(const std::string& path, std::string& why) {
  std::string file, reason;
  if (!ForeignSideFile(path, file, reason)) return false;
  why = file + " " + reason + "; " + path + " is not opened";
  return true;
}

}  // namespace

using sqlite_parts::LogPath;
using sqlite_parts::Resetter;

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
    sqlite3_finalize(k->walk_unique);
    sqlite3_finalize(k->last_seq);
    sqlite3_finalize(k->key_seq);
  }
  for (sqlite3_stmt* s : {insert_, update_, delete_, delete_many_, select_, count_, counters_,
                          keep_counter_, begin_, commit_, rollback_})
    sqlite3_finalize(s);
  if (db_ != nullptr) sqlite3_close(db_);
  if (serve_fd_ >= 0) close(serve_fd_);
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
  platform::FileSystem& fs = platform::CurrentFileSystem();
  fs.Unlink(temp);
  // The file is made here, new (never through a link) and its owner's only;
  // SQLite takes the empty file for a new data base and gives its side files
  // the same permissions.
  const int fd = fs.Open(temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = "cannot create " + temp;
    return StatusOfErrno(errno);
  }
  fs.Close(fd);
  // SQLite would take a WAL or a journal that lies at the new file's names
  // for part of it: a new file has none.
  for (const char* suffix : kSideFileSuffixes) {
    if (lstat((temp + suffix).c_str(), &st) == 0) {
      why = temp + suffix + " is in the way of the new file";
      fs.Unlink(temp);
      return kStatusAccessDenied;
    }
  }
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
    fs.Unlink(path + "-wal");
    fs.Unlink(path + "-shm");
    fs.Unlink(LogPath(path));
    if (fs.Rename(temp, path) != 0) {
      why = "cannot rename " + temp + " to " + path;
      status = StatusOfErrno(errno);
    }
  }
  if (status != kStatusOk) {
    fs.Unlink(temp);
    fs.Unlink(temp + "-wal");
    fs.Unlink(temp + "-shm");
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
  // Everything beside the file is replayed into it (the redo log here,
  // SQLite's WAL and journal on its first read, also the look below): only
  // files of the data file's owner are, else the file is not opened at all.
  if (RefuseForeignSideFile(path, why)) return kStatusAccessDenied;
  std::unique_ptr<SqliteFile> f(new SqliteFile);
  // Held before anything of the file is read or replayed: another server
  // that holds it may be in the middle of a group.
  if (serving()) {
    f->serve_fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f->serve_fd_ < 0) {
      why = path + ": " + std::strerror(errno);
      return StatusOfErrno(errno);
    }
    if (flock(f->serve_fd_, LOCK_EX | LOCK_NB) != 0) {
      why = path + " is served by another record manager";
      return errno == EWOULDBLOCK ? kStatusFileInUse : StatusOfErrno(errno);
    }
  }
  uint16_t status = LookAtFile(path, why);
  if (status != kStatusOk) return status;
  f->path_ = path;
  f->owner_ = OwnerOf(st);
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
  // SQLite has its side files open now: one put at a name between the look
  // above and the open is caught here, before anything of it is written into
  // the database (closing would checkpoint the WAL).
  if (RefuseForeignSideFile(path, why)) {
    sqlite3_db_config(f->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return kStatusAccessDenied;
  }
  // Changes acknowledged before a crash are put into the file before anyone
  // reads it. A log that holds nothing beyond the file's last change is left
  // alone, so a file that is only read is not written.
  status = f->log_.Open(LogPath(path), false, f->owner_);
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
  if (!f->log_.why().empty()) {
    why = f->log_.why() + "; " + path + " is not opened";
    return status;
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
  std::string many = "DELETE FROM records WHERE id IN (?1";
  for (int i = 2; i <= sqlite_parts::kDeleteMany; ++i) many += ", ?" + std::to_string(i);
  many += ")";
  uint16_t status = kStatusOk;
  for (auto [sql, stmt] :
       {std::pair{"INSERT INTO records(" + columns + ", id) VALUES(" + values + ", ?" + last + ")",
                  &insert_},
        {"UPDATE records SET " + sets + " WHERE id = ?" + last, &update_},
        {"DELETE FROM records WHERE id = ?1", &delete_},
        {many, &delete_many_},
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

}  // namespace recmgr
