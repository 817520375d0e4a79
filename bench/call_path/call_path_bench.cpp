// The round trip of a Version call through the Btrieve interface, against
// two bare ping-pongs between two processes of the same frame sizes measured
// in the same run:
//   - over shared memory (a memfd region, the same spin-then-futex waits as
//     the record manager's ends): the goal is within 1.3 times;
//   - over a Unix-domain socket (blocking receives, and polling first as the
//     socket path does), the path calls took before the shared region.
// The Version call is also measured over the socket path (RECMGR_CALL_PATH).
// Then a walk along a file of 20,000 records (Get First, Get Next to the end)
// through a channel, with the server's read-ahead and without
// (RECMGR_READ_AHEAD=off): the time per Get Next.
// Each figure is the minimum and the median of several batches, taken in
// turn, so that a burst of other work on the machine does not decide it.
//
// Usage: call_path_bench [round-trips]   (200000)
// The client runs on its processor, the servers together on the record
// manager's (PinServers; CALL_PATH_PIN=off: wherever the system puts them).
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "btrieve/btr_calls.h"
#include "call_path/client_channel.h"
#include "call_path/codes.h"
#include "call_path/local_socket.h"
#include "call_path/protocol.h"
#include "call_path/recmgr_test_support.h"
#include "call_path/shared_region.h"
#include "platform/record_manager_link.h"

namespace {

using Clock = std::chrono::steady_clock;
using recmgr::shm::RegionState;

// The frames of a Version call: the request carries no buffer bytes, the
// answer the 5 bytes of the version.
constexpr size_t kRequest = 28 + 128, kReply = 20 + 128 + 5;
constexpr int kBatches = 7;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The server of the run; a failure stops it too, for exit() unwinds nothing.
recmgr::testing::ServerGuard* the_server = nullptr;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "call_path_bench: %s\n", why.c_str());
  if (the_server != nullptr) the_server->Kill();
  std::exit(1);
}

// Waits until word holds want: spins up to the budget, asking for the lines
// of the frame in area meanwhile, then sleeps on the futex with asleep
// raised, as the record manager's ends do.
void AwaitWord(recmgr::shm::Region& region, uint32_t RegionState::*word,
               uint32_t RegionState::*asleep, uint32_t want, const uint8_t* area,
               recmgr::shm::AdaptiveSpin& spin) {
  auto w = region.word(word);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (w.load(std::memory_order_acquire) != want &&
         recmgr::MicrosecondsSince(start) < spin.budget_us()) {
    recmgr::shm::PrefetchFrame(area);
  }
  while (w.load(std::memory_order_acquire) != want) {
    region.word(asleep).store(1);
    uint32_t now = w.load();
    if (now == want) break;
    recmgr::shm::FutexWait(&(region.state()->*word), now, 20000);
  }
  spin.Waited(recmgr::MicrosecondsSince(start));
}

// Sets word to value and wakes the other end if it sleeps on it.
void SetWord(recmgr::shm::Region& region, uint32_t RegionState::*word,
             uint32_t RegionState::*asleep, uint32_t value) {
  region.word(word).store(value);
  if (region.word(asleep).exchange(0) == 1) recmgr::shm::FutexWake(&(region.state()->*word));
}

