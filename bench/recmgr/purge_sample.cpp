/*
 * Builds the data a timed purge works on, runs the boxsweep program over it as a child process and
 * measures the wall time. Generate and MakeEmptyStore prepare one directory, RunBoxsweep then
 * works in it, and Count tells how many records are left. The record layout, the key description
 * and the fixed date of the run have to agree, or the purge would delete other rows than the odd
 * ones.
 */
#include "bench/recmgr/purge_sample.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>

#include "call_path/recmgr_test_support.h"
#include "purge/exit_codes.h"
#include "record_manager/engine/data_file.h"

namespace bench {

void Fail(const std::string& why) { throw Failure(why); }

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Sorts its own copy, so the caller's order stays. An even count averages the middle two: 1, 2, 4,
// 9 give 3; no timings give zeros.
Spread SpreadOf(std::vector<double> seconds) {
  if (seconds.empty()) return {};
  std::sort(seconds.begin(), seconds.end());
  const size_t n = seconds.size();
  const double median = n % 2 == 1 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
  return {seconds.front(), median};
}

namespace {

// A mail data base record of 148 bytes: MsgId at 32, AgeDate at 49.
std::string MailRecord(uint32_t key, bool stale) {
  std::string r(148, '\0');
  char id[7];
  std::snprintf(id, sizeof id, "%06u", key % 1000000);
  std::memcpy(&r[32], id, 6);
  uint16_t date[3] = {static_cast<uint16_t>(stale ? 2020 : 2024), 6, 19};
  // Year, month and day go in low byte first: 2020 is 0x07E4, stored as E4 07 at 49 and 50.
  for (int i = 0; i < 3; ++i) {
    r[49 + 2 * i] = static_cast<char>(date[i] & 0xFF);
    r[50 + 2 * i] = static_cast<char>(date[i] >> 8);
  }
  return r;
}

}  // namespace

void Generate(const std::string& path, uint32_t records, Order order) {
  std::vector<uint32_t> keys(records);
  std::iota(keys.begin(), keys.end(), 1u);
  if (order == Order::kShuffled) std::shuffle(keys.begin(), keys.end(), std::mt19937(20240620));
  recmgr::FileSpec spec;
  spec.record_length = 148;
  // Key positions count from 1, so 33 is the MsgId that MailRecord writes at offset 32.
  spec.keys.push_back({false, false, {{33, 6, recmgr::KeyType::kString}}});
  std::string why;
  if (recmgr::DataFile::Create(path, spec, false, why) != 0) Fail(why);
  std::unique_ptr<recmgr::DataFile> file;
  if (recmgr::DataFile::Open(path, file, why) != 0 || file->Begin() != 0) Fail(why);
  // Staleness follows the insertion number, not the key, so shuffling leaves it on the odd
  // records: of 5, 1, 3 and 5 are stale.
  for (uint32_t n = 1; n <= records; ++n) {
    std::string r = MailRecord(keys[n - 1], n % 2 == 1);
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

void MakeEmptyStore(const std::string& dir) {
  recmgr::testing::WriteFile(dir + "/store.desc", "structure\n  TO FILELIST\nend\n");
  if (recmgr::testing::RunProgram(recmgr::testing::BinDir() + "/ndx",
                                  {"create", "e-mail.msg", "store.desc"}, dir)
          .exit_code != 0)
    Fail("ndx create failed");
}

double RunBoxsweep(const std::string& dir) {
  std::string program = recmgr::testing::BinDir() + "/boxsweep";
  Clock::time_point start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    // Pinned so that records dated 2024-06-19 stay one day old whenever the benchmark runs.
    setenv("BOXSWEEP_TODAY", "2024-06-20", 1);
    setenv("BTRCOMMAND", "", 1);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(program.c_str(), "boxsweep", static_cast<char*>(nullptr));
    // _exit keeps the child from flushing stdio buffers copied from the parent; 127 then fails the
    // check below.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = Seconds(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != static_cast<int>(ExitCode::kDone))
    Fail("boxsweep failed (status " + std::to_string(status) + ")");
  return seconds;
}

}  // namespace bench
