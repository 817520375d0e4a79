#include "record_manager/server/server.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <thread>

#include "call_path/client_channel.h"
#include "call_path/codes.h"
#include "call_path/local_socket.h"
#include "call_path/protocol.h"
#include "call_path/recmgr_test_support.h"
#include "call_path/shared_region.h"
#include "record_manager/engine/data_file.h"
#include "record_manager/engine/engine_test_support.h"

namespace recmgr {
namespace {

using testing::ServerGuard;

// A client that speaks the wire protocol directly.
class WireClient {
 public:
  explicit WireClient(const std::string& socket) : fd_(ConnectTo(socket)) {}
  ~WireClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends r; TRUE with the answer when one came.
  bool Ask(const wire::Request& r, wire::Answer& answer) {
    std::vector<uint8_t> frame;
    wire::EncodeRequest(r, frame);
    return SendAll(fd_, frame.data(), frame.size()) && ReceiveFrame(fd_, reply_) &&
           wire::DecodeAnswer(reply_, answer);
  }
  // A call of op on the file of position (updated), with data and key sent.
  uint16_t Call(uint16_t op, uint8_t* position, const std::string& data = "",
                const std::string& key = "", const std::string& name = "", int16_t key_number = 0) {
    wire::Request r;
    r.op = op;
    r.key_number = key_number;
    r.data_length = static_cast<uint16_t>(data.empty() ? 64 : data.size());
    r.data_capacity = 64;
    r.key_capacity = 61;
    r.position = position;
    r.data = {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
    r.key = {reinterpret_cast<const uint8_t*>(key.data()), key.size()};
    r.name = name;
    wire::Answer a;
    if (!Ask(r, a)) return 0xFFFF;
    std::memcpy(position, a.position, wire::kPositionSize);
    return a.status;
  }

 private:
  int fd_;
  std::vector<uint8_t> reply_;
};

FileSpec SixByteKey() {
  FileSpec spec;
  spec.record_length = 10;
  spec.keys.push_back({false, false, {{1, 6, KeyType::kString}}});
  return spec;
}

// An empty data file of SixByteKey records in dir.
std::string MakeFile(const testing::TempDir& dir) {
  std::string why;
  const std::string file = dir.File("f.dat");
  EXPECT_EQ(DataFile::Create(file, SixByteKey(), false, why), 0) << why;
  return file;
}

TEST(ProtocolTest, FramesDecodeAsEncodedAndMalformedOnesAreRefused) {
  uint8_t position[wire::kPositionSize];
  for (size_t i = 0; i < sizeof position; ++i) position[i] = static_cast<uint8_t>(i);
  const uint8_t data[] = {1, 2, 3};
  const uint8_t key[] = {'k', 0};
  wire::Request r;
  r.op = 105;
  r.key_number = -1;
  r.data_length = 3;
  r.data_capacity = 148;
  r.key_capacity = 61;
  r.process_id = 7;
  r.position = position;
  r.data = data;
  r.key = key;
  r.name = "/tmp/x";
  r.cwd = "/tmp";
  std::vector<uint8_t> frame;
  wire::EncodeRequest(r, frame);
  wire::Request back;
  ASSERT_TRUE(wire::DecodeRequest(frame, back));
  EXPECT_EQ(back.op, 105);
  EXPECT_EQ(back.key_number, -1);
  EXPECT_EQ(back.data_capacity, 148);
  EXPECT_EQ(back.process_id, 7);
  EXPECT_EQ(std::memcmp(back.position, position, sizeof position), 0);
  EXPECT_EQ(std::vector<uint8_t>(back.data.begin(), back.data.end()),
            std::vector<uint8_t>(data, data + 3));
  EXPECT_EQ(back.name, "/tmp/x");
  EXPECT_EQ(back.cwd, "/tmp");

  struct Case {
    const char* what;
    size_t at;  // byte changed (little-endian low byte), or the cut
    int value;  // -1: cut the frame at `at`
  };
  const Case cases[] = {
      {"length word too large", 0, 0xFF},
      {"cut inside the position block", 100, -1},
      {"cut inside the data", wire::kRequestHead + wire::kPositionSize + 1, -1},
      {"more data bytes than the data buffer holds", 14, 2},  // capacity 2 < 3 sent
      {"more key bytes than the key buffer holds", 16, 1},
      {"a count beyond the frame", 20, 9},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = frame;
    if (c.value < 0) {
      bad.resize(c.at);
      PutU32(bad.data(), static_cast<uint32_t>(bad.size() - 4));
    } else {
      bad[c.at] = static_cast<uint8_t>(c.value);
      if (c.at == 14 || c.at == 16) bad[c.at + 1] = 0;
    }
    EXPECT_FALSE(wire::DecodeRequest(bad, back)) << c.what;
  }

  wire::Answer a;
  a.status = 22;
  a.data_length = 148;
  a.data = data;
  a.key = key;
  a.position = position;
  wire::EncodeAnswer(a, frame);
  wire::Answer a2;
  ASSERT_TRUE(wire::DecodeAnswer(frame, a2));
  EXPECT_EQ(a2.status, 22);
  EXPECT_EQ(a2.data_length, 148);
  EXPECT_EQ(a2.data.size(), 3u);
  EXPECT_EQ(a2.key.size(), 2u);
  frame.pop_back();
  EXPECT_FALSE(wire::DecodeAnswer(frame, a2));
}

TEST(ServerTest, FramesInPiecesAndFramesTogetherAreAnsweredInOrder) {
  ServerGuard server;
  ASSERT_TRUE(testing::Answers(server.socket()));
  WireClient client(server.socket());
  ASSERT_TRUE(client.connected());
  std::vector<uint8_t> hello, version, both;
  wire::Request h;
  h.kind = wire::kKindHello;
  wire::EncodeRequest(h, hello);
  wire::Request v;
  v.op = kOpVersion;
  v.data_capacity = 5;
  wire::EncodeRequest(v, version);
  both = version;
  both.insert(both.end(), hello.begin(), hello.end());
  // One byte at a time, then two frames in one write.
  for (uint8_t b : version) ASSERT_TRUE(SendAll(client.fd(), &b, 1));
  std::vector<uint8_t> frame;
  wire::Answer a;
  ASSERT_TRUE(ReceiveFrame(client.fd(), frame) && wire::DecodeAnswer(frame, a));
  EXPECT_EQ(a.kind, wire::kKindCall);
  EXPECT_EQ(a.data.size(), 5u);
  ASSERT_TRUE(SendAll(client.fd(), both.data(), both.size()));
  size_t got = 0;
  std::vector<uint8_t> stream(4096);
  // Both answers, the Version one first.
  while (got < 2 * (wire::kAnswerHead + wire::kPositionSize) + 5) {
    ssize_t n = recv(client.fd(), stream.data() + got, stream.size() - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(stream[4], wire::kKindCall);
  EXPECT_EQ(stream[4 + wire::kAnswerHead + wire::kPositionSize + 5], wire::kKindHello);
}

TEST(ServerTest, AMalformedFrameEndsOnlyItsConnection) {
  ServerGuard server;
  const std::vector<std::vector<uint8_t>> bad = {
      {0xFF, 0xFF, 0xFF, 0x7F},          // announces more than any frame holds
      {4, 0, 0, 0, 'B', 0, 0x76, 0x61},  // too short for a request
  };
  for (const std::vector<uint8_t>& frame : bad) {
    WireClient client(server.socket());
    ASSERT_TRUE(SendAll(client.fd(), frame.data(), frame.size()));
    std::vector<uint8_t> answer;
    EXPECT_FALSE(ReceiveFrame(client.fd(), answer));
  }
  // A wrong interface identifier is not a record manager call either.
  WireClient client(server.socket());
  wire::Request r;
  r.interface_id = 0x1234;
  wire::Answer a;
  EXPECT_FALSE(client.Ask(r, a));
  EXPECT_TRUE(testing::Answers(server.socket()));
}

// Version as a client sends it.
std::vector<uint8_t> VersionRequest() {
  wire::Request r;
  r.op = kOpVersion;
  r.data_capacity = 5;
  std::vector<uint8_t> frame;
  wire::EncodeRequest(r, frame);
  return frame;
}

bool AnsweredVersion(const std::vector<uint8_t>& frame) {
  wire::Answer a;
  return wire::DecodeAnswer(frame, a) && a.kind == wire::kKindCall && a.status == 0 &&
         a.data.size() == 5;
}

TEST(SharedRegionTest, CallsTravelThroughTheRegionUnlessTheSocketIsAskedFor) {
  ServerGuard server;
  ClientChannel shared;
  uint8_t al = 0;
  ASSERT_TRUE(shared.Open(server.socket(), wire::kKindHello, al));
  EXPECT_TRUE(shared.shared());
  std::vector<uint8_t> answer;
  // Many calls in a row, so that both ends go through spinning and sleeping.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(shared.Call(VersionRequest(), answer), ClientChannel::Outcome::kAnswered);
    ASSERT_TRUE(AnsweredVersion(answer));
    if (i % 50 == 0) testing::Pause(30);  // the server falls asleep meanwhile
  }
  {
    testing::ScopedEnv socket_only("RECMGR_CALL_PATH", "socket");
    ClientChannel plain;
    ASSERT_TRUE(plain.Open(server.socket(), wire::kKindHello, al));
    EXPECT_FALSE(plain.shared());
    ASSERT_EQ(plain.Call(VersionRequest(), answer), ClientChannel::Outcome::kAnswered);
    EXPECT_TRUE(AnsweredVersion(answer));
  }
  // A server told to keep to the socket declines the region.
  server.Kill();
  testing::ScopedEnv socket_only("RECMGR_CALL_PATH", "socket");
  ASSERT_TRUE(server.Start());
  testing::ScopedEnv client_may("RECMGR_CALL_PATH", nullptr);
  ClientChannel declined;
  ASSERT_TRUE(declined.Open(server.socket(), wire::kKindHello, al));
  EXPECT_FALSE(declined.shared());
  ASSERT_EQ(declined.Call(VersionRequest(), answer), ClientChannel::Outcome::kAnswered);
  EXPECT_TRUE(AnsweredVersion(answer));
}

TEST(SharedRegionTest, AServerThatDiesIsNoticedAndACallItNeverTookIsNotLost) {
  ServerGuard server;
  ClientChannel channel;
  uint8_t al = 0;
  ASSERT_TRUE(channel.Open(server.socket(), wire::kKindHello, al));
  ASSERT_TRUE(channel.shared());
  std::vector<uint8_t> answer;
  ASSERT_EQ(channel.Call(VersionRequest(), answer), ClientChannel::Outcome::kAnswered);
  server.Kill();
  // The sleeping client looks at the socket and finds the server gone; the
  // request never reached it, so the caller may send it elsewhere.
  EXPECT_EQ(channel.Call(VersionRequest(), answer), ClientChannel::Outcome::kNotDelivered);
}

// The client may change the region at any moment, also while the server reads
// a request out of it: the server must read only what it copied, and a
// request that turns out malformed ends that client's connection, nobody
// else's.
TEST(SharedRegionTest, AClientRewritingTheRegionUnderTheServerHarmsOnlyItself) {
  ServerGuard server;
  ClientChannel bystander;
  uint8_t al = 0;
  ASSERT_TRUE(bystander.Open(server.socket(), wire::kKindHello, al));
  const std::vector<uint8_t> version = VersionRequest();
  int broken = 0, answered = 0;
  // Twenty rounds, and more while the racer has not yet been caught in the
  // middle of a request: on a busy machine it may be off the processor for
  // every call of a round.
  for (int round = 0; round < 20 || (broken == 0 && round < 400); ++round) {
    ClientChannel attacker;
    ASSERT_TRUE(attacker.Open(server.socket(), wire::kKindHello, al));
    ASSERT_TRUE(attacker.shared());
    uint8_t* area = attacker.region().request_area();
    std::atomic<bool> done{false}, racing{false};
    std::thread racer([&] {
      // The length word and the byte counts, flipped between what fits and
      // what reaches far past the region.
      uint32_t i = static_cast<uint32_t>(round);
      while (!done.load(std::memory_order_relaxed)) {
        ++i;
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(area))
            .store(i % 3 == 0 ? 0xFFFFFFF0u : static_cast<uint32_t>(version.size() - 4),
                   std::memory_order_relaxed);
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(area + 20))
            .store(i % 2 == 0 ? 0xFFFFFFFFu : 0u, std::memory_order_relaxed);
        racing.store(true, std::memory_order_relaxed);
      }
    });
    while (!racing.load()) std::this_thread::yield();
    std::vector<uint8_t> answer;
    for (int call = 0; call < 2000; ++call) {
      ClientChannel::Outcome outcome = attacker.Call(version, answer);
      if (outcome != ClientChannel::Outcome::kAnswered) {
        ++broken;
        break;
      }
      // Whatever the server made of it, its answer is a whole frame of ours.
      wire::Answer a;
      ASSERT_TRUE(wire::DecodeAnswer(answer, a));
      ++answered;
    }
    done = true;
    racer.join();
    ASSERT_EQ(bystander.Call(version, answer), ClientChannel::Outcome::kAnswered);
    ASSERT_TRUE(AnsweredVersion(answer));
  }
  // The racer did reach the server: some requests were found malformed.
  EXPECT_GT(broken, 0);
  int status = 0;
  EXPECT_EQ(waitpid(server.pid(), &status, WNOHANG), 0) << "the server ended";
  EXPECT_TRUE(testing::Answers(server.socket()));
}

// What tells a client that the server has gone (a robust mutex the server
// holds, which its threads library and the system follow through the
// mutex's own links) lies in a mark apart from the region, which no client
// can map for writing. A client that scribbles over every word of its
// region's state and goes, again and again, leaves a server that serves the
// next clients as before.
TEST(SharedRegionTest, NoClientCanTouchWhatTellsItTheServerIsAlive) {
  ServerGuard server;
  const std::vector<uint8_t> version = VersionRequest();
  std::vector<uint8_t> answer;
  uint8_t al = 0;
  {
    // The region's state holds its documented words and nothing else: no
    // mutex, no link that the server follows.
    ClientChannel client;
    ASSERT_TRUE(client.Open(server.socket(), wire::kKindHello, al));
    ASSERT_TRUE(client.shared());
    ASSERT_EQ(client.Call(version, answer), ClientChannel::Outcome::kAnswered);
    std::vector<bool> documented(shm::kRequestArea, false);
    for (size_t at :
         {offsetof(shm::RegionState, request_seq), offsetof(shm::RegionState, server_asleep),
          offsetof(shm::RegionState, answer_seq), offsetof(shm::RegionState, client_asleep),
          offsetof(shm::RegionState, taken_seq), offsetof(shm::RegionState, epoch),
          offsetof(shm::RegionState, published), offsetof(shm::RegionState, read_ahead)})
      for (size_t i = 0; i < sizeof(uint32_t); ++i) documented[at + i] = true;
    const auto* bytes = reinterpret_cast<const uint8_t*>(client.region().state());
    for (size_t i = 0; i < shm::kRequestArea; ++i)
      if (!documented[i]) ASSERT_EQ(bytes[i], 0) << "byte " << i << " of the state";
  }
  for (uint8_t fill : {uint8_t{0x00}, uint8_t{0x10}, uint8_t{0xFF}}) {
    for (int round = 0; round < 4; ++round) {
      ClientChannel scribbler;
      ASSERT_TRUE(scribbler.Open(server.socket(), wire::kKindHello, al));
      ASSERT_TRUE(scribbler.shared());
      ASSERT_EQ(scribbler.Call(version, answer), ClientChannel::Outcome::kAnswered);
      std::memset(scribbler.region().state(), fill, shm::kRequestArea);
      scribbler.Close();
      ClientChannel next;
      ASSERT_TRUE(next.Open(server.socket(), wire::kKindHello, al));
      ASSERT_EQ(next.Call(version, answer), ClientChannel::Outcome::kAnswered);
      ASSERT_TRUE(AnsweredVersion(answer));
    }
  }
  // The mark itself, as a client receives it: sealed, and refused for
  // writing however it is asked.
  const int fd = ConnectTo(server.socket());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(AskServer(fd, wire::kKindHello, al));
  wire::Request ask;
  ask.kind = wire::kKindSharedRegion;
  std::vector<uint8_t> frame;
  wire::EncodeRequest(ask, frame);
  ASSERT_TRUE(SendAll(fd, frame.data(), frame.size()));
  std::vector<int> fds;
  ASSERT_TRUE(shm::ReceiveFrameWithFds(fd, frame, fds, 3));
  ASSERT_EQ(fds.size(), 3u) << "the region, its eventfd and the mark";
  const int mark = fds[2];
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, mark, 0), MAP_FAILED);
  void* seen = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, mark, 0);
  ASSERT_NE(seen, MAP_FAILED);
  EXPECT_NE(mprotect(seen, 4096, PROT_READ | PROT_WRITE), 0);
  const char byte = 0;
  EXPECT_LT(pwrite(mark, &byte, 1, 0), 0);
  EXPECT_NE(ftruncate(mark, 0), 0);
  munmap(seen, 4096);
  for (int f : fds) close(f);
  close(fd);
  int status = 0;
  EXPECT_EQ(waitpid(server.pid(), &status, WNOHANG), 0) << "the server ended";
  EXPECT_TRUE(testing::Answers(server.socket()));
}

