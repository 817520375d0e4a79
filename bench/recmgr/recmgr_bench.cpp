// Benchmarks of the record manager, each against a baseline measured in the
// same run:
//   1. the data-base purge of boxsweep over N records, half of them stale,
//      against one SQL DELETE of the same rows on a copy of the same file
//      (goal: within 4 times);
//   2. the round trip of a Version call through the Btrieve interface against
//      a bare Unix-socket ping-pong of the same sizes (goal: within 1.3 times).
//
// Usage: recmgr_bench [records [round-trips]]   (1000000 and 200000)
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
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

// The bare ping-pong: a child process answers reply bytes to every request
// bytes over a Unix-domain socket. Both ends wait as the record manager's
// ends do (polling a short while first) when polling is TRUE, otherwise they
// only sleep in recv.
class PingPong {
 public:
  PingPong(const std::string& path, size_t request, size_t reply, bool polling)
      : request_(request), reply_(reply), polling_(polling) {
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address;
    recmgr::FillAddress(path, address);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0)
      Fail("ping-pong socket " + path);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = accept(listener, nullptr, nullptr);
      std::vector<uint8_t> in(request), out(reply);
      while (Receive(fd, in.data(), request) && recmgr::SendAll(fd, out.data(), out.size())) {
      }
      _exit(0);
    }
    close(listener);
    fd_ = recmgr::ConnectTo(path);
  }
  ~PingPong() {
    close(fd_);
    waitpid(pid_, nullptr, 0);
  }
  // Seconds per round trip over rounds.
  double Measure(int rounds) {
    std::vector<uint8_t> out(request_), in(reply_);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      if (!recmgr::SendAll(fd_, out.data(), out.size()) || !Receive(fd_, in.data(), reply_))
        Fail("ping-pong ended");
    }
    return Seconds(start) / rounds;
  }

 private:
  bool Receive(int fd, uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r =
          polling_ ? recmgr::PollingReceive(fd, p + got, n - got) : recv(fd, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  size_t request_, reply_;
  bool polling_;
  pid_t pid_ = -1;
  int fd_ = -1;
};

double VersionCalls(int rounds) {
  char data[21], key[61];
  uint8_t position[128] = {};
  Clock::time_point start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    uint16_t length = sizeof data;
    if (BtrCall(kBtrVersion, position, data, length, key, 0, sizeof data, sizeof key) != 0)
      Fail("Version failed");
  }
  return Seconds(start) / rounds;
}

// The best of five batches of each, taken in turn, so that a burst of other
// work on the machine does not decide the figure.
void VersionBenchmark(int rounds) {
  ServerGuard server;
  // The frames of a Version call: the request carries no buffer bytes, the
  // answer the 5 bytes of the version.
  const size_t request = 28 + 128, reply = 20 + 128 + 5;
  PingPong polling(server.dir() + "/pp1", request, reply, true);
  PingPong sleeping(server.dir() + "/pp2", request, reply, false);
  VersionCalls(1000);
  polling.Measure(1000);
  sleeping.Measure(1000);
  double version = 1, bare = 1, bare_sleeping = 1;
  for (int batch = 0; batch < 5; ++batch) {
    version = std::min(version, VersionCalls(rounds / 5));
    bare = std::min(bare, polling.Measure(rounds / 5));
    bare_sleeping = std::min(bare_sleeping, sleeping.Measure(rounds / 5));
  }
  std::printf(
      "version: BtrCall %.2f us; bare ping-pong of %zu/%zu bytes %.2f us; ratio %.2f "
      "(goal <= 1.3)\n",
      version * 1e6, request, reply, bare * 1e6, version / bare);
  std::printf("version: (both ends polling %ld us first; a ping-pong that only sleeps: %.2f us)\n",
              recmgr::PollMicroseconds(), bare_sleeping * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t records = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 200000;
  VersionBenchmark(rounds);
  PurgeBenchmark(records);
  return 0;
}