// The bare shared-memory ping-pong: a child process copies each request out
// of the region and puts reply bytes into it.
class SharedPingPong {
 public:
  SharedPingPong() {
    int fd = -1, mark_fd = -1;
    if (!region_.Create(fd, mark_fd)) Fail("no memfd region on this system");
    if (mark_fd >= 0) close(mark_fd);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
      recmgr::shm::AdaptiveSpin spin;
      std::vector<uint8_t> in(kRequest), out(kReply, 0x5A);
      for (uint32_t seq = 1;; ++seq) {
        AwaitWord(region_, &RegionState::request_seq, &RegionState::server_asleep, seq,
                  region_.request_area(), spin);
        std::memcpy(in.data(), region_.request_area(), kRequest);
        if (in[0] == 0xFF) _exit(0);
        std::memcpy(region_.answer_area(), out.data(), kReply);
        SetWord(region_, &RegionState::answer_seq, &RegionState::client_asleep, seq);
      }
    }
    close(fd);
  }
  ~SharedPingPong() {
    std::memset(region_.request_area(), 0xFF, kRequest);
    SetWord(region_, &RegionState::request_seq, &RegionState::server_asleep, ++seq_);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  double Measure(int rounds) {
    std::vector<uint8_t> out(kRequest, 1), in(kReply);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      std::memcpy(region_.request_area(), out.data(), kRequest);
      SetWord(region_, &RegionState::request_seq, &RegionState::server_asleep, ++seq_);
      AwaitWord(region_, &RegionState::answer_seq, &RegionState::client_asleep, seq_,
                region_.answer_area(), spin_);
      std::memcpy(in.data(), region_.answer_area(), kReply);
    }
    return Seconds(start) / rounds;
  }

 private:
  recmgr::shm::Region region_;
  recmgr::shm::AdaptiveSpin spin_;
  uint32_t seq_ = 0;
  pid_t pid_ = -1;
};

// The processor a process last ran on (field 39 of /proc/PID/stat), or -1.
int LastProcessor(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return -1;
  char text[1024];
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  // The fields after the command's name, which ends at the last ')'.
  const char* p = std::strrchr(text, ')');
  int field = 2, cpu = -1;
  while (p != nullptr && *p != '\0' && field < 39) {
    p = std::strchr(p + 1, ' ');
    if (p != nullptr) ++field;
  }
  if (p != nullptr && field == 39) cpu = std::atoi(p + 1);
  return cpu;
}

// The processors of the run: the client stays on its own, and the servers
// it measures against each other, the record manager and the ping-pongs'
// children, share the record manager's (another one where the system put
// the record manager beside the client), so that the ratio compares the
// call path with the bare ping-pong over the same way between two
// processors and not where the system happened to put each server: on a
// machine whose processors share their caches in groups, a round trip
// within a group takes a quarter of one between two groups, and a ratio of
// two servers in different places measures that instead.
// CALL_PATH_PIN=off pins nothing; nothing is pinned either where the run
// may use one processor only.
void PinServers(pid_t record_manager, std::initializer_list<pid_t> others) {
  const char* pin = std::getenv("CALL_PATH_PIN");
  if (pin != nullptr && std::strcmp(pin, "off") == 0) return;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  const int client = sched_getcpu();
  if (client < 0) return;
  int servers = LastProcessor(record_manager);
  for (int step = 1;
       step <= CPU_SETSIZE && (servers < 0 || servers == client || !CPU_ISSET(servers, &allowed));
       ++step)
    servers = (client + step) % CPU_SETSIZE;
  if (servers == client || !CPU_ISSET(servers, &allowed)) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(servers, &one);
  sched_setaffinity(record_manager, sizeof one, &one);
  for (pid_t pid : others)
    if (pid > 0) sched_setaffinity(pid, sizeof one, &one);
  CPU_ZERO(&one);
  CPU_SET(client, &one);
  sched_setaffinity(0, sizeof one, &one);
  std::fprintf(stderr, "call_path_bench: the client on processor %d, the servers on %d\n", client,
               servers);
}