// The CPU time a process has used, in clock ticks.
long CpuTicks(pid_t pid) {
  std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST(ServerTest, OutOfDescriptorsTheServerWaitsForOneInsteadOfSpinning) {
  ServerGuard server;
  size_t open_now = 0;
  for (auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd")) {
    (void)entry;
    ++open_now;
  }
  // Room for two connections more, then none.
  rlimit limit{open_now + 2, open_now + 2};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  testing::ScopedEnv socket_only("RECMGR_CALL_PATH", "socket");
  std::vector<int> waiting;
  for (int i = 0; i < 6; ++i) waiting.push_back(ConnectTo(server.socket()));
  for (int fd : waiting) ASSERT_GE(fd, 0);
  testing::Pause(100);
  long before = CpuTicks(server.pid());
  testing::Pause(500);
  long used = CpuTicks(server.pid()) - before;
  // A server spinning on accept burns the whole half second (50 ticks).
  EXPECT_LT(used, 15) << "ticks of CPU time in half a second of waiting";
  for (int fd : waiting) close(fd);
  // Once the connections have gone, new clients are taken again.
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) {
    answered = testing::Answers(server.socket());
    if (!answered) testing::Pause(20);
  }
  EXPECT_TRUE(answered);
}

TEST(ServerTest, AFrameThatNeverEndsLosesItsConnectionAndHoldsUpNoOne) {
  testing::ScopedEnv timeout("RECMGR_READ_TIMEOUT_MS", "300");
  ServerGuard server;
  WireClient slow(server.socket());
  // Announces 1000 bytes and sends 10.
  std::vector<uint8_t> part = {0xE8, 0x03, 0, 0, 'B', 0, 0x76, 0x61, 0, 0};
  ASSERT_TRUE(SendAll(slow.fd(), part.data(), part.size()));
  WireClient other(server.socket());
  uint8_t none[128] = {};
  for (int i = 0; i < 20; ++i) ASSERT_EQ(other.Call(kOpVersion, none), 0);
  // The server ends the slow connection (bounded wait: 10 s).
  pollfd p{slow.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "the connection was held";
  uint8_t byte;
  EXPECT_EQ(recv(slow.fd(), &byte, 1, 0), 0);
  EXPECT_EQ(other.Call(kOpVersion, none), 0);
}

// A client that sends Get after Get of a long record and reads none of the
// answers: the answers waiting for it pass the server's bound, and it loses
// its connection, while another client is answered as before.
TEST(ServerTest, AClientThatNeverReadsItsAnswersIsCutOffAndHoldsUpNoOne) {
  testing::TempDir dir;
  FileSpec spec = SixByteKey();
  spec.record_length = 60000;
  const std::string file = dir.File("long.dat");
  std::string why;
  ASSERT_EQ(DataFile::Create(file, spec, false, why), 0) << why;
  {
    std::unique_ptr<DataFile> f;
    ASSERT_EQ(DataFile::Open(file, f, why), 0) << why;
    const std::string record(60000, 'r');
    Found at;
    ASSERT_EQ(f->Insert({reinterpret_cast<const uint8_t*>(record.data()), record.size()}, 0, at),
              0);
  }
  ServerGuard server;
  WireClient greedy(server.socket());
  uint8_t position[wire::kPositionSize] = {};
  ASSERT_EQ(greedy.Call(kOpOpen, position, "", "", file), 0);
  wire::Request get;
  get.op = kOpGetFirst;
  get.data_length = 0xFFFF;
  get.data_capacity = 0xFFFF;
  get.key_capacity = 255;
  get.position = position;
  std::vector<uint8_t> one, all;
  wire::EncodeRequest(get, one);
  constexpr size_t kGets = 2000;  // each answered with 60,000 bytes: 120 MB
  for (size_t i = 0; i < kGets; ++i) all.insert(all.end(), one.begin(), one.end());
  // As much as the socket takes, for a second at most.
  size_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (sent < all.size() && std::chrono::steady_clock::now() < until) {
    const ssize_t n =
        send(greedy.fd(), all.data() + sent, all.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;  // cut off
    if (n < 0) testing::Pause(1);
  }
  WireClient other(server.socket());
  uint8_t none[wire::kPositionSize] = {};
  EXPECT_EQ(other.Call(kOpVersion, none), 0);
  // The greedy connection ends: what was sent before the cut, then the end
  // (bounded wait: 10 s), never all the answers.
  size_t answered = 0;
  std::vector<uint8_t> chunk(1 << 16);
  for (;;) {
    pollfd p{greedy.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the connection was held";
    const ssize_t n = recv(greedy.fd(), chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    answered += static_cast<size_t>(n);
  }
  EXPECT_LT(answered, sent / one.size() * 60000);
  EXPECT_EQ(other.Call(kOpVersion, none), 0);
}

TEST(ServerTest, APeerOfAnotherUserIsRefused) {
  ServerGuard server;
  if (geteuid() != 0) {
    // Without a second user to be, the check itself: a peer of this user passes.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    pid_t pid = 0;
    EXPECT_TRUE(PeerIsOwner(pair[0], &pid));
    EXPECT_EQ(pid, getpid());
    close(pair[0]);
    close(pair[1]);
    GTEST_SKIP() << "switching to another user needs root";
  }
  // Opened up on purpose, so that only the server's own check stands in the way.
  ASSERT_EQ(chmod(server.dir().c_str(), 0755), 0);
  ASSERT_EQ(chmod((server.dir() + "/sock").c_str(), 0755), 0);
  ASSERT_EQ(chmod(server.socket().c_str(), 0666), 0);
  pid_t child = fork();
  if (child == 0) {
    // The directories above the server's (TMPDIR may be 0700) are not the
    // other user's to enter: it starts from the server's directory, entered
    // while still root, so that it reaches the socket and only the server
    // can turn it away.
    if (chdir(server.dir().c_str()) != 0) _exit(4);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fd = ConnectTo("sock/socket");
    if (fd < 0) _exit(2);
    uint8_t al = 0;
    _exit(AskServer(fd, wire::kKindHello, al) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: answered, 2: could not connect, 3: no second user, 4: no directory";
  EXPECT_TRUE(testing::Answers(server.socket()));
}

TEST(ServerTest, MultiUserFormAnswersTheTestAndHandsOutProcessIds) {
  ServerGuard private_form;
  ServerGuard shared(ServerGuard::kMultiUser);
  uint8_t al = 0xFF;
  WireClient p(private_form.socket());
  ASSERT_TRUE(AskServer(p.fd(), wire::kKindMultiplexTest, al));
  EXPECT_EQ(al, 0);
  std::vector<uint16_t> ids;
  for (int i = 0; i < 2; ++i) {
    WireClient c(shared.socket());
    ASSERT_TRUE(AskServer(c.fd(), wire::kKindMultiplexTest, al));
    EXPECT_EQ(al, wire::kMultiUserMark);
    wire::Request r;
    r.op = kOpVersion;
    r.data_capacity = 5;
    r.multiplex = wire::kMultiplexFirst;
    wire::Answer a;
    ASSERT_TRUE(c.Ask(r, a));
    EXPECT_EQ(a.al, 0);
    EXPECT_EQ(a.status, 0);
    ids.push_back(a.process_id);
    // The second form of the call keeps the id it was given.
    r.multiplex = wire::kMultiplexAgain;
    r.process_id = a.process_id;
    ASSERT_TRUE(c.Ask(r, a));
    EXPECT_EQ(a.process_id, ids.back());
  }
  EXPECT_NE(ids[0], 0);
  EXPECT_NE(ids[0], ids[1]);
  // The multi-user form's calls go through the shared region as well.
  ClientChannel channel;
  ASSERT_TRUE(channel.Open(shared.socket(), wire::kKindMultiplexTest, al));
  EXPECT_EQ(al, wire::kMultiUserMark);
  EXPECT_TRUE(channel.shared());
  wire::Request r;
  r.op = kOpVersion;
  r.data_capacity = 5;
  r.multiplex = wire::kMultiplexFirst;
  std::vector<uint8_t> frame, answer;
  wire::EncodeRequest(r, frame);
  ASSERT_EQ(channel.Call(frame, answer), ClientChannel::Outcome::kAnswered);
  wire::Answer a;
  ASSERT_TRUE(wire::DecodeAnswer(answer, a));
  EXPECT_EQ(a.status, 0);
  EXPECT_NE(a.process_id, 0);
  EXPECT_NE(a.process_id, ids[1]);
}

TEST(ServerTest, ADisconnectClosesTheFilesAndStopEndsTheServer) {
  ServerGuard server;
  testing::TempDir dir;
  const std::string file = MakeFile(dir);
  std::vector<uint8_t> layout(SpecSize(SixByteKey()));
  EncodeSpec(SixByteKey(), 0, 0, layout);
  const std::string spec(layout.begin(), layout.end());
  uint8_t pb[128] = {};
  {
    WireClient a(server.socket());
    ASSERT_EQ(a.Call(kOpOpen, pb, "", "", file), 0);
    WireClient b(server.socket());
    uint8_t none[128] = {};
    EXPECT_EQ(b.Call(kOpCreate, none, spec, "", file), kStatusFileInUse);
  }
  // Once the server has seen the first client go, the file may be replaced.
  WireClient b(server.socket());
  uint16_t status = kStatusFileInUse;
  for (int i = 0; i < 200 && status == kStatusFileInUse; ++i) {
    uint8_t none[128] = {};
    status = b.Call(kOpCreate, none, spec, "", file);
    if (status == kStatusFileInUse) testing::Pause(10);
  }
  EXPECT_EQ(status, 0);
  uint8_t none[128] = {};
  EXPECT_EQ(b.Call(kOpStop, none), 0);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(server.socket()));
}

// A program that loaded the record manager stops it at its end, while another
// program may still be working on it: the server answers the Stop, goes on
// serving the other connection as before, and ends when that one has gone.
TEST(ServerTest, AStopLeavesTheServerToItsOtherClientsUntilTheLastHasGone) {
  ServerGuard server;
  testing::TempDir dir;
  const std::string file = MakeFile(dir);
  auto stop = [&](WireClient& client) {
    wire::Request r;
    r.op = kOpStop;
    wire::Answer a;
    EXPECT_TRUE(client.Ask(r, a));
    EXPECT_EQ(a.status, 0);
    return a.flags;
  };
  auto other = std::make_unique<WireClient>(server.socket());
  uint8_t pb[128] = {};
  ASSERT_EQ(other->Call(kOpOpen, pb, "", "", file), 0);
  ASSERT_EQ(other->Call(kOpInsert, pb, "AAAAAA0000"), 0);
  {
    WireClient stopper(server.socket());
    EXPECT_EQ(stop(stopper), wire::kStaysForOthers);
  }
  // The other program's file stays open and its calls are answered.
  EXPECT_EQ(other->Call(kOpInsert, pb, "BBBBBB0000"), 0);
  EXPECT_EQ(other->Call(kOpGetFirst, pb), 0);
  EXPECT_EQ(other->Call(kOpGetNext, pb), 0);
  ASSERT_TRUE(testing::Answers(server.socket()));
  // A second Stop while the other program is there is answered the same way.
  {
    WireClient stopper(server.socket());
    EXPECT_EQ(stop(stopper), wire::kStaysForOthers);
  }
  other.reset();
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(server.socket()));
  // Nothing the other program did was lost.
  std::unique_ptr<DataFile> f;
  std::string why;
  ASSERT_EQ(DataFile::Open(file, f, why), 0) << why;
  uint32_t records = 0;
  ASSERT_EQ(f->Count(records), 0);
  EXPECT_EQ(records, 2u);
}

// Mail delivery inserts while a purge walks: a position that names a record
// another client deleted must never reach the record inserted since.
TEST(ServerTest, AStalePositionNeverReachesAnotherRecord) {
  ServerGuard server;
  testing::TempDir dir;
  const std::string file = MakeFile(dir);
  WireClient one(server.socket()), two(server.socket());
  uint8_t p1[128] = {}, p2[128] = {};
  ASSERT_EQ(one.Call(kOpOpen, p1, "", "", file), 0);
  ASSERT_EQ(two.Call(kOpOpen, p2, "", "", file), 0);
  ASSERT_EQ(two.Call(kOpInsert, p2, "AAAAAA0000"), 0);
  ASSERT_EQ(two.Call(kOpInsert, p2, "BBBBBB0000"), 0);
  struct Case {
    const char* what;
    uint16_t op;
    std::string data;
  };
  const Case cases[] = {{"Delete", kOpDelete, ""}, {"Update", kOpUpdate, "BBBBBB9999"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Client one reads the greatest record; client two deletes it and inserts
    // another, which must not take its id.
    ASSERT_EQ(one.Call(kOpGetLast, p1), 0);
    ASSERT_EQ(two.Call(kOpGetLast, p2), 0);
    ASSERT_EQ(two.Call(kOpDelete, p2), 0);
    ASSERT_EQ(two.Call(kOpInsert, p2, "CCCCCC0000"), 0);
    EXPECT_EQ(one.Call(c.op, p1, c.data), kStatusInvalidPositioning);
    // Nothing else changed: CCCCCC is there as inserted, and AAAAAA.
    EXPECT_EQ(two.Call(kOpGetEqual, p2, "", "CCCCCC"), 0);
    EXPECT_EQ(two.Call(kOpGetEqual, p2, "", "AAAAAA"), 0);
    EXPECT_EQ(two.Call(kOpGetEqual, p2, "", "BBBBBB"), kStatusKeyNotFound);
    // The next round starts from BBBBBB again, the greatest record.
    ASSERT_EQ(two.Call(kOpGetEqual, p2, "", "CCCCCC"), 0);
    ASSERT_EQ(two.Call(kOpDelete, p2), 0);
    ASSERT_EQ(two.Call(kOpInsert, p2, "BBBBBB0000"), 0);
  }
}

// One data file locked by another program: its caller hears so at once (no
// wait for the lock), and the server's other clients are served meanwhile.
TEST(ServerTest, AFileLockedByAnotherProgramAnswersAtOnceAndHoldsUpNoOne) {
  ServerGuard server;
  testing::TempDir dir;
  const std::string locked = MakeFile(dir), free = dir.File("g.dat");
  std::string why;
  ASSERT_EQ(DataFile::Create(free, SixByteKey(), false, why), 0) << why;
  WireClient one(server.socket()), two(server.socket());
  uint8_t p1[128] = {}, p2[128] = {};
  ASSERT_EQ(one.Call(kOpOpen, p1, "", "", locked), 0);
  ASSERT_EQ(two.Call(kOpOpen, p2, "", "", free), 0);
  ASSERT_EQ(one.Call(kOpInsert, p1, "AAAAAA0000"), 0);
  // Once the group of that insert is committed, another program takes the
  // file's write lock, and lets it go when the delete below has been
  // answered, or after 1.5 s at the latest: a server that waits for the lock
  // would then get it and delete.
  // On PostgreSQL the other program is a record manager of another host in
  // the middle of a loader's transaction.
  sqlite3* other = nullptr;
  std::unique_ptr<DataFile> other_server;
  if (testing::OnPostgreSql()) {
    ASSERT_EQ(DataFile::Open(locked, other_server, why), 0) << why;
    ASSERT_EQ(other_server->Begin(), 0);
  } else {
    ASSERT_EQ(sqlite3_open(locked.c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  std::atomic<bool> answered{false};
  std::thread holder([&] {
    for (int i = 0; i < 150 && !answered; ++i) testing::Pause(10);
    if (other_server) other_server->Rollback();
    if (other != nullptr) sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(two.Call(kOpInsert, p2, "BBBBBB0000"), 0);
  EXPECT_EQ(one.Call(kOpGetFirst, p1), 0);  // reads go on
  const uint16_t status = one.Call(kOpDelete, p1);
  answered = true;
  holder.join();
  sqlite3_close(other);
  EXPECT_EQ(status, kStatusFileInUse);
  // The lock gone, the same delete goes through.
  EXPECT_EQ(one.Call(kOpDelete, p1), 0);
  EXPECT_EQ(one.Call(kOpGetFirst, p1), kStatusEndOfFile);
}

TEST(ServerTest, EveryAcknowledgedChangeSurvivesKillNine) {
  ServerGuard server;
  testing::TempDir dir;
  const std::string file = MakeFile(dir);
  std::string why;
  WireClient client(server.socket());
  uint8_t pb[128] = {};
  ASSERT_EQ(client.Call(kOpOpen, pb, "", "", file), 0);
  constexpr int kRecords = 300;
  for (int i = 0; i < kRecords; ++i) {
    char record[11];
    std::snprintf(record, sizeof record, "%06dxxxx", i);
    ASSERT_EQ(client.Call(kOpInsert, pb, std::string(record, 10)), 0);
  }
  ASSERT_EQ(client.Call(kOpGetFirst, pb), 0);
  ASSERT_EQ(client.Call(kOpDelete, pb), 0);
  server.Kill();  // at once after the last answer
  std::unique_ptr<DataFile> data;
  ASSERT_EQ(DataFile::Open(file, data, why), 0) << why;
  uint32_t count = 0;
  ASSERT_EQ(data->Count(count), 0);
  EXPECT_EQ(count, static_cast<uint32_t>(kRecords - 1));
  Found first;
  ASSERT_EQ(data->Find(0, Seek::kFirst, "", 0, first), 0);
  EXPECT_EQ(first.data.substr(0, 6), "000001");
}

}  // namespace
}  // namespace recmgr
