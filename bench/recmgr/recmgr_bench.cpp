// The data-base purge of boxsweep against one SQL DELETE of the same rows on
// a copy of the same file, at each record count given, half of the records
// stale (goal: within 2 times in key order, 2.5 out of it). Each count is
// measured several times, each run on a fresh copy of one generated file and a fresh record
// manager; the figures are the minimum and the median of the runs. The counts after
// --out-of-key-order are purged on files whose records are stored in an order
// that is not their key order (as mail arrives), so that the purge's walk by
// key and its deletes land all over the file.
//
// The DELETE goes by id. New files of short records keep them in key 0's
// order, where its deletes land all over the file when the keys are not in id
// order, while the same rows in the id-ordered layout of longer records (a
// rowid table with an index per key) are deleted page by page. The fastest
// way the machine has to delete those rows is the floor the purge is set
// against: the DELETE is timed on a copy of the file in each layout, both are
// printed, and the ratio is taken to the faster of the two.
//
// Usage: recmgr_bench RUNS RECORDS... [--out-of-key-order RECORDS...]
//   (e.g. recmgr_bench 5 200000 1000000 --out-of-key-order 200000)
//        recmgr_bench --engine-walk RECORDS [--out-of-key-order]
//   (the purge's calls straight to a session, once, on a file generated first:
//   for valgrind --tool=callgrind --toggle-collect='*EngineWalk*', whose
//   instruction counts are those of the record manager's own share alone)
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/recmgr/purge_sample.h"
#include "call_path/codes.h"
#include "call_path/recmgr_test_support.h"
#include "record_manager/engine/data_file.h"
#include "record_manager/engine/sql_baseline.h"
#include "record_manager/server/session.h"

