#include "record_manager/engine/pg_data_file.h"

#include <libpq-fe.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "call_path/codes.h"
#include "call_path/local_socket.h"
#include "call_path/shared_region.h"
#include "record_manager/engine/key_path_sql.h"

namespace recmgr {

namespace {

constexpr const char* kFormat = "recmgr 1";
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;
// The two-number advisory lock space of the record manager: ("recm", 0) guards
// the catalogue, ("recm", file id) the writers of one data file, so that two
// servers sharing the database never give two duplicates one sequence number.
constexpr const char* kLockSpace = "1919247725";
// Milliseconds a create waits for the catalogue.
constexpr const char* kCatalogueWait = "30000";
// A change that waits longer than the lock wait for another program's lock
// answers "file in use" instead of holding up its client; PostgreSQL takes 0
// as "wait for ever", so the shortest wait is a millisecond.
int ShortWaitMs() { return std::max(1, DataFile::lock_wait()); }
// Another record manager sharing the file holds its lock only while the few
// statements of one change run, back to back: a change waits that long, so
// that every server's answer is what it would be alone. A lock held longer
// belongs to a long transaction (a loader's, a psql session's); the file's
// next changes wait only the short while until one gets the lock again.
constexpr int kShareWaitMs = 200;
int LongWaitMs() { return std::max(ShortWaitMs(), kShareWaitMs); }

std::string LockTimeout(int ms) { return "SET lock_timeout = " + std::to_string(ms); }

std::string SessionSettings() {
  return LockTimeout(LongWaitMs()) + "; SET client_min_messages = warning";
}

std::string Int8(int64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xFF);
    v = static_cast<int64_t>(static_cast<uint64_t>(v) >> 8);
  }
  return out;
}

