// The record manager's benchmark, against a baseline measured in the same
// run: the data-base purge of boxsweep over N records, half of them stale,
// against one SQL DELETE of the same rows on a copy of the same file (goal:
// within 4 times). The Version round trip is bench/call_path's.
//
// Usage: recmgr_bench [records]   (1000000)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "btrieve/btr_calls.h"
#include "call_path/recmgr_test_support.h"
#include "record_manager/data_file.h"
#include "record_manager/sql_baseline.h"

namespace {

using Clock = std::chrono::steady_clock;
using recmgr::testing::ServerGuard;
using recmgr::testing::TempDir;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "recmgr_bench: %s\n", why.c_str());
  std::exit(1);
}

// A mail data base record of 148 bytes: MsgId at 32, AgeDate at 49.
std::string MailRecord(uint32_t n, bool stale) {
  std::string r(148, '\0');
  char id[7];
  std::snprintf(id, sizeof id, "%06u", n % 1000000);
  std::memcpy(&r[32], id, 6);
  uint16_t date[3] = {static_cast<uint16_t>(stale ? 2020 : 2024), 6, 19};
  for (int i = 0; i < 3; ++i) {
    r[49 + 2 * i] = static_cast<char>(date[i] & 0xFF);
    r[50 + 2 * i] = static_cast<char>(date[i] >> 8);
  }
  return r;
}

// Records n = 1..records, the odd ones stale: row id n is record n.
void Generate(const std::string& path, uint32_t records) {
  recmgr::FileSpec spec;
  spec.record_length = 148;
  spec.keys.push_back({false, false, {{33, 6, recmgr::KeyType::kString}}});
  std::string why;
  if (recmgr::DataFile::Create(path, spec, false, why) != 0) Fail(why);
  std::unique_ptr<recmgr::DataFile> file;
  if (recmgr::DataFile::Open(path, file, why) != 0 || file->Begin() != 0) Fail(why);
  for (uint32_t n = 1; n <= records; ++n) {
    std::string r = MailRecord(n, n % 2 == 1);
    recmgr::Found at;
    if (file->Insert({reinterpret_cast<const uint8_t*>(r.data()), r.size()}, 0, at) != 0)
      Fail("insert: " + file->last_error());
  }
  if (file->Commit() != 0) Fail("commit: " + file->last_error());
}

uint32_t Count(const std::string& path) {
  std::unique_ptr<recmgr::DataFile> file;
  std::string why;
  uint32_t n = 0;
  if (recmgr::DataFile::Open(path, file, why) != 0 || file->Count(n) != 0) Fail(why);
  return n;
}

// boxsweep in dir, standard output to /dev/null; its run time in seconds.
double RunBoxsweep(const std::string& dir) {
  std::string program = recmgr::testing::BinDir() + "/boxsweep";
  Clock::time_point start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    setenv("BOXSWEEP_TODAY", "2024-06-20", 1);
    setenv("BTRCOMMAND", "", 1);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(program.c_str(), "boxsweep", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = Seconds(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("boxsweep failed");
  return seconds;
}

void PurgeBenchmark(uint32_t records) {
  TempDir dir;
  const std::string file = dir.File("E-MAIL.DAT"), copy = dir.File("copy.dat");
  std::printf("purge: generating %u records...\n", records);
  std::fflush(stdout);
  Generate(file, records);
  std::filesystem::copy_file(file, copy);

  double purge = 0;
  {
    ServerGuard server;
    purge = RunBoxsweep(dir.path());
  }
  if (Count(file) != records / 2) Fail("the purge left " + std::to_string(Count(file)));

  Clock::time_point start = Clock::now();
  std::string why;
  if (!recmgr::RunSql(copy, "DELETE FROM records WHERE id % 2 = 1;", why)) Fail(why);
  double sql = Seconds(start);
  if (Count(copy) != records / 2) Fail("the DELETE left " + std::to_string(Count(copy)));

  std::printf("purge: boxsweep %.3f s, SQL DELETE %.3f s, ratio %.2f (goal <= 4)\n", purge, sql,
              purge / sql);
  std::printf("purge: %.2f us per record, %.2f us per deleted row in SQL\n", purge * 1e6 / records,
              sql * 1e6 / (records / 2));
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t records = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  PurgeBenchmark(records);
  return 0;
}
