// The data-base purge on the storage engine that RECMGR_DATABASE chooses
// (unset: SQLite files; a libpq connection string: that PostgreSQL database)
// against one SQL DELETE of the same rows in the same engine, over a few runs:
// each run generates the data base, copies it, purges it with boxsweep through
// a recmgr server and deletes the same rows of the copy with one statement.
// It also times a walk of the copy and deletes straight on the engine, and on PostgreSQL
// counts the transactions the purge committed: they say where its time goes.
// On PostgreSQL it also times a bare libpq client that issues exactly the
// purge's statements on copies of the data base (each one prepared, in a
// transaction of its own: Get First, a Get Next after each record, a Delete of
// each stale one), once waiting for each answer in libpq and once spinning on
// the connection before it sleeps: the speed of PostgreSQL's own client, to
// which the purge through boxsweep and the record manager compares.
// PGOPTIONS (libpq's, for every connection) sets synchronous_commit.
//
// Usage: engine_purge_bench [records [runs]]   (200000 and 3)
#include <libpq-fe.h>
#include <poll.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/recmgr/purge_sample.h"
#include "call_path/local_socket.h"
#include "call_path/recmgr_test_support.h"
#include "record_manager/engine/data_file.h"
#include "record_manager/engine/key_path_sql.h"
#include "record_manager/engine/pg_data_file.h"
#include "record_manager/engine/sql_baseline.h"

namespace {

using bench::Clock;
using bench::Fail;
using bench::Seconds;
using recmgr::testing::ServerGuard;
using recmgr::testing::TempDir;

std::string Database() {
  const char* database = std::getenv("RECMGR_DATABASE");
  return database == nullptr ? std::string() : std::string(database);
}

std::string PgValue(const std::string& sql) {
  std::string value, why;
  if (!recmgr::RunPgSql(Database(), sql, value, why)) Fail(sql + ": " + why);
  return value;
}

// The table of records of a data file in the PostgreSQL database.
std::string PgTable(const std::string& path) {
  std::unique_ptr<recmgr::DataFile> file;
  std::string why;
  if (recmgr::DataFile::Open(path, file, why) != 0) Fail(why);
  auto* pg = dynamic_cast<recmgr::PgDataFile*>(file.get());
  if (pg == nullptr) Fail(path + " is not kept in PostgreSQL");
  return "recmgr_records_" + std::to_string(pg->file_id());
}

// The copy that the SQL DELETE works on, with the same rows, ids and indexes.
void Copy(const std::string& from, const std::string& to) {
  if (Database().empty()) {
    std::filesystem::copy_file(from, to);
    return;
  }
  std::unique_ptr<recmgr::DataFile> file;
  std::string why;
  if (recmgr::DataFile::Open(from, file, why) != 0 ||
      recmgr::DataFile::Create(to, file->spec(), false, why) != 0)
    Fail(why);
  PgValue("INSERT INTO " + PgTable(to) + " OVERRIDING SYSTEM VALUE SELECT * FROM " + PgTable(from));
  PgValue("VACUUM ANALYZE " + PgTable(to));
  PgValue("VACUUM ANALYZE " + PgTable(from));
}

// The transactions committed in the database so far (PostgreSQL's statistics,
// which a backend reports when it ends).
long long Commits() {
  return std::atoll(
      PgValue("SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()")
          .c_str());
}

// Seconds per call of a walk through key 0 of path, Get First and then Get
// Next to the end, straight on the engine (no server, no socket): the part of
// every read of the purge that is the engine's own.
double DirectWalk(const std::string& path, uint32_t records) {
  std::unique_ptr<recmgr::DataFile> file;
  std::string why;
  if (recmgr::DataFile::Open(path, file, why) != 0) Fail(why);
  Clock::time_point start = Clock::now();
  recmgr::Found found;
  uint16_t status = file->Find(0, recmgr::Seek::kFirst, "", 0, found);
  uint32_t calls = 1;
  while (status == 0) {
    const std::string place = found.place;
    status = file->Find(0, recmgr::Seek::kAfter, place, found.seq, found);
    ++calls;
  }
  if (status != 9 || calls != records + 1)
    Fail("the walk ended with status " + std::to_string(status));
  return Seconds(start) / calls;
}

// Seconds per Delete straight on the engine, of up to n of the records that
// the purge kept (ids 2, 4, ...), each acknowledged as the server acknowledges
// it: on SQLite logged and left to the group commit, on PostgreSQL committed.
double DirectDeletes(const std::string& path, uint32_t n) {
  std::unique_ptr<recmgr::DataFile> file;
  std::string why;
  if (recmgr::DataFile::Open(path, file, why) != 0) Fail(why);
  Clock::time_point start = Clock::now();
  for (uint32_t i = 1; i <= n; ++i) {
    if (file->Delete(2 * i) != 0) Fail("delete: " + file->last_error());
    file->Settle(false);
  }
  const double seconds = Seconds(start) / n;
  file->Settle(true);
  return seconds;
}

// The bare client's longest spin on an answer before it sleeps in poll.
constexpr long kBareSpinUs = 1000;

class BareClient {
 public:
  BareClient(const std::string& path, bool spinning) : spinning_(spinning) {
    std::unique_ptr<recmgr::DataFile> file;
    std::string why;
    if (recmgr::DataFile::Open(path, file, why) != 0) Fail(why);
    auto* pg = dynamic_cast<recmgr::PgDataFile*>(file.get());
    if (pg == nullptr) Fail(path + " is not kept in PostgreSQL");
    conn_ = PQconnectdb(Database().c_str());
    if (PQstatus(conn_) != CONNECTION_OK) Fail(PQerrorMessage(conn_));
    using recmgr::Seek;
    Prepare("first", recmgr::SeekSql(Seek::kFirst, pg->Table(), "0", "$1", "$2"), {});
    Prepare("after", recmgr::SeekSql(Seek::kAfter, pg->Table(), "0", "$1", "$2"), {17, 20});
    Prepare("delete", pg->DeleteSql(), {20});
  }
  ~BareClient() { PQfinish(conn_); }

