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
//        call_path_bench --version-calls N   (below)
// The client runs on its processor, the servers together on another one,
// chosen the same way in every run (ChoosePlacements): within the client's
// cache group and across two groups where the machine has both, each with a
// line of its own and the worse one as the goal's line (CALL_PATH_PIN=off:
// wherever the system puts them).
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
#include <cmath>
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
// raised, as the record manager's ends do. Like the client, it takes the
// length of a wait answered within the spin from the spin's last look at the
// clock, so that no look at the clock lies between the word and the reply:
// the floor the calls are measured against must not carry a cost they left.
void AwaitWord(recmgr::shm::Region& region, uint32_t RegionState::*word,
               uint32_t RegionState::*asleep, uint32_t want, const uint8_t* area,
               recmgr::shm::AdaptiveSpin& spin) {
  auto w = region.word(word);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long spent = 0;
  while (w.load(std::memory_order_acquire) != want) {
    recmgr::shm::PrefetchFrame(area);
    spent = recmgr::MicrosecondsSince(start);
    if (spent >= spin.budget_us()) break;
  }
  bool slept = false;
  while (w.load(std::memory_order_acquire) != want) {
    slept = true;
    region.word(asleep).store(1);
    uint32_t now = w.load();
    if (now == want) break;
    recmgr::shm::FutexWait(&(region.state()->*word), now, 20000);
  }
  spin.Waited(slept ? recmgr::MicrosecondsSince(start) : spent);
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

// The processors of a measurement: the client stays on its own, and the
// servers it measures against each other, the record manager and the
// ping-pongs' children, share another one, so that the ratio compares the
// call path with the bare ping-pong over the same way between two
// processors. On a machine whose processors share their caches in groups a
// round trip within a group takes about a quarter of one between two
// groups, so that the pair is chosen the same way in every run, and where
// the machine has both relations each is measured and reported.
struct Placement {
  std::string relation;  // "one cache group", "two cache groups", "unpinned"
  int client = -1;
  int servers = -1;
  // From a probe: a round trip of the bare ping-pong below this (seconds)
  // is one within a group, whatever the placement was chosen for.
  double middle = 0;
};

// The processors this process may run on, in ascending order.
std::vector<int> AllowedProcessors() {
  std::vector<int> cpus;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  return cpus;
}

// The processors that share cpu's cache of the given level
// (/sys/devices/system/cpu/cpuN/cache/index*/shared_cpu_list); empty when
// the system does not say. Level 0: the last level it names.
std::vector<int> SharingCache(int cpu, int level) {
  std::vector<int> best;
  int best_level = 0;
  for (int index = 0; index < 16; ++index) {
    const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cache/index" +
                            std::to_string(index);
    std::FILE* f = std::fopen((dir + "/level").c_str(), "r");
    if (f == nullptr) break;
    int this_level = 0;
    const bool read = std::fscanf(f, "%d", &this_level) == 1;
    std::fclose(f);
    if (!read || (level != 0 && this_level != level) || this_level < best_level) continue;
    f = std::fopen((dir + "/shared_cpu_list").c_str(), "r");
    if (f == nullptr) continue;
    std::vector<int> cpus;
    int low = 0, high = 0;
    char sep = 0;
    while (std::fscanf(f, "%d", &low) == 1) {
      high = low;
      if (std::fscanf(f, "%c", &sep) == 1 && sep == '-') {
        if (std::fscanf(f, "%d", &high) != 1) high = low;
        if (std::fscanf(f, "%c", &sep) != 1) sep = 0;
      }
      for (int c = low; c <= high; ++c) cpus.push_back(c);
      if (sep != ',') break;
    }
    std::fclose(f);
    best = cpus;
    best_level = this_level;
  }
  return best;
}

bool Contains(const std::vector<int>& set, int cpu) {
  return std::find(set.begin(), set.end(), cpu) != set.end();
}

// Pins pid (0: this process) to cpu.
void PinTo(pid_t pid, int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(pid, sizeof one, &one);
}

// Puts the client on p.client and the servers on p.servers.
void Place(const Placement& p, pid_t record_manager, std::initializer_list<pid_t> others) {
  if (p.client < 0) return;
  PinTo(record_manager, p.servers);
  for (pid_t pid : others)
    if (pid > 0) PinTo(pid, p.servers);
  PinTo(0, p.client);
}

// The placements of the run. Where the system names the caches' groups,
// the client takes the lowest processor allowed; within its group the
// servers take the lowest other processor that shares its last-level cache
// but not its core (a sibling only where there is no other), across groups
// the lowest processor that does not share it. A virtual machine often
// names one cache for all its processors whatever the host's groups are:
// then every pair of processors is timed with a short bare ping-pong, and
// where the slowest round trip is more than twice the fastest, a pair below
// the middle of the two (their geometric mean) counts as within one group.
// The client then takes the lowest processor that has such a partner, the
// servers its lowest partner within the group and its lowest one across.
// Where all pairs are alike, one placement of the two lowest processors
// ("all alike"). The probe's figures go to standard error, so that the
// choice can be checked. CALL_PATH_PIN=off pins nothing (one "unpinned"
// placement); nothing is pinned either where the run may use one
// processor only.
std::vector<Placement> ChoosePlacements(SharedPingPong& probe) {
  const char* pin = std::getenv("CALL_PATH_PIN");
  const std::vector<int> cpus = AllowedProcessors();
  if ((pin != nullptr && std::strcmp(pin, "off") == 0) || cpus.size() < 2)
    return {Placement{"unpinned"}};
  int client = cpus.front();
  const std::vector<int> group = SharingCache(client, 0), core = SharingCache(client, 2);
  std::vector<int> near, far;
  for (int cpu : cpus) {
    if (cpu == client) continue;
    (group.empty() || Contains(group, cpu) ? near : far).push_back(cpu);
  }
  std::vector<Placement> placements;
  if (!far.empty()) {
    auto other_core =
        std::find_if_not(near.begin(), near.end(), [&](int cpu) { return Contains(core, cpu); });
    if (!near.empty())
      placements.push_back(
          {"one cache group", client, other_core != near.end() ? *other_core : near.front()});
    placements.push_back({"two cache groups", client, far.front()});
    return placements;
  }
  // One cache for all the system names: time the way between each pair.
  struct Pair {
    int a, b;
    double seconds;
  };
  std::vector<Pair> pairs;
  for (size_t i = 0; i < cpus.size(); ++i) {
    PinTo(0, cpus[i]);
    for (size_t j = i + 1; j < cpus.size(); ++j) {
      PinTo(probe.pid(), cpus[j]);
      probe.Measure(200);
      double best = probe.Measure(1000);
      for (int k = 0; k < 2; ++k) best = std::min(best, probe.Measure(1000));
      pairs.push_back({cpus[i], cpus[j], best});
    }
  }
  double low = pairs.front().seconds, high = low;
  for (const Pair& p : pairs) low = std::min(low, p.seconds), high = std::max(high, p.seconds);
  const double middle = std::sqrt(low * high);
  const bool groups = high > 2 * low;
  std::string line;
  for (const Pair& p : pairs) {
    if (groups && p.seconds >= middle) continue;
    char one[48];
    std::snprintf(one, sizeof one, " %d-%d:%.2f", p.a, p.b, p.seconds * 1e6);
    line += one;
  }
  std::fprintf(stderr, "call_path_bench: round trips of %zu pairs of processors %.2f-%.2f us%s%s\n",
               pairs.size(), low * 1e6, high * 1e6, groups ? "; within one group:" : "",
               line.c_str());
  if (!groups) return {Placement{"all alike", cpus[0], cpus[1]}};
  for (const Pair& p : pairs) {  // in ascending order of a, then of b
    if (p.seconds >= middle) continue;
    client = p.a;
    placements.push_back({"one cache group", client, p.b, middle});
    break;
  }
  for (const Pair& p : pairs) {
    const bool with_client = p.a == client || p.b == client;
    if (with_client && p.seconds >= middle) {
      placements.push_back({"two cache groups", client, p.a == client ? p.b : p.a, middle});
      break;
    }
  }
  return placements;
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

// The Version call and the bare shared-memory ping-pong in one relation of
// the two processors: pieces of kPiece round trips of each, in turn.
struct Relation {
  std::string name;
  Placement place;
  Figure version, bare_shared;
  std::vector<std::pair<int, int>> pairs;  // the placements its pieces came from
  double ratio() const { return version.median() / bare_shared.median(); }
};

// A virtual machine's processors move between the host's cores while the
// benchmark runs, so that a pair found within one group may be two groups
// apart a second later: after a probe every piece counts for the relation
// that its own bare round trip shows, and the Version calls beside it for
// the same.
constexpr int kPiece = 2000;

void PrintRelation(const char* head, const Relation& r) {
  std::printf(
      "%s: BtrCall %.2f us (median %.2f); bare shared-memory ping-pong of %zu/%zu bytes "
      "%.2f us (median %.2f); ratio %.2f, of the medians %.2f (goal <= 1.3)",
      head, r.version.min() * 1e6, r.version.median() * 1e6, kRequest, kReply,
      r.bare_shared.min() * 1e6, r.bare_shared.median() * 1e6,
      r.version.min() / r.bare_shared.min(), r.ratio());
}

}  // namespace

int main(int argc, char** argv) {
  // --version-calls N: N Version calls to the record manager that
  // RECMGR_SOCKET names, then Stop, and nothing else: both ends run under
  // valgrind --tool=callgrind this way, for the instructions of a call (the
  // difference of two counts over the difference of their N).
  if (argc > 2 && std::strcmp(argv[1], "--version-calls") == 0) {
    VersionCalls(std::atoi(argv[2]));
    char data[21], key[61];
    uint8_t position[128] = {};
    uint16_t length = 0;
    BtrCall(kBtrStop, position, data, length, key, 0, sizeof data, sizeof key);
    return 0;
  }
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200000;
  if (rounds < kBatches * 10) rounds = kBatches * 10;
  const int batch = rounds / kBatches;
  recmgr::testing::ServerGuard server;
  the_server = &server;
  SharedPingPong shared;
  SocketPingPong polling(server.dir() + "/pp1", true);
  SocketPingPong sleeping(server.dir() + "/pp2", false);
  VersionCalls(1000);
  platform::ResetRecordManagerLink();
  const std::vector<Placement> placements = ChoosePlacements(shared);
  std::vector<Relation> relations;
  auto relation = [&](const std::string& name, const Placement& place) -> Relation& {
    for (Relation& r : relations)
      if (r.name == name) return r;
    relations.push_back(Relation{name, place, {}, {}, {}});
    return relations.back();
  };
  recmgr::ClientChannel channel;
  uint8_t al = 0;
  if (!channel.Open(server.socket(), recmgr::wire::kKindHello, al) || !channel.shared())
    Fail("no shared region from the server");
  Figure raw;
  for (const Placement& place : placements) {
    Place(place, server.pid(), {shared.pid(), polling.pid(), sleeping.pid()});
    if (place.client >= 0)
      std::fprintf(stderr, "call_path_bench: %s: the client on processor %d, the servers on %d\n",
                   place.relation.c_str(), place.client, place.servers);
    VersionOverLink(1000);
    shared.Measure(1000);
    for (int done = 0; done < rounds; done += kPiece) {
      const double version = VersionCalls(kPiece), bare = shared.Measure(kPiece);
      std::string name = place.relation;
      if (place.middle > 0) name = bare < place.middle ? "one cache group" : "two cache groups";
      Relation& r = relation(name, place);
      r.version.runs.push_back(version);
      r.bare_shared.runs.push_back(bare);
      const std::pair<int, int> pair(place.client, place.servers);
      if (std::find(r.pairs.begin(), r.pairs.end(), pair) == r.pairs.end()) r.pairs.push_back(pair);
    }
    ChannelCalls(channel, 1000);
    for (int i = 0; i < kBatches; ++i) raw.runs.push_back(ChannelCalls(channel, batch));
  }
  // The socket figures and the walk in the last placement.
  polling.Measure(1000);
  sleeping.Measure(1000);
  Figure version_socket, bare_polling, bare_sleeping;
  for (int i = 0; i < kBatches; ++i) {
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
  // The goal's line: the relation whose ratio of the medians is the worse
  // (of those seen in a tenth of the pieces at least), never the flattering
  // one alone; then each relation's own.
  size_t pieces = 0;
  for (const Relation& r : relations) pieces += r.version.runs.size();
  const Relation* worst = nullptr;
  for (const Relation& r : relations)
    if (r.version.runs.size() * 10 >= pieces && (worst == nullptr || r.ratio() > worst->ratio()))
      worst = &r;
  if (worst == nullptr) worst = &relations.front();
  PrintRelation("version", *worst);
  std::printf(" [%s]\n", worst->name.c_str());
  for (const Relation& r : relations) {
    const std::string head = "version, " + r.name;
    PrintRelation(head.c_str(), r);
    std::printf(" [%zu of %zu pieces of %d calls", r.version.runs.size(), pieces, kPiece);
    for (size_t k = 0; k < r.pairs.size(); ++k)
      if (r.pairs[k].first >= 0)
        std::printf("%s %d and %d", k == 0 ? ", processors" : ",", r.pairs[k].first,
                    r.pairs[k].second);
    std::printf("]\n");
  }
  const Relation& last = *worst;
  std::printf(
      "version: BtrCall %.2f us; socket ping-pong %.2f us (median %.2f), polling %ld us first "
      "%.2f us (median %.2f); ratio %.2f\n",
      last.version.min() * 1e6, bare_sleeping.min() * 1e6, bare_sleeping.median() * 1e6,
      recmgr::PollMicroseconds(), bare_polling.min() * 1e6, bare_polling.median() * 1e6,
      last.version.min() / bare_sleeping.min());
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