int64_t ReadInt8(const char* p, int length) {
  uint64_t v = 0;
  for (int i = 0; i < length; ++i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return static_cast<int64_t>(v);
}

std::string Bytes(std::span<const uint8_t> data) {
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

// The status of a failed statement, by its SQLSTATE.
uint16_t StatusOfState(const char* state) {
  if (state == nullptr) return kStatusIoError;
  const std::string s(state);
  if (s == "23505") return kStatusDuplicateKey;
  if (s == "53100") return kStatusDiskFull;
  if (s == "55P03" || s == "40P01" || s == "40001") return kStatusFileInUse;
  if (s == "42501") return kStatusAccessDenied;
  return kStatusIoError;
}

}  // namespace

// One statement's result, cleared when the scope ends.
class PgDataFile::Result {
 public:
  Result() = default;
  ~Result() { PQclear(res_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  void Reset(PGresult* res) {
    PQclear(res_);
    res_ = res;
  }
  PGresult* get() const { return res_; }
  int rows() const { return PQntuples(res_); }
  bool null(int row, int col) const { return PQgetisnull(res_, row, col) != 0; }
  std::string bytes(int row, int col) const {
    return std::string(PQgetvalue(res_, row, col), PQgetlength(res_, row, col));
  }
  int64_t int8(int row, int col) const {
    return ReadInt8(PQgetvalue(res_, row, col), PQgetlength(res_, row, col));
  }

 private:
  PGresult* res_ = nullptr;
};

PgDataFile::~PgDataFile() {
  if (conn_ != nullptr) PQfinish(conn_);
}

std::string PgDataFile::Name(const std::string& path) {
  std::error_code error;
  std::filesystem::path p = std::filesystem::absolute(path, error);
  if (error) p = path;
  return p.lexically_normal().string();
}

std::string PgDataFile::NameKey(const std::string& path) {
  std::string key = Name(path);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return key;
}

std::string PgDataFile::Table() const { return "recmgr_records_" + std::to_string(file_id_); }

uint16_t PgDataFile::Connect(std::string& why) {
  // The site's string says everything (credentials come from it, from a
  // password file or from the environment libpq reads); the record manager
  // only names itself to the server's activity views unless the site does.
  const char* keys[] = {"dbname", "fallback_application_name", nullptr};
  const char* values[] = {conninfo_.c_str(), "recmgr", nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
    // libpq's message names the server, never the password.
    why = conn_ != nullptr ? PQerrorMessage(conn_) : "cannot reach the database";
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return kStatusIoError;
  }
  Result r;
  r.Reset(PQexec(conn_, SessionSettings().c_str()));
  return kStatusOk;
}

// A connection that broke is made again before the next call; a loader's
// transaction cannot survive that, so it fails.
uint16_t PgDataFile::Ready() {
  if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK && !broken_) return kStatusOk;
  if (in_transaction_) return kStatusIoError;
  PQreset(conn_);
  prepared_.clear();
  if (PQstatus(conn_) != CONNECTION_OK) {
    last_error_ = PQerrorMessage(conn_);
    broken_ = true;
    return kStatusIoError;
  }
  broken_ = false;
  short_wait_ = false;
  Result r;
  r.Reset(PQexec(conn_, SessionSettings().c_str()));
  return kStatusOk;
}

uint16_t PgDataFile::Fail(Result& result) {
  last_error_ = PQerrorMessage(conn_);
  if (PQstatus(conn_) != CONNECTION_OK) {
    // Nothing can be said of a change whose answer was lost: it may have been
    // done, and the record manager says so with 2.
    broken_ = true;
    return kStatusIoError;
  }
  const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
  if (state != nullptr && std::strcmp(state, "55P03") == 0) lock_timed_out_ = true;
  return StatusOfState(state);
}

// After a change of its own (outside a loader's transaction): a lock that
// outlasted the long wait shortens the wait of the next changes; a change
// that got the lock again lengthens it back.
void PgDataFile::AfterChange(uint16_t status) {
  if (in_transaction_ || broken_) return;
  if (lock_timed_out_ && !short_wait_ && LongWaitMs() != ShortWaitMs()) {
    short_wait_ = Exec(LockTimeout(ShortWaitMs())) == kStatusOk;
  } else if (status == kStatusOk && short_wait_) {
    short_wait_ = Exec(LockTimeout(LongWaitMs())) != kStatusOk;
  }
  lock_timed_out_ = false;
}

// Runs the prepared statement name (prepared from sql on first use on this
// connection) with params in binary form; expect is the result status of
// success.
uint16_t PgDataFile::Run(const std::string& name, const std::string& sql,
                         const std::vector<std::string>& params, const std::vector<bool>& binary,
                         Result& result, int expect) {
  uint16_t status = Ready();
  if (status != kStatusOk) return status;
  const int n = static_cast<int>(params.size());
  if (std::find(prepared_.begin(), prepared_.end(), name) == prepared_.end()) {
    std::vector<Oid> types(n);
    for (int i = 0; i < n; ++i) types[i] = binary[i] ? kByteaOid : kInt8Oid;
    result.Reset(PQprepare(conn_, name.c_str(), sql.c_str(), n, types.data()));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) return Fail(result);
    prepared_.push_back(name);
  }
  std::vector<const char*> values(n);
  std::vector<int> lengths(n), formats(n, 1);
  for (int i = 0; i < n; ++i) {
    values[i] = params[i].data();
    lengths[i] = static_cast<int>(params[i].size());
  }
  result.Reset(
      PQsendQueryPrepared(conn_, name.c_str(), n, values.data(), lengths.data(), formats.data(), 1)
          ? Await()
          : nullptr);
  if (PQresultStatus(result.get()) != expect) return Fail(result);
  return kStatusOk;
}

// The answer to the statement just sent, as PQexec gives it (the last result
// of its statements). The database server answers a statement of a call in
// tens of microseconds: the record manager spins on the connection that long
// before it sleeps in poll, for a sleep and a wake-up cost as much again; a
// statement that outlasts the spin halves it, a short one brings it back,
// and a spin that lost its processor sleeps at once. The client of the call is told that its answer
// waits on the database, so that it spins meanwhile too. nullptr when the connection broke before
// any result came.
PGresult* PgDataFile::Await() {
  shm::WaitingOnDatabase();
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const long budget = spin_.budget_us();
  long round = 0;
  bool spinning = budget > 0;
  while (PQisBusy(conn_)) {
    if (spinning) spinning = shm::KeepSpinning(start, budget, round);
    if (!spinning) {
      pollfd p{PQsocket(conn_), POLLIN, 0};
      if (p.fd < 0 || (poll(&p, 1, -1) < 0 && errno != EINTR)) break;
    } else {
      shm::CpuRelax();
    }
    if (PQconsumeInput(conn_) == 0) break;
  }
  spin_.Waited(MicrosecondsSince(start));
  PGresult* last = nullptr;
  while (PGresult* next = PQgetResult(conn_)) {
    PQclear(last);
    last = next;
    const ExecStatusType s = PQresultStatus(last);
    if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH ||
        PQstatus(conn_) == CONNECTION_BAD)
      break;
  }
  return last;
}