  // The purge's calls: every record walked, the odd ids deleted.
  void Purge(uint32_t records) {
    PGresult* r = Call("first", {});
    uint32_t walked = 0;
    while (PQntuples(r) == 1) {
      ++walked;
      const std::string id = Value(r, 0), place = Value(r, 2), seq = Value(r, 3);
      PQclear(r);
      if ((Int8(id) & 1) == 1) {
        r = Call("delete", {id});
        if (std::string(PQcmdTuples(r)) != "1") Fail("the bare client's delete found no record");
        PQclear(r);
      }
      r = Call("after", {place, seq});
    }
    PQclear(r);
    if (walked != records) Fail("the bare client walked " + std::to_string(walked) + " records");
  }

 private:
  static std::string Value(PGresult* r, int col) {
    return std::string(PQgetvalue(r, 0, col), PQgetlength(r, 0, col));
  }
  static int64_t Int8(const std::string& b) {
    uint64_t v = 0;
    for (unsigned char c : b) v = v << 8 | c;
    return static_cast<int64_t>(v);
  }
  void Prepare(const char* name, const std::string& sql, std::vector<Oid> types) {
    PGresult* r = PQprepare(conn_, name, sql.c_str(), static_cast<int>(types.size()), types.data());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Fail(PQerrorMessage(conn_));
    PQclear(r);
  }
  // One prepared statement, its parameters and its results in binary.
  PGresult* Call(const char* name, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats(params.size(), 1);
    for (const std::string& p : params) {
      values.push_back(p.data());
      lengths.push_back(static_cast<int>(p.size()));
    }
    const int n = static_cast<int>(params.size());
    PGresult* r = nullptr;
    if (!spinning_) {
      r = PQexecPrepared(conn_, name, n, values.data(), lengths.data(), formats.data(), 1);
    } else {
      if (!PQsendQueryPrepared(conn_, name, n, values.data(), lengths.data(), formats.data(), 1))
        Fail(PQerrorMessage(conn_));
      timespec start;
      clock_gettime(CLOCK_MONOTONIC, &start);
      while (PQisBusy(conn_)) {
        if (recmgr::MicrosecondsSince(start) >= kBareSpinUs) {
          pollfd p{PQsocket(conn_), POLLIN, 0};
          poll(&p, 1, -1);
        }
        // As the record manager's spin: the backend may want this processor.
        sched_yield();
        if (!PQconsumeInput(conn_)) Fail(PQerrorMessage(conn_));
      }
      r = PQgetResult(conn_);
      while (PGresult* more = PQgetResult(conn_)) PQclear(more);
    }
    const ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK) Fail(PQerrorMessage(conn_));
    return r;
  }

  bool spinning_;
  PGconn* conn_ = nullptr;
};

// Seconds of the bare client's purge of path.
double BarePurge(const std::string& path, uint32_t records, bool spinning) {
  BareClient client(path, spinning);
  Clock::time_point start = Clock::now();
  client.Purge(records);
  return Seconds(start);
}

