// The data-base purge of boxsweep against one SQL DELETE of the same rows on
// a copy of the same file, at each record count given, half of the records
// stale (goal: within 3 times). Each count is measured several times, each
// run on a fresh copy of one generated file and a fresh record manager; the
// figures are the minimum and the median of the runs. The counts after
// --out-of-key-order are purged on files whose records are stored in an order
// that is not their key order (as mail arrives), so that the purge's walk by
// key and its deletes land all over the file.
//
// Usage: recmgr_bench RUNS RECORDS... [--out-of-key-order RECORDS...]
//   (e.g. recmgr_bench 5 200000 1000000 --out-of-key-order 200000)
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
  const std::string base = dir.File("base.dat"), file = dir.File("E-MAIL.DAT"),
                    copy = dir.File("copy.dat");
  std::printf("purge %s: generating...\n", name);
  std::fflush(stdout);
  Generate(base, records, order);
  std::vector<double> purges, sqls, purge_cpus, sql_cpus, engines;
  for (int run = 0; run < runs; ++run) {
    for (const std::string& f : {file, copy}) {
      std::filesystem::remove(f);
      std::filesystem::copy_file(base, f);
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
    const double self = CpuSeconds(RUSAGE_SELF);
    Clock::time_point start = Clock::now();
    std::string why;
    if (!recmgr::RunSql(copy, "DELETE FROM records WHERE id % 2 = 1;", why)) Fail(why);
    sqls.push_back(Seconds(start));
    sql_cpus.push_back(CpuSeconds(RUSAGE_SELF) - self);
    if (Count(copy) != records / 2) Fail("the DELETE left " + std::to_string(Count(copy)));
  }
  const double purge_min = *std::min_element(purges.begin(), purges.end());
  const double sql_min = *std::min_element(sqls.begin(), sqls.end());
  const double purge_median = Median(purges), sql_median = Median(sqls);
  std::printf(
      "purge %s: boxsweep %.3f s, SQL DELETE %.3f s, ratio %.2f (min of %d runs; goal <= 3)\n",
      name, purge_min, sql_min, purge_min / sql_min, runs);
  std::printf("purge %s median: boxsweep %.3f s, SQL DELETE %.3f s, ratio %.2f\n", name,
              purge_median, sql_median, purge_median / sql_median);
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

int main(int argc, char** argv) {
  try {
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