namespace {

using bench::Clock;
using bench::Count;
using bench::Fail;
using bench::Generate;
using bench::RunBoxsweep;
using bench::Seconds;
using recmgr::testing::ServerGuard;
using recmgr::testing::TempDir;

// The processor time (user and system) of this process, or of its children
// that have ended.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The purge's calls made straight to a session of the record manager, in
// this process: Get First, then Get Next, and Delete for each stale record.
// The record manager's own share of the purge, without the call path.
double EngineWalk(const std::string& path) {
  recmgr::FileTable files;
  recmgr::Session session(files);
  recmgr::Call call;
  recmgr::Answer answer;
  Clock::time_point start = Clock::now();
  call.op = recmgr::kOpOpen;
  call.name = path;
  session.Execute(call, answer);
  if (answer.status != 0) Fail("open: " + std::to_string(answer.status));
  call.name = {};
  call.data_capacity = 148;
  call.key_capacity = 61;
  call.op = recmgr::kOpGetFirst;
  for (;;) {
    call.position = answer.position;
    session.Execute(call, answer);
    if (answer.status == recmgr::kStatusEndOfFile) break;
    if (answer.status != 0) Fail("read: " + std::to_string(answer.status));
    if (answer.data.size() > 50 && answer.data[49] == (2020 & 0xFF)) {
      recmgr::Call del;
      del.op = recmgr::kOpDelete;
      del.position = answer.position;
      session.Execute(del, answer);
      if (answer.status != 0) Fail("delete: " + std::to_string(answer.status));
    }
    call.op = recmgr::kOpGetNext;
  }
  session.CloseAll();
  return Seconds(start);
}

// Rewrites the records table of the data file at path, as Generate makes it,
// into the id-ordered layout: a rowid table with key 0's index beside it,
// filled in id order as records arriving one by one would have been.
void KeepInIdOrder(const std::string& path) {
  std::string why;
  if (!recmgr::RunSql(path,
                      "BEGIN;"
                      "CREATE TABLE by_id(id INTEGER PRIMARY KEY, data BLOB NOT NULL,"
                      " k0 BLOB NOT NULL, s0 INTEGER NOT NULL);"
                      "CREATE UNIQUE INDEX key0_by_id ON by_id(k0, s0);"
                      "INSERT INTO by_id SELECT id, data, k0, s0 FROM records ORDER BY id;"
                      "DROP TABLE records;"
                      "ALTER TABLE by_id RENAME TO records;"
                      "COMMIT;"
                      "VACUUM;"
                      "PRAGMA wal_checkpoint(TRUNCATE);",
                      why))
    Fail("the id-ordered copy: " + why);
}

// Times the baseline DELETE on path, a copy of a generated file: wall and
// processor time.
void TimeDelete(const std::string& path, uint32_t records, std::vector<double>& wall,
                std::vector<double>& cpu) {
  const double self = CpuSeconds(RUSAGE_SELF);
  Clock::time_point start = Clock::now();
  std::string why;
  if (!recmgr::RunSql(path, "DELETE FROM records WHERE id % 2 = 1;", why)) Fail(why);
  wall.push_back(Seconds(start));
  cpu.push_back(CpuSeconds(RUSAGE_SELF) - self);
  if (Count(path) != records / 2) Fail("the DELETE left " + std::to_string(Count(path)));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void PurgeBenchmark(uint32_t records, int runs, bench::Order order) {
  // "purge N" or "purge N out of key order", the start of every line.
  const std::string label =
      std::to_string(records) + (order == bench::Order::kShuffled ? " out of key order" : "");
  const char* name = label.c_str();
  TempDir dir;
  bench::MakeEmptyStore(dir.path());
  const std::string base = dir.File("base.dat"), base_by_id = dir.File("base-by-id.dat"),
                    file = dir.File("E-MAIL.DAT"), copy = dir.File("copy.dat"),
                    copy_by_id = dir.File("copy-by-id.dat");
  std::printf("purge %s: generating...\n", name);
  std::fflush(stdout);
  Generate(base, records, order);
  std::filesystem::copy_file(base, base_by_id);
  KeepInIdOrder(base_by_id);
  std::vector<double> purges, purge_cpus, engines;
  // The DELETE on the file as generated and on its id-ordered copy.
  std::vector<double> sqls_as_is, sql_cpus_as_is, sqls_by_id, sql_cpus_by_id;
  for (int run = 0; run < runs; ++run) {
    for (const auto& [from, to] : {std::pair{base, file}, {base, copy}, {base_by_id, copy_by_id}}) {
      std::filesystem::remove(to);
      std::filesystem::copy_file(from, to);
    }
    const double children = CpuSeconds(RUSAGE_CHILDREN);
    {
      ServerGuard server;
      // Until the record manager has stopped, so that every group is
      // committed and the file closed, as the DELETE's time includes its
      // commit.
      Clock::time_point start = Clock::now();
      RunBoxsweep(dir.path());
      if (recmgr::testing::RunProgram(recmgr::testing::RecmgrPath(), {"stop"}).exit_code != 0)
        Fail("recmgr stop failed");
      purges.push_back(Seconds(start));
    }
    // boxsweep, the server and the stop, all ended and waited for.
    purge_cpus.push_back(CpuSeconds(RUSAGE_CHILDREN) - children);
    if (Count(file) != records / 2) Fail("the purge left " + std::to_string(Count(file)));
    std::filesystem::remove(file);
    std::filesystem::copy_file(base, file);
    engines.push_back(EngineWalk(file));
    if (Count(file) != records / 2) Fail("the walk left " + std::to_string(Count(file)));
    // Taking turns at going first, so that neither layout has the page
    // cache warmer on every run.
    if (run % 2 == 0) {
      TimeDelete(copy, records, sqls_as_is, sql_cpus_as_is);
      TimeDelete(copy_by_id, records, sqls_by_id, sql_cpus_by_id);
    } else {
      TimeDelete(copy_by_id, records, sqls_by_id, sql_cpus_by_id);
      TimeDelete(copy, records, sqls_as_is, sql_cpus_as_is);
    }
  }
  const double min_as_is = *std::min_element(sqls_as_is.begin(), sqls_as_is.end());
  const double min_by_id = *std::min_element(sqls_by_id.begin(), sqls_by_id.end());
  const double median_as_is = Median(sqls_as_is), median_by_id = Median(sqls_by_id);
  std::printf(
      "purge %s baselines: SQL DELETE on the file as made %.3f s (median %.3f), on a copy kept "
      "in id order %.3f s (median %.3f) (min of %d runs)\n",
      name, min_as_is, median_as_is, min_by_id, median_by_id, runs);
  // The faster of the two is the baseline, for the minimum and the median
  // each; the line says which.
  const bool min_by_id_faster = min_by_id < min_as_is;
  const bool median_by_id_faster = median_by_id < median_as_is;
  const double sql_min = std::min(min_as_is, min_by_id);
  const double sql_median = std::min(median_as_is, median_by_id);
  const std::vector<double>& sql_cpus = min_by_id_faster ? sql_cpus_by_id : sql_cpus_as_is;
  const double purge_min = *std::min_element(purges.begin(), purges.end());
  const double purge_median = Median(purges);
  std::printf(
      "purge %s: boxsweep %.3f s, SQL DELETE %.3f s, ratio %.2f (min of %d runs; the faster "
      "DELETE: %s)\n",
      name, purge_min, sql_min, purge_min / sql_min, runs,
      min_by_id_faster ? "id order" : "as made");
  std::printf(
      "purge %s median: boxsweep %.3f s, SQL DELETE %.3f s, ratio %.2f (the faster "
      "DELETE: %s)\n",
      name, purge_median, sql_median, purge_median / sql_median,
      median_by_id_faster ? "id order" : "as made");
  // Processor time: a figure that a busy machine disturbs less than the
  // wall time of two processes calling each other.
  const double cpu_min = *std::min_element(purge_cpus.begin(), purge_cpus.end());
  const double sql_cpu_min = *std::min_element(sql_cpus.begin(), sql_cpus.end());
  std::printf("purge %s cpu: boxsweep and recmgr %.3f s, SQL DELETE %.3f s, ratio %.2f (min)\n",
              name, cpu_min, sql_cpu_min, cpu_min / sql_cpu_min);
  const double engine_min = *std::min_element(engines.begin(), engines.end());
  std::printf("purge %s engine: session calls %.3f s, SQL DELETE %.3f s, ratio %.2f (min)\n", name,
              engine_min, sql_min, engine_min / sql_min);
  std::printf("purge %s: %.2f us per record, %.2f us per deleted row in SQL\n", name,
              purge_min * 1e6 / records, sql_min * 1e6 / (records / 2));
  std::fflush(stdout);
}

}  // namespace

// The read system calls this process has made (0 where /proc does not say).
long long ReadCalls() {
  std::FILE* io = std::fopen("/proc/self/io", "r");
  if (io == nullptr) return 0;
  char name[32];
  long long value = 0, calls = 0;
  while (std::fscanf(io, "%31s %lld", name, &value) == 2)
    if (std::string(name) == "syscr:") calls = value;
  std::fclose(io);
  return calls;
}

// One EngineWalk on a freshly generated file, for an instruction count; it
// also says how many reads of the file the walk made (SQLite's page cache
// missing a page).
void EngineWalkOnce(uint32_t records, bench::Order order) {
  TempDir dir;
  const std::string file = dir.File("E-MAIL.DAT");
  Generate(file, records, order);
  const long long reads = ReadCalls();
  const double seconds = EngineWalk(file);
  const long long walk_reads = ReadCalls() - reads;
  if (Count(file) != records / 2) Fail("the walk left " + std::to_string(Count(file)));
  std::printf("engine walk %u%s: %.3f s, %lld read calls\n", records,
              order == bench::Order::kShuffled ? " out of key order" : "", seconds, walk_reads);
}

int main(int argc, char** argv) {
  try {
    if (argc >= 3 && std::string(argv[1]) == "--engine-walk") {
      const bool shuffled = argc >= 4 && std::string(argv[3]) == "--out-of-key-order";
      EngineWalkOnce(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                     shuffled ? bench::Order::kShuffled : bench::Order::kKey);
      return 0;
    }
    if (argc < 3) Fail("usage: recmgr_bench RUNS RECORDS... [--out-of-key-order RECORDS...]");
    int runs = std::max(1, std::atoi(argv[1]));
    bench::Order order = bench::Order::kKey;
    for (int i = 2; i < argc; ++i) {
      if (std::string(argv[i]) == "--out-of-key-order") {
        order = bench::Order::kShuffled;
        continue;
      }
      PurgeBenchmark(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)), runs, order);
    }
  } catch (const bench::Failure& failure) {
    std::fprintf(stderr, "recmgr_bench: %s\n", failure.what());
    return 1;
  }
  return 0;
}