uint16_t PgDataFile::Exec(const std::string& sql) {
  uint16_t status = Ready();
  if (status != kStatusOk) return status;
  Result r;
  r.Reset(PQsendQuery(conn_, sql.c_str()) ? Await() : nullptr);
  const ExecStatusType s = PQresultStatus(r.get());
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK ? kStatusOk : Fail(r);
}

namespace {

// The statements of Create and Open go through PQexecParams: they run once.
PGresult* Params(pg_conn* conn, const std::string& sql, const std::vector<std::string>& text) {
  std::vector<const char*> values;
  for (const std::string& t : text) values.push_back(t.c_str());
  return PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                      nullptr, nullptr, 0);
}

// Each key's greatest duplicate sequence number ever given in a file. A
// database made before it was kept gets the table when a file is opened.
std::string SeqsSql() {
  return "CREATE TABLE IF NOT EXISTS recmgr_seqs("
         " file_id bigint NOT NULL REFERENCES recmgr_files ON DELETE CASCADE,"
         " key_no integer NOT NULL, last_seq bigint NOT NULL, PRIMARY KEY(file_id, key_no));"
         "REVOKE ALL ON recmgr_seqs FROM PUBLIC;";
}

std::string CatalogueSql() {
  return "CREATE TABLE IF NOT EXISTS recmgr_files("
         " file_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
         " name text NOT NULL, name_key text NOT NULL UNIQUE, format text NOT NULL,"
         " record_length integer NOT NULL, variable boolean NOT NULL);"
         "CREATE TABLE IF NOT EXISTS recmgr_keys("
         " file_id bigint NOT NULL REFERENCES recmgr_files ON DELETE CASCADE,"
         " key_no integer NOT NULL, segment_no integer NOT NULL, position integer NOT NULL,"
         " length integer NOT NULL, type integer NOT NULL, duplicates boolean NOT NULL,"
         " modifiable boolean NOT NULL, PRIMARY KEY(file_id, key_no, segment_no));"
         "REVOKE ALL ON recmgr_files, recmgr_keys FROM PUBLIC;" +
         SeqsSql();
}

std::string RecordsSql(const std::string& table, const FileSpec& spec) {
  std::string sql = "CREATE TABLE " + table +
                    "(id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, data bytea NOT NULL";
  for (size_t k = 0; k < spec.keys.size(); ++k) {
    const std::string n = std::to_string(k);
    sql += ", k" + n + " bytea NOT NULL, s" + n + " bigint NOT NULL";
  }
  sql += ");";
  for (size_t k = 0; k < spec.keys.size(); ++k) {
    const std::string n = std::to_string(k);
    sql +=
        "CREATE UNIQUE INDEX " + table + "_key" + n + " ON " + table + "(k" + n + ", s" + n + ");";
  }
  return sql + "REVOKE ALL ON " + table + " FROM PUBLIC;";
}

}  // namespace