struct Run {
  double bare_blocking = 0;
  double bare_spinning = 0;
  double purge = 0;
  double sql = 0;
  double walk = 0;
  double remove = 0;
  long long commits = 0;
};

Run OneRun(uint32_t records) {
  TempDir dir;
  const std::string file = dir.File("E-MAIL.DAT"), copy = dir.File("copy.dat");
  bench::MakeEmptyStore(dir.path());
  bench::Generate(file, records);
  Copy(file, copy);
  const bool pg = !Database().empty();

  Run run;
  const long long before = pg ? Commits() : 0;
  {
    ServerGuard server;
    run.purge = bench::RunBoxsweep(dir.path());
  }
  if (pg) {
    // The server's backend reports its transactions as it ends, a moment
    // after the server has gone.
    recmgr::testing::Pause(1500);
    run.commits = Commits() - before - 1;
  }
  if (bench::Count(file) != records / 2)
    Fail("the purge left " + std::to_string(bench::Count(file)) + " records");

  if (pg) {
    const std::string bare = dir.File("bare.dat");
    for (bool spinning : {false, true}) {
      Copy(copy, bare);
      (spinning ? run.bare_spinning : run.bare_blocking) = BarePurge(bare, records, spinning);
      if (bench::Count(bare) != records / 2) Fail("the bare client left the wrong records");
      std::string why;
      recmgr::PgDataFile::Remove(Database(), bare, why);
    }
  }
  run.walk = DirectWalk(copy, records);
  Clock::time_point start = Clock::now();
  std::string why;
  if (pg) {
    PgValue("DELETE FROM " + PgTable(copy) + " WHERE id % 2 = 1");
  } else if (!recmgr::RunSql(copy, "DELETE FROM records WHERE id % 2 = 1;", why)) {
    Fail(why);
  }
  run.sql = Seconds(start);
  if (bench::Count(copy) != records / 2)
    Fail("the DELETE left " + std::to_string(bench::Count(copy)) + " records");
  run.remove = DirectDeletes(file, std::min<uint32_t>(records / 2, 10000));
  if (pg) {
    for (const std::string& path : {file, copy}) recmgr::PgDataFile::Remove(Database(), path, why);
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t records =
      argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 200000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const bool pg = !Database().empty();
  try {
    std::printf("engine: %s\n", pg ? "postgresql" : "sqlite");
    std::fflush(stdout);
    std::vector<double> purges, sqls, walks, removes, blocking, spinning;
    long long commits = 0;
    for (int i = 0; i < runs; ++i) {
      Run run = OneRun(records);
      purges.push_back(run.purge);
      sqls.push_back(run.sql);
      walks.push_back(run.walk);
      removes.push_back(run.remove);
      blocking.push_back(run.bare_blocking);
      spinning.push_back(run.bare_spinning);
      commits = run.commits;
    }
    const bench::Spread purge = bench::SpreadOf(purges), sql = bench::SpreadOf(sqls);
    std::printf(
        "engine purge: boxsweep min %.3f s median %.3f s, SQL DELETE min %.3f s median %.3f s, "
        "ratio %.2f (medians), %u records, %d runs\n",
        purge.min, purge.median, sql.min, sql.median, purge.median / sql.median, records, runs);
    std::printf("engine purge: %.2f us per record, %.2f us per deleted row in SQL (medians)\n",
                purge.median * 1e6 / records, sql.median * 1e6 / (records / 2));
    std::printf(
        "engine purge: straight on the engine a Get Next %.2f us, a Delete %.2f us (medians)\n",
        bench::SpreadOf(walks).median * 1e6, bench::SpreadOf(removes).median * 1e6);
    if (pg) {
      std::printf("engine purge: %lld transactions committed by the last purge\n", commits);
      const bench::Spread block = bench::SpreadOf(blocking), spin = bench::SpreadOf(spinning);
      std::printf(
          "bare libpq: boxsweep %.2f us per record, bare client spinning %.2f us (min %.2f), "
          "blocking %.2f us (min %.2f), ratio %.2f (medians, to the spinning one)\n",
          purge.median * 1e6 / records, spin.median * 1e6 / records, spin.min * 1e6 / records,
          block.median * 1e6 / records, block.min * 1e6 / records, purge.median / spin.median);
    }
  } catch (const bench::Failure& failure) {
    std::fprintf(stderr, "engine_purge_bench: %s\n", failure.what());
    return 1;
  }
  return 0;
}
