#include "record_manager/data_file.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "call_path/codes.h"
#include "record_manager/key_codec.h"

namespace recmgr {

namespace {

constexpr const char* kFormat = "recmgr 1";
constexpr int kBusyTimeoutMs = 2000;
constexpr size_t kSeekCount = 9;
// Small pages: a change of one record writes a few pages to the journal, and
// the fewer bytes that is the faster every change commits.
constexpr const char* kPageSize = "PRAGMA page_size=1024;";

// The statement text of each Seek for key column n; ?1 is the place, ?2 the
// sequence number.
std::string SeekSql(Seek seek, const std::string& n) {
  const std::string cols = "SELECT id, data, k" + n + ", s" + n + " FROM records ";
  const std::string up = " ORDER BY k" + n + ", s" + n + " LIMIT 1";
  const std::string down = " ORDER BY k" + n + " DESC, s" + n + " DESC LIMIT 1";
  const std::string k = "k" + n;
  switch (seek) {
    case Seek::kFirst:
      return cols + up;
    case Seek::kLast:
      return cols + down;
    case Seek::kEqual:
      return cols + "WHERE " + k + " = ?1" + up;
    case Seek::kGreater:
      return cols + "WHERE " + k + " > ?1" + up;
    case Seek::kGreaterOrEqual:
      return cols + "WHERE " + k + " >= ?1" + up;
    case Seek::kLess:
      return cols + "WHERE " + k + " < ?1" + down;
    case Seek::kLessOrEqual:
      return cols + "WHERE " + k + " <= ?1" + down;
    case Seek::kAfter:
      return cols + "WHERE (" + k + ", s" + n + ") > (?1, ?2)" + up;
    case Seek::kBefore:
      return cols + "WHERE (" + k + ", s" + n + ") < (?1, ?2)" + down;
  }
  return "";
}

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
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return SQLITE_OK;
}

// The journal every data file uses. Set only once the file is known to be
// ours: on an empty file it would write a database header.
int UseJournal(sqlite3* db) {
  return sqlite3_exec(
      db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=16384;",
      nullptr, nullptr, nullptr);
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

// The index place of a record under one key: the key's bytes in their
// order-preserving form.
std::string PlaceOf(const KeySpec& key, std::span<const uint8_t> data) {
  std::string value = KeyValue(key, data);
  return EncodeKey(key, std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

// Where a changed record now stands on the key path of the caller's cursor.
void Remember(Found& at, int64_t id, const std::vector<std::string>& places,
              const std::vector<int64_t>& seqs, uint16_t path_key, std::span<const uint8_t> data) {
  at.id = id;
  at.place = places[path_key];
  at.seq = seqs[path_key];
  at.data.assign(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace

struct DataFile::KeyStatements {
  sqlite3_stmt* seek[kSeekCount] = {};
  sqlite3_stmt* last_seq = nullptr;
};

DataFile::~DataFile() {
  for (auto& k : keys_) {
    for (sqlite3_stmt* s : k->seek) sqlite3_finalize(s);
    sqlite3_finalize(k->last_seq);
  }
  for (sqlite3_stmt* s :
       {insert_, update_, delete_, select_, count_, last_id_, keep_id_, begin_, commit_, rollback_})
    sqlite3_finalize(s);
  if (db_ != nullptr) sqlite3_close(db_);
}

uint16_t DataFile::Create(const std::string& path, const FileSpec& spec, bool replace,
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
  sqlite3* db = nullptr;
  int rc = Connect(temp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, db);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kPageSize, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = UseJournal(db);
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
    // A journal left by an old file would be replayed into the new one.
    unlink((path + "-wal").c_str());
    unlink((path + "-shm").c_str());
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

uint16_t DataFile::Open(const std::string& path, std::unique_ptr<DataFile>& file,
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
  std::unique_ptr<DataFile> f(new DataFile);
  f->path_ = path;
  int rc = Connect(path, SQLITE_OPEN_READWRITE, f->db_);
  if (rc != SQLITE_OK) {
    why = f->db_ != nullptr ? sqlite3_errmsg(f->db_) : "cannot open";
    int base = rc & 0xFF;
    if (base == SQLITE_NOTADB || base == SQLITE_CORRUPT) {
      why = path + " is not a record manager file";
      return kStatusNotOurFile;
    }
    return StatusOf(rc) == kStatusOk ? kStatusIoError : StatusOf(rc);
  }
  uint16_t status = f->LoadSpec();
  if (status != kStatusOk) {
    why = path + " is not a record manager file";
    return status;
  }
  rc = UseJournal(f->db_);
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
  file = std::move(f);
  return kStatusOk;
}

uint16_t DataFile::LoadSpec() {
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
        {std::string("SELECT max(coalesce((SELECT value FROM recmgr_meta WHERE name = 'last_id'),"
                     " 0), coalesce((SELECT max(id) FROM records), 0))"),
         &last_id_},
        {std::string("INSERT OR REPLACE INTO recmgr_meta VALUES('last_id', ?1)"), &keep_id_},
        {std::string("BEGIN IMMEDIATE"), &begin_},
        {std::string("COMMIT"), &commit_},
        {std::string("ROLLBACK"), &rollback_}}) {
    if (status == kStatusOk) status = Prepare(sql, *stmt);
  }
  return status == kStatusOk ? kStatusOk : kStatusNotOurFile;
}

uint16_t DataFile::Fail(int rc) {
  last_error_ = sqlite3_errmsg(db_);
  uint16_t status = StatusOf(rc);
  return status == kStatusOk ? kStatusIoError : status;
}

uint16_t DataFile::Prepare(const std::string& sql, sqlite3_stmt*& stmt) {
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  return rc == SQLITE_OK ? kStatusOk : Fail(rc);
}

uint16_t DataFile::CheckLength(size_t length) const {
  bool ok = spec_.variable ? length >= spec_.record_length && length <= 0xFFFF
                           : length == spec_.record_length;
  return ok ? kStatusOk : kStatusDataBufferLength;
}

uint16_t DataFile::Find(uint16_t key, Seek seek, const std::string& place, int64_t seq,
                        Found& found) {
  sqlite3_stmt*& stmt = keys_[key]->seek[static_cast<size_t>(seek)];
  if (stmt == nullptr) {
    uint16_t status = Prepare(SeekSql(seek, std::to_string(key)), stmt);
    if (status != kStatusOk) return status;
  }
  Resetter reset(stmt);
  if (seek != Seek::kFirst && seek != Seek::kLast) BindBlob(stmt, 1, place);
  if (seek == Seek::kAfter || seek == Seek::kBefore) sqlite3_bind_int64(stmt, 2, seq);
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return seek == Seek::kEqual ? kStatusKeyNotFound : kStatusEndOfFile;
  if (rc != SQLITE_ROW) return Fail(rc);
  found.id = sqlite3_column_int64(stmt, 0);
  found.data = ColumnBytes(stmt, 1);
  found.place = ColumnBytes(stmt, 2);
  found.seq = sqlite3_column_int64(stmt, 3);
  return kStatusOk;
}

// A new duplicate goes after every record that has the same value.
uint16_t DataFile::NextSeq(uint16_t key, const std::string& place, int64_t& seq) {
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

// Ids are never given twice, also after the record with the greatest id was
// deleted and the file reopened: a position block that still names a deleted
// record must never reach a record inserted since. The greatest id given is
// kept in recmgr_meta (files made before it was kept start from their
// greatest id).
uint16_t DataFile::NextId(int64_t& id) {
  Resetter reset(last_id_);
  int rc = sqlite3_step(last_id_);
  if (rc != SQLITE_ROW) return Fail(rc);
  id = sqlite3_column_int64(last_id_, 0) + 1;
  return kStatusOk;
}

uint16_t DataFile::KeepLastId(int64_t id) {
  Resetter reset(keep_id_);
  sqlite3_bind_int64(keep_id_, 1, id);
  int rc = sqlite3_step(keep_id_);
  return rc == SQLITE_DONE ? kStatusOk : Fail(rc);
}

uint16_t DataFile::BeginChange(bool& own) {
  own = !in_transaction_;
  if (!own) return kStatusOk;
  Resetter reset(begin_);
  int rc = sqlite3_step(begin_);
  return rc == SQLITE_DONE ? kStatusOk : Fail(rc);
}

uint16_t DataFile::EndChange(bool own, uint16_t status) {
  if (!own) return status;
  if (status != kStatusOk) {
    Rollback();
    return status;
  }
  Resetter reset(commit_);
  int rc = sqlite3_step(commit_);
  if (rc == SQLITE_DONE) return kStatusOk;
  status = Fail(rc);
  Rollback();
  return status;
}

// Runs the insert or update statement with the record, its keys' places and
// sequence numbers, and (update) its id.
uint16_t DataFile::Write(sqlite3_stmt* stmt, std::span<const uint8_t> data,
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

uint16_t DataFile::Insert(std::span<const uint8_t> data, uint16_t path_key, Found& at) {
  uint16_t status = CheckLength(data.size());
  if (status != kStatusOk) return status;
  bool own = false;
  status = BeginChange(own);
  if (status != kStatusOk) return status;
  std::vector<std::string> places(spec_.keys.size());
  std::vector<int64_t> seqs(spec_.keys.size(), 0);
  for (size_t k = 0; k < spec_.keys.size() && status == kStatusOk; ++k) {
    const KeySpec& key = spec_.keys[k];
    places[k] = PlaceOf(key, data);
    if (key.duplicates) status = NextSeq(static_cast<uint16_t>(k), places[k], seqs[k]);
  }
  int64_t id = 0;
  if (status == kStatusOk) status = NextId(id);
  if (status == kStatusOk) status = Write(insert_, data, places, seqs, id);
  if (status == kStatusOk) status = KeepLastId(id);
  if (status == kStatusOk) Remember(at, id, places, seqs, path_key, data);
  return EndChange(own, status);
}

uint16_t DataFile::Update(int64_t id, std::span<const uint8_t> data, uint16_t path_key, Found& at) {
  uint16_t status = CheckLength(data.size());
  if (status != kStatusOk) return status;
  bool own = false;
  status = BeginChange(own);
  if (status != kStatusOk) return status;
  std::vector<std::string> places(spec_.keys.size());
  std::vector<int64_t> seqs(spec_.keys.size(), 0);
  {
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
  for (size_t k = 0; k < spec_.keys.size() && status == kStatusOk; ++k) {
    const KeySpec& key = spec_.keys[k];
    std::string place = PlaceOf(key, data);
    if (place == places[k]) continue;
    if (!key.modifiable) {
      status = kStatusKeyNotModifiable;
      break;
    }
    places[k] = place;
    seqs[k] = 0;
    if (key.duplicates) status = NextSeq(static_cast<uint16_t>(k), place, seqs[k]);
  }
  if (status == kStatusOk) status = Write(update_, data, places, seqs, id);
  if (status == kStatusOk) Remember(at, id, places, seqs, path_key, data);
  return EndChange(own, status);
}

uint16_t DataFile::Delete(int64_t id) {
  Resetter reset(delete_);
  sqlite3_bind_int64(delete_, 1, id);
  int rc = sqlite3_step(delete_);
  if (rc != SQLITE_DONE) return Fail(rc);
  return sqlite3_changes(db_) == 1 ? kStatusOk : kStatusInvalidPositioning;
}

uint16_t DataFile::Count(uint32_t& records) {
  Resetter reset(count_);
  int rc = sqlite3_step(count_);
  if (rc != SQLITE_ROW) return Fail(rc);
  records = static_cast<uint32_t>(sqlite3_column_int64(count_, 0));
  return kStatusOk;
}

uint16_t DataFile::Begin() {
  bool own = false;
  uint16_t status = BeginChange(own);
  if (status == kStatusOk) in_transaction_ = true;
  return status;
}

uint16_t DataFile::Commit() {
  in_transaction_ = false;
  return EndChange(true, kStatusOk);
}

void DataFile::Rollback() {
  in_transaction_ = false;
  Resetter reset(rollback_);
  sqlite3_step(rollback_);
}

}  // namespace recmgr