uint16_t PgDataFile::Create(const std::string& conninfo, const std::string& path,
                            const FileSpec& spec, bool replace, std::string& why) {
  std::unique_ptr<PgDataFile> f(new PgDataFile);
  f->conninfo_ = conninfo;
  uint16_t status = f->Connect(why);
  if (status != kStatusOk) return status;
  pg_conn* c = f->conn_;
  Result r;
  auto failed = [&](ExecStatusType want) {
    if (PQresultStatus(r.get()) == want) return false;
    why = PQerrorMessage(c);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    status = f->Fail(r);
    if (status == kStatusOk || status == kStatusDuplicateKey) status = kStatusIoError;
    r.Reset(PQexec(c, "ROLLBACK"));
    return true;
  };
  // Makers of data files take turns at the catalogue, and wait for it longer
  // than a call waits for a file: a create is rare and short, and two servers
  // making two files at once must both succeed.
  r.Reset(PQexec(c, (std::string("BEGIN; SET LOCAL lock_timeout = ") + kCatalogueWait +
                     "; SELECT pg_advisory_xact_lock(" + kLockSpace + ", 0);" + CatalogueSql())
                        .c_str()));
  if (failed(PGRES_COMMAND_OK)) return status;
  const std::string key = NameKey(path);
  r.Reset(Params(c, "SELECT file_id FROM recmgr_files WHERE name_key = $1", {key}));
  if (failed(PGRES_TUPLES_OK)) return status;
  if (r.rows() > 0) {
    if (!replace) {
      r.Reset(PQexec(c, "ROLLBACK"));
      why = path + " exists already";
      return kStatusFileExists;
    }
    const std::string old = PQgetvalue(r.get(), 0, 0);
    r.Reset(PQexec(c, ("DROP TABLE IF EXISTS recmgr_records_" + old +
                       "; DELETE FROM recmgr_files WHERE file_id = " + old)
                          .c_str()));
    if (failed(PGRES_COMMAND_OK)) return status;
  }
  r.Reset(Params(c,
                 "INSERT INTO recmgr_files(name, name_key, format, record_length, variable)"
                 " VALUES($1, $2, $3, $4, $5) RETURNING file_id",
                 {Name(path), key, kFormat, std::to_string(spec.record_length),
                  spec.variable ? "true" : "false"}));
  if (failed(PGRES_TUPLES_OK)) return status;
  f->file_id_ = std::stoll(PQgetvalue(r.get(), 0, 0));
  const std::string id = std::to_string(f->file_id_);
  for (size_t k = 0; k < spec.keys.size(); ++k) {
    const KeySpec& ks = spec.keys[k];
    for (size_t s = 0; s < ks.segments.size(); ++s) {
      const Segment& seg = ks.segments[s];
      r.Reset(Params(c, "INSERT INTO recmgr_keys VALUES($1, $2, $3, $4, $5, $6, $7, $8)",
                     {id, std::to_string(k), std::to_string(s), std::to_string(seg.position),
                      std::to_string(seg.length), std::to_string(static_cast<int>(seg.type)),
                      ks.duplicates ? "true" : "false", ks.modifiable ? "true" : "false"}));
      if (failed(PGRES_COMMAND_OK)) return status;
    }
  }
  r.Reset(PQexec(c, (RecordsSql(f->Table(), spec) + "COMMIT;").c_str()));
  if (failed(PGRES_COMMAND_OK)) return status;
  return kStatusOk;
}

uint16_t PgDataFile::Remove(const std::string& conninfo, const std::string& path,
                            std::string& why) {
  std::unique_ptr<PgDataFile> f(new PgDataFile);
  f->conninfo_ = conninfo;
  f->path_ = path;
  uint16_t status = f->Connect(why);
  if (status == kStatusOk) status = f->LoadSpec(why);
  bool own = false;
  if (status == kStatusOk) status = f->BeginChange(own);
  if (status != kStatusOk) return status;
  status = f->Exec("DROP TABLE " + f->Table() +
                   "; DELETE FROM recmgr_files WHERE file_id = " + std::to_string(f->file_id_));
  status = f->EndChange(own, status);
  if (status != kStatusOk) why = f->last_error_;
  return status;
}

uint16_t PgDataFile::Open(const std::string& conninfo, const std::string& path,
                          std::unique_ptr<DataFile>& file, std::string& why) {
  file.reset();
  std::unique_ptr<PgDataFile> f(new PgDataFile);
  f->conninfo_ = conninfo;
  f->path_ = path;
  uint16_t status = f->Connect(why);
  if (status != kStatusOk) return status;
  status = f->LoadSpec(why);
  if (status == kStatusOk && !f->has_seqs_) {
    // Makers of the catalogue's tables take turns, as at a create.
    status =
        f->Exec(std::string("BEGIN; SET LOCAL lock_timeout = ") + kCatalogueWait +
                "; SELECT pg_advisory_xact_lock(" + kLockSpace + ", 0);" + SeqsSql() + "COMMIT");
    if (status != kStatusOk) {
      why = f->last_error_;
      f->Exec("ROLLBACK");
    }
  }
  if (status != kStatusOk) return status;
  file = std::move(f);
  return kStatusOk;
}