// The bare socket ping-pong: a child process answers reply bytes to every
// request over a Unix-domain socket; both ends poll first when polling is
// TRUE (as the socket path does), otherwise they only sleep in recv.
class SocketPingPong {
 public:
  SocketPingPong(const std::string& path, bool polling) : polling_(polling) {
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address;
    recmgr::FillAddress(path, address);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0)
      Fail("ping-pong socket " + path);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = accept(listener, nullptr, nullptr);
      std::vector<uint8_t> in(kRequest), out(kReply);
      while (Receive(fd, in.data(), kRequest) && recmgr::SendAll(fd, out.data(), out.size())) {
      }
      _exit(0);
    }
    close(listener);
    fd_ = recmgr::ConnectTo(path);
  }
  pid_t pid() const { return pid_; }
  ~SocketPingPong() {
    close(fd_);
    waitpid(pid_, nullptr, 0);
  }
  double Measure(int rounds) {
    std::vector<uint8_t> out(kRequest), in(kReply);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      if (!recmgr::SendAll(fd_, out.data(), out.size()) || !Receive(fd_, in.data(), kReply))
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

struct Figure {
  std::vector<double> runs;
  double min() const { return *std::min_element(runs.begin(), runs.end()); }
  double median() const {
    std::vector<double> sorted = runs;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
};

// The encoded Version frame sent through a channel of its own: the call path
// without the link and the Btrieve interface around it.
double ChannelCalls(recmgr::ClientChannel& channel, int rounds) {
  recmgr::wire::Request r;
  r.op = recmgr::kOpVersion;
  r.data_capacity = 21;
  r.key_capacity = 61;
  std::vector<uint8_t> request, answer;
  recmgr::wire::EncodeRequest(r, request);
  Clock::time_point start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (channel.Call(request, answer) != recmgr::ClientChannel::Outcome::kAnswered)
      Fail("the channel broke");
  }
  return Seconds(start) / rounds;
}

// One call of op through channel on position; the answer's status.
uint16_t WalkCall(recmgr::ClientChannel& channel, uint16_t op, uint8_t* position,
                  std::span<const uint8_t> data = {}, std::string_view name = {}) {
  recmgr::wire::Request r;
  r.op = op;
  r.data_length = static_cast<uint16_t>(data.empty() ? 64 : data.size());
  r.data_capacity = 64;
  r.key_capacity = 61;
  r.position = position;
  r.data = data;
  r.name = name;
  static std::vector<uint8_t> request, answer;
  recmgr::wire::EncodeRequest(r, request);
  recmgr::wire::Answer a;
  if (channel.Call(request, answer) != recmgr::ClientChannel::Outcome::kAnswered ||
      !recmgr::wire::DecodeAnswer(answer, a))
    Fail("the channel broke");
  std::memcpy(position, a.position, recmgr::wire::kPositionSize);
  return a.status;
}

constexpr int kWalkRecords = 20000;

// A file of kWalkRecords records of 10 bytes with one 6-byte key, at path.
void MakeWalkFile(const std::string& socket, const std::string& path) {
  recmgr::ClientChannel channel;
  uint8_t al = 0, position[128] = {};
  if (!channel.Open(socket, recmgr::wire::kKindHello, al)) Fail("no server for the walk");
  // The Create layout: record length 10, one key of bytes 1-6 (a string).
  uint8_t spec[32] = {10, 0, 0, 0, 1};
  spec[16] = 1;
  spec[18] = 6;
  if (WalkCall(channel, recmgr::kOpCreate, position, spec, path) != 0 ||
      WalkCall(channel, recmgr::kOpOpen, position, {}, path) != 0)
    Fail("cannot make the walk's file");
  for (int i = 0; i < kWalkRecords; ++i) {
    char record[11];
    std::snprintf(record, sizeof record, "%06d....", i);
    if (WalkCall(channel, recmgr::kOpInsert, position,
                 {reinterpret_cast<const uint8_t*>(record), 10}) != 0)
      Fail("cannot fill the walk's file");
  }
}

// One walk of the file through a new channel: the seconds per Get Next.
double Walk(const std::string& socket, const std::string& path) {
  recmgr::ClientChannel channel;
  uint8_t al = 0, position[128] = {};
  if (!channel.Open(socket, recmgr::wire::kKindHello, al) || !channel.shared())
    Fail("no shared region for the walk");
  if (WalkCall(channel, recmgr::kOpOpen, position, {}, path) != 0) Fail("cannot open the walk");
  int steps = 0;
  Clock::time_point start = Clock::now();
  uint16_t status = WalkCall(channel, recmgr::kOpGetFirst, position);
  for (; status == 0; ++steps) status = WalkCall(channel, recmgr::kOpGetNext, position);
  double seconds = Seconds(start);
  if (status != recmgr::kStatusEndOfFile || steps != kWalkRecords) Fail("the walk was cut short");
  return seconds / steps;
}

// The Version call over whichever path the link takes now: a new connection.
double VersionOverLink(int rounds) {
  platform::ResetRecordManagerLink();
  VersionCalls(1000);
  return VersionCalls(rounds);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200000;
  if (rounds < kBatches * 10) rounds = kBatches * 10;
  const int batch = rounds / kBatches;
  recmgr::testing::ServerGuard server;
  the_server = &server;
  SharedPingPong shared;
  SocketPingPong polling(server.dir() + "/pp1", true);
  SocketPingPong sleeping(server.dir() + "/pp2", false);
  // The record manager's place after a few calls of its own.
  VersionCalls(1000);
  platform::ResetRecordManagerLink();
  PinServers(server.pid(), {shared.pid(), polling.pid(), sleeping.pid()});
  shared.Measure(1000);
  polling.Measure(1000);
  sleeping.Measure(1000);
  recmgr::ClientChannel channel;
  uint8_t al = 0;
  if (!channel.Open(server.socket(), recmgr::wire::kKindHello, al) || !channel.shared())
    Fail("no shared region from the server");
  ChannelCalls(channel, 1000);
  Figure version, version_socket, bare_shared, bare_polling, bare_sleeping, raw;
  for (int i = 0; i < kBatches; ++i) {
    version.runs.push_back(VersionOverLink(batch));
    bare_shared.runs.push_back(shared.Measure(batch));
    raw.runs.push_back(ChannelCalls(channel, batch));
    {
      recmgr::testing::ScopedEnv socket_path("RECMGR_CALL_PATH", "socket");
      version_socket.runs.push_back(VersionOverLink(batch));
    }
    bare_polling.runs.push_back(polling.Measure(batch));
    bare_sleeping.runs.push_back(sleeping.Measure(batch));
  }
  platform::ResetRecordManagerLink();
  const std::string walk_file = server.dir() + "/walk.dat";
  MakeWalkFile(server.socket(), walk_file);
  Figure ahead, each;
  for (int i = 0; i < kBatches; ++i) {
    ahead.runs.push_back(Walk(server.socket(), walk_file));
    recmgr::testing::ScopedEnv off("RECMGR_READ_AHEAD", "off");
    each.runs.push_back(Walk(server.socket(), walk_file));
  }
  std::printf(
      "version: BtrCall %.2f us (median %.2f); bare shared-memory ping-pong of %zu/%zu bytes "
      "%.2f us (median %.2f); ratio %.2f, of the medians %.2f (goal <= 1.3)\n",
      version.min() * 1e6, version.median() * 1e6, kRequest, kReply, bare_shared.min() * 1e6,
      bare_shared.median() * 1e6, version.min() / bare_shared.min(),
      version.median() / bare_shared.median());
  std::printf(
      "version: BtrCall %.2f us; socket ping-pong %.2f us (median %.2f), polling %ld us first "
      "%.2f us (median %.2f); ratio %.2f\n",
      version.min() * 1e6, bare_sleeping.min() * 1e6, bare_sleeping.median() * 1e6,
      recmgr::PollMicroseconds(), bare_polling.min() * 1e6, bare_polling.median() * 1e6,
      version.min() / bare_sleeping.min());
  std::printf("version: the frame alone through a channel %.2f us (median %.2f)\n", raw.min() * 1e6,
              raw.median() * 1e6);
  std::printf("version: over the socket path BtrCall %.2f us (median %.2f)\n",
              version_socket.min() * 1e6, version_socket.median() * 1e6);
  std::printf(
      "walk: Get Next through a channel with read-ahead %.2f us (median %.2f), without %.2f us "
      "(median %.2f)\n",
      ahead.min() * 1e6, ahead.median() * 1e6, each.min() * 1e6, each.median() * 1e6);
  return 0;
}