uint16_t PgDataFile::LoadSpec(std::string& why) {
  Result r;
  r.Reset(Params(conn_,
                 "SELECT file_id, format, record_length, variable,"
                 " to_regclass('recmgr_seqs') IS NOT NULL FROM recmgr_files WHERE name_key = $1",
                 {NameKey(path_)}));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
    if (state != nullptr && std::strcmp(state, "42P01") == 0) {  // no catalogue yet
      why = path_ + ": no such file";
      return kStatusFileNotFound;
    }
    why = PQerrorMessage(conn_);
    return Fail(r);
  }
  if (r.rows() == 0) {
    why = path_ + ": no such file";
    return kStatusFileNotFound;
  }
  file_id_ = std::stoll(PQgetvalue(r.get(), 0, 0));
  if (std::string(PQgetvalue(r.get(), 0, 1)) != kFormat) {
    why = path_ + " is not a record manager file";
    return kStatusNotOurFile;
  }
  spec_.record_length = static_cast<uint16_t>(std::stoi(PQgetvalue(r.get(), 0, 2)));
  spec_.variable = PQgetvalue(r.get(), 0, 3)[0] == 't';
  has_seqs_ = PQgetvalue(r.get(), 0, 4)[0] == 't';
  r.Reset(Params(conn_,
                 "SELECT key_no, position, length, type, duplicates, modifiable FROM recmgr_keys"
                 " WHERE file_id = $1 ORDER BY key_no, segment_no",
                 {std::to_string(file_id_)}));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    why = PQerrorMessage(conn_);
    return Fail(r);
  }
  for (int row = 0; row < r.rows(); ++row) {
    const size_t k = static_cast<size_t>(std::stoi(PQgetvalue(r.get(), row, 0)));
    if (k != spec_.keys.size() && k + 1 != spec_.keys.size()) break;  // a gap: not ours
    if (k == spec_.keys.size()) {
      spec_.keys.emplace_back();
      spec_.keys.back().duplicates = PQgetvalue(r.get(), row, 4)[0] == 't';
      spec_.keys.back().modifiable = PQgetvalue(r.get(), row, 5)[0] == 't';
    }
    Segment seg;
    seg.position = static_cast<uint16_t>(std::stoi(PQgetvalue(r.get(), row, 1)));
    seg.length = static_cast<uint16_t>(std::stoi(PQgetvalue(r.get(), row, 2)));
    seg.type = static_cast<KeyType>(std::stoi(PQgetvalue(r.get(), row, 3)));
    spec_.keys.back().segments.push_back(seg);
  }
  std::string invalid;
  if (ValidateSpec(spec_, invalid) != kStatusOk) {
    why = path_ + " is not a record manager file";
    return kStatusNotOurFile;
  }
  return kStatusOk;
}

uint16_t PgDataFile::Find(uint16_t key, Seek seek, const std::string& place, int64_t seq,
                          Found& found) {
  const std::string n = std::to_string(key);
  std::vector<std::string> params;
  std::vector<bool> binary;
  if (seek != Seek::kFirst && seek != Seek::kLast) {
    params.push_back(place);
    binary.push_back(true);
  }
  if (seek == Seek::kAfter || seek == Seek::kBefore) {
    params.push_back(Int8(seq));
    binary.push_back(false);
  }
  Result r;
  uint16_t status = Run("find_" + n + "_" + std::to_string(static_cast<int>(seek)),
                        SeekSql(seek, Table(), n, "$1", "$2"), params, binary, r, PGRES_TUPLES_OK);
  if (status != kStatusOk) return status;
  if (r.rows() == 0) return seek == Seek::kEqual ? kStatusKeyNotFound : kStatusEndOfFile;
  found.id = r.int8(0, 0);
  found.data = r.bytes(0, 1);
  found.place = r.bytes(0, 2);
  found.seq = r.int8(0, 3);
  return kStatusOk;
}

// A new duplicate goes after every record that has the same value, and gets
// a number no record of the key ever had: a position left on a deleted
// duplicate then still lies before every duplicate inserted after it. The
// counter is changed in the change's transaction, under the file's writer
// lock, and the number is also greater than every one present on the value,
// as a program that kept no counter may have added duplicates. Files made
// before the counter was kept start from the greatest number present on the
// key.
uint16_t PgDataFile::NextSeq(uint16_t key, const std::string& place, int64_t& seq) {
  const std::string n = std::to_string(key);
  const std::string where = " WHERE file_id = " + std::to_string(file_id_) + " AND key_no = " + n;
  Result r;
  uint16_t status = Run(
      "seq_" + n,
      "UPDATE recmgr_seqs SET last_seq = greatest(last_seq, (SELECT coalesce(max(s" + n +
          "), -1) FROM " + Table() + " WHERE k" + n + " = $1)) + 1" + where + " RETURNING last_seq",
      {place}, {true}, r, PGRES_TUPLES_OK);
  if (status != kStatusOk) return status;
  if (r.rows() == 0) {
    status = Run("first_seq_" + n,
                 "INSERT INTO recmgr_seqs VALUES(" + std::to_string(file_id_) + ", " + n +
                     ", (SELECT coalesce(max(s" + n + "), -1) + 1 FROM " + Table() +
                     ")) RETURNING last_seq",
                 {}, {}, r, PGRES_TUPLES_OK);
    if (status != kStatusOk) return status;
  }
  seq = r.int8(0, 0);
  return kStatusOk;
}

// Every change holds the file's writer lock in its transaction, so that two
// servers never compute the same sequence number for two duplicates.
uint16_t PgDataFile::BeginChange(bool& own) {
  own = !in_transaction_;
  if (!own) return kStatusOk;
  uint16_t status = Exec("BEGIN");
  if (status != kStatusOk) return status;
  status = Exec(std::string("SELECT pg_advisory_xact_lock(") + kLockSpace + ", " +
                std::to_string(static_cast<int32_t>(file_id_)) + ")");
  if (status != kStatusOk) {
    Exec("ROLLBACK");
    AfterChange(status);
  }
  return status;
}

uint16_t PgDataFile::EndChange(bool own, uint16_t status) {
  if (!own) return status;
  if (status != kStatusOk) {
    if (!broken_) Exec("ROLLBACK");
  } else {
    status = Exec("COMMIT");
    if (status != kStatusOk && !broken_) Exec("ROLLBACK");
  }
  AfterChange(status);
  return status;
}

uint16_t PgDataFile::Write(bool update, std::span<const uint8_t> data,
                           const std::vector<std::string>& places, const std::vector<int64_t>& seqs,
                           int64_t id, int64_t& new_id) {
  std::vector<std::string> params{Bytes(data)};
  std::vector<bool> binary{true};
  std::string columns = "data", values = "$1", sets = "data = $1";
  for (size_t k = 0; k < spec_.keys.size(); ++k) {
    const std::string n = std::to_string(k), a = std::to_string(2 + 2 * k),
                      b = std::to_string(3 + 2 * k);
    columns += ", k" + n + ", s" + n;
    values += ", $" + a + ", $" + b;
    sets += ", k" + n + " = $" + a + ", s" + n + " = $" + b;
    params.push_back(places[k]);
    binary.push_back(true);
    params.push_back(Int8(seqs[k]));
    binary.push_back(false);
  }
  Result r;
  if (!update) {
    uint16_t status =
        Run("insert",
            "INSERT INTO " + Table() + "(" + columns + ") VALUES(" + values + ") RETURNING id",
            params, binary, r, PGRES_TUPLES_OK);
    if (status == kStatusOk) new_id = r.int8(0, 0);
    return status;
  }
  params.push_back(Int8(id));
  binary.push_back(false);
  const std::string last = std::to_string(params.size());
  uint16_t status = Run("update", "UPDATE " + Table() + " SET " + sets + " WHERE id = $" + last,
                        params, binary, r, PGRES_COMMAND_OK);
  if (status == kStatusOk && std::string(PQcmdTuples(r.get())) != "1")
    status = kStatusInvalidPositioning;
  new_id = id;
  return status;
}

uint16_t PgDataFile::Insert(std::span<const uint8_t> data, uint16_t path_key, Found& at) {
  uint16_t status = CheckLength(data.size());
  if (status != kStatusOk) return status;
  bool own = false;
  status = BeginChange(own);
  if (status != kStatusOk) return status;
  std::vector<std::string> places;
  std::vector<int64_t> seqs;
  status = NewPlaces(data, places, seqs);
  int64_t id = 0;
  if (status == kStatusOk) status = Write(false, data, places, seqs, 0, id);
  status = EndChange(own, status);
  if (status == kStatusOk) Remember(at, id, places, seqs, path_key, data);
  return status;
}

uint16_t PgDataFile::Update(int64_t id, std::span<const uint8_t> data, uint16_t path_key,
                            Found& at) {
  uint16_t status = CheckLength(data.size());
  if (status != kStatusOk) return status;
  bool own = false;
  status = BeginChange(own);
  if (status != kStatusOk) return status;
  std::vector<std::string> places(spec_.keys.size());
  std::vector<int64_t> seqs(spec_.keys.size(), 0);
  {
    std::string columns;
    for (size_t k = 0; k < spec_.keys.size(); ++k) {
      const std::string n = std::to_string(k);
      columns += (k == 0 ? "k" : ", k") + n + ", s" + n;
    }
    Result r;
    status = Run("select", "SELECT " + columns + " FROM " + Table() + " WHERE id = $1", {Int8(id)},
                 {false}, r, PGRES_TUPLES_OK);
    if (status == kStatusOk && r.rows() == 0) status = kStatusInvalidPositioning;
    for (size_t k = 0; k < spec_.keys.size() && status == kStatusOk; ++k) {
      places[k] = r.bytes(0, static_cast<int>(2 * k));
      seqs[k] = r.int8(0, static_cast<int>(2 * k + 1));
    }
  }
  if (status == kStatusOk) status = MovedPlaces(data, places, seqs);
  int64_t same = 0;
  if (status == kStatusOk) status = Write(true, data, places, seqs, id, same);
  status = EndChange(own, status);
  if (status == kStatusOk) Remember(at, id, places, seqs, path_key, data);
  return status;
}

// One statement, so one round trip, that still waits for the file's writer
// lock: a loader's transaction of another program holds up the delete as it
// holds up an insert, and the delete then answers 85.
std::string PgDataFile::DeleteSql() const {
  return std::string("WITH writer AS MATERIALIZED (SELECT pg_advisory_xact_lock(") + kLockSpace +
         ", " + std::to_string(static_cast<int32_t>(file_id_)) + ")) DELETE FROM " + Table() +
         " WHERE id = $1 AND EXISTS (SELECT 1 FROM writer)";
}

uint16_t PgDataFile::Delete(int64_t id) {
  Result r;
  uint16_t status = Run("delete", DeleteSql(), {Int8(id)}, {false}, r, PGRES_COMMAND_OK);
  AfterChange(status);
  if (status != kStatusOk) return status;
  return std::string(PQcmdTuples(r.get())) == "1" ? kStatusOk : kStatusInvalidPositioning;
}

uint16_t PgDataFile::Count(uint32_t& records) {
  Result r;
  uint16_t status = Run("count", "SELECT count(*) FROM " + Table(), {}, {}, r, PGRES_TUPLES_OK);
  if (status == kStatusOk) records = static_cast<uint32_t>(r.int8(0, 0));
  return status;
}

uint16_t PgDataFile::Begin() {
  bool own = false;
  uint16_t status = BeginChange(own);
  if (status == kStatusOk) in_transaction_ = true;
  return status;
}

uint16_t PgDataFile::Commit() {
  in_transaction_ = false;
  return EndChange(true, kStatusOk);
}

void PgDataFile::Rollback() {
  in_transaction_ = false;
  if (!broken_) Exec("ROLLBACK");
}

}  // namespace recmgr
