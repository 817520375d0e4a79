#include "platform/record_manager_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "call_path/codes.h"
#include "call_path/local_socket.h"
#include "call_path/protocol.h"
#include "call_path/recmgr_test_support.h"

namespace platform {
namespace {

namespace wire = recmgr::wire;
using recmgr::testing::ScopedEnv;
using recmgr::testing::TempDir;

// A stand-in record manager that answers every call with more bytes than any
// caller's buffer holds, and notes what it was sent.
class FakeServer {
 public:
  // The hang-up modes act on calls alone: the identifier request is still answered, so
  // RecordManagerVectorSet succeeds before the connection breaks.
  enum Mode { kAnswer, kHangUpOnCall, kHangUpAfterAnswer };
  explicit FakeServer(Mode mode = kAnswer, bool multi_user = false)
      : mode_(mode), multi_user_(multi_user), path_(dir_.File("socket")) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    recmgr::FillAddress(path_, address);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listen_fd_, 8), 0);
    // Started last: Serve uses every member, and the socket already listens, so a client may
    // connect as soon as the constructor returns.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    // Set before the shutdowns, so that the thread, once woken from a read, ends its loop instead
    // of accepting again.
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    int client = client_fd_;
    if (client >= 0) shutdown(client, SHUT_RDWR);
    thread_.join();
    // Closed only after the join, as the thread may still be using the descriptor until then.
    close(listen_fd_);
  }
  const std::string& path() const { return path_; }
  int calls() const { return calls_; }
  bool closed_after_stop() const { return closed_after_stop_; }
  // Waits (a bounded while) until the server has closed n connections.
  bool AwaitHangUps(int n) {
    // The bounded number of tries makes a connection that stays open a failed test and not a
    // hanging one.
    for (int i = 0; i < 500 && hang_ups_ < n; ++i) recmgr::testing::Pause(2);
    return hang_ups_ >= n;
  }
  // Serve keeps only frames that it has decoded itself, so after a first call the result of
  // decoding needs no check here.
  wire::Request last() {
    std::lock_guard<std::mutex> lock(mutex_);
    wire::Request r;
    wire::DecodeRequest(last_frame_, r);
    return r;
  }
  std::string last_name() {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
  }
  std::string last_cwd() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cwd_;
  }

 private:
  // Serves one connection at a time; a second client waits in the listen queue until the first
  // connection ends.
  void Serve() {
    while (!stop_) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      client_fd_ = fd;
      std::vector<uint8_t> frame, out;
      while (recmgr::ReceiveFrame(fd, frame)) {
        wire::Request r;
        if (!wire::DecodeRequest(frame, r)) break;
        wire::Answer a;
        a.kind = r.kind;
        if (r.kind == wire::kKindMultiplexTest) a.al = multi_user_ ? wire::kMultiUserMark : 0;
        if (r.kind == wire::kKindCall) {
          ++calls_;
          {
            // Noted before the answer goes out, so a test whose interrupt has returned reads the
            // notes of that very call.
            std::lock_guard<std::mutex> lock(mutex_);
            last_frame_ = frame;
            name_ = std::string(r.name);
            cwd_ = std::string(r.cwd);
          }
          // The call is counted and noted by now, but the client sees the connection end without
          // an answer.
          if (mode_ == kHangUpOnCall) break;
          a.status = 0;
          a.data_length = 300;
          a.data = big_;
          a.key = big_;
          a.process_id = 42;
        }
        wire::EncodeAnswer(a, out);
        recmgr::SendAll(fd, out.data(), out.size());
        if (mode_ == kHangUpAfterAnswer && r.kind == wire::kKindCall) break;
        if (r.kind == wire::kKindCall && r.op == recmgr::kOpStop) {
          // As a server ends: it closes its files first, then the connection.
          recmgr::testing::Pause(200);
          // Set before the close: a link that waits for the connection to end finds it true, while
          // one that returned on the answer alone would be back during the pause and find it
          // false.
          closed_after_stop_ = true;
          break;
        }
      }
      client_fd_ = -1;
      close(fd);
      // Counted after the close, so a successful AwaitHangUps means that the server's end is
      // already closed.
      ++hang_ups_;
    }
  }

  Mode mode_;
  bool multi_user_;
  // Must stay above path_: members are initialised in the order of declaration, and path_ is built
  // from dir_.
  TempDir dir_;
  std::string path_;
  int listen_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> calls_{0};
  std::atomic<int> client_fd_{-1};
  std::atomic<int> hang_ups_{0};
  std::atomic<bool> closed_after_stop_{false};
  std::mutex mutex_;
  std::vector<uint8_t> last_frame_;
  std::string name_, cwd_;
  std::vector<uint8_t> big_ = std::vector<uint8_t>(300, 0x5A);
};

// A buffer of the given size inside a larger array whose other bytes must
// never change.
class Guarded {
 public:
  static constexpr size_t kGuard = 64;
  // Size 61 gives 189 bytes: guards at 0 to 63 and 125 to 188, the buffer at 64 to 124. The buffer
  // starts as zeros, so it differs from both the guard byte and the server's 5Ah.
  explicit Guarded(size_t size) : size_(size), bytes_(size + 2 * kGuard, 0xAA) {
    std::memset(data(), 0, size);
  }
  uint8_t* data() { return bytes_.data() + kGuard; }
  bool GuardsIntact() const {
    for (size_t i = 0; i < bytes_.size(); ++i) {
      if ((i < kGuard || i >= kGuard + size_) && bytes_[i] != 0xAA) return false;
    }
    return true;
  }

 private:
  size_t size_;
  std::vector<uint8_t> bytes_;
};

// TearDown runs after the locals of the test body are destroyed, so a FakeServer ends while the
// link may still hold its connection; that is why its destructor shuts the client down too.
class RecordManagerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRecordManagerLink(); }
  void TearDown() override { ResetRecordManagerLink(); }

  // Sets the data length to the full capacity; a test that needs them to differ lowers the length
  // afterwards. The key length keeps its default of 255.
  RecordManagerBlock Block(uint16_t op, Guarded& data, uint16_t data_size, Guarded& key,
                           uint16_t key_size) {
    RecordManagerBlock b;
    b.operation = op;
    b.data_buffer = data.data();
    b.data_capacity = data_size;
    b.data_length = data_size;
    b.key_buffer = key.data();
    b.key_capacity = key_size;
    b.position_block = position_;
    return b;
  }
  uint8_t position_[128] = {};
};

TEST_F(RecordManagerLinkTest, NoServerMeansStatus20AndNoCall) {
  TempDir dir;
  const std::string missing = dir.File("none/socket");
  ScopedEnv env("RECMGR_SOCKET", missing.c_str());
  EXPECT_FALSE(RecordManagerVectorSet());
  Guarded data(148), key(61);
  RecordManagerBlock b = Block(5, data, 148, key, 61);
  // Differs from the capacity of 148, so the check below shows that a call nobody took leaves the
  // length alone.
  b.data_length = 17;
  RecordManagerInterrupt(b);
  EXPECT_EQ(b.status, 20);
  EXPECT_EQ(b.data_length, 17);
  // A socket file that nobody serves is no record manager either.
  FakeServer fake;
  ScopedEnv to_fake("RECMGR_SOCKET", (fake.path() + ".other").c_str());
  EXPECT_FALSE(RecordManagerVectorSet());
  EXPECT_EQ(fake.calls(), 0);
}

TEST_F(RecordManagerLinkTest, NeverReadsOrWritesPastTheRealBuffers) {
  FakeServer fake;
  ScopedEnv env("RECMGR_SOCKET", fake.path().c_str());
  ASSERT_TRUE(RecordManagerVectorSet());
  struct Case {
    uint16_t op;
    size_t key_sent;   // bytes of the key buffer the server must have got
    size_t data_sent;  // of the data buffer (data length 100)
  };
  // Operation 105 is 5 with a bias of 100, so it must send the same 61 key bytes and no data.
  const Case cases[] = {
      {5, 61, 0},    // Get Equal reads the key
      {6, 0, 0},     // Get Next reads neither
      {2, 0, 100},   // Insert reads the data
      {105, 61, 0},  // with a lock bias, as without
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    Guarded data(148), key(61);
    std::memset(key.data(), 'k', 61);
    RecordManagerBlock b = Block(c.op, data, 148, key, 61);
    // Below the capacity of 148, so the Insert case shows that the length decides how much is
    // sent, not the capacity.
    b.data_length = 100;
    ASSERT_EQ(b.key_length, 255);
    RecordManagerInterrupt(b);
    EXPECT_EQ(b.status, 0);
    wire::Request sent = fake.last();
    EXPECT_EQ(sent.key.size(), c.key_sent);
    EXPECT_EQ(sent.data.size(), c.data_sent);
    EXPECT_EQ(sent.key_capacity, 61);
    EXPECT_EQ(sent.data_capacity, 148);
    // The server sent 300 bytes of each: only what fits came in.
    EXPECT_TRUE(data.GuardsIntact());
    EXPECT_TRUE(key.GuardsIntact());
    // The last byte of each buffer: the answer is cut at the capacity and not earlier.
    EXPECT_EQ(data.data()[147], 0x5A);
    EXPECT_EQ(key.data()[60], 0x5A);
    // The length is the server's own, though only 148 bytes were stored, so the caller can tell
    // that the record was cut.
    EXPECT_EQ(b.data_length, 300);
  }
}

TEST_F(RecordManagerLinkTest, FileNamesTravelResolvedWithTheCurrentDirectory) {
  FakeServer fake;
  ScopedEnv env("RECMGR_SOCKET", fake.path().c_str());
  TempDir dir;
  recmgr::testing::WriteFile(dir.File("E-MAIL.DAT"), "x");
  char previous[4096];
  // The current directory belongs to the whole process, so it is saved here and put back at the
  // end for the tests that follow.
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // Resolved through symbolic links, as the current directory is reported that way and the
  // temporary path may contain one.
  const std::string real = std::filesystem::canonical(dir.path()).string();
  struct Case {
    uint16_t op;
    const char* name;
    uint16_t status;
    std::string sent;  // the host path the server got; empty: no call
  };
  // Operation 0 opens and 14 creates. An existing file is found in its own spelling and a new name
  // keeps the caller's. A missing directory gives 12, a drive D: or an empty name 11, both without
  // a call.
  const Case cases[] = {
      {0, "e-mail.dat", 0, real + "/E-MAIL.DAT"},
      {14, "new.dat", 0, real + "/new.dat"},
      {0, "missing.dat", 0, real + "/missing.dat"},  // the server answers for it
      {0, "NODIR\\missing.dat", 12, ""},
      {14, "NODIR\\new.dat", 12, ""},
      {0, "D:\\E-MAIL.DAT", 11, ""},
      {0, "", 11, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count runs on across the cases, so a refused name is checked against its value just
    // before.
    int before = fake.calls();
    Guarded data(148), key(61);
    std::strcpy(reinterpret_cast<char*>(key.data()), c.name);
    RecordManagerBlock b = Block(c.op, data, 148, key, 61);
    RecordManagerInterrupt(b);
    EXPECT_EQ(b.status, c.status);
    if (c.sent.empty()) {
      EXPECT_EQ(fake.calls(), before);
    } else {
      EXPECT_EQ(fake.last_name(), c.sent);
      EXPECT_EQ(fake.last_cwd(), real);
    }
  }
  ASSERT_EQ(chdir(previous), 0);
}

TEST_F(RecordManagerLinkTest, AServerThatGoesAwayIsFoundAgainOrReportedByStatus) {
  Guarded data(148), key(61);
  {
    FakeServer hang_up(FakeServer::kHangUpOnCall);
    ScopedEnv env("RECMGR_SOCKET", hang_up.path().c_str());
    ASSERT_TRUE(RecordManagerVectorSet());
    RecordManagerBlock b = Block(6, data, 148, key, 61);
    RecordManagerInterrupt(b);
    EXPECT_EQ(b.status, 2);  // the call reached it: it may have been done
  }
  {
    // A server that ended between two calls: the second call finds it again.
    FakeServer between(FakeServer::kHangUpAfterAnswer);
    ScopedEnv env("RECMGR_SOCKET", between.path().c_str());
    for (int i = 0; i < 2; ++i) {
      RecordManagerBlock b = Block(26, data, 148, key, 61);
      RecordManagerInterrupt(b);
      EXPECT_EQ(b.status, 0);
      // Without this wait the second call could go out before the server had closed, and the test
      // would not meet the dead connection it is about.
      ASSERT_TRUE(between.AwaitHangUps(i + 1));
    }
    // Two interrupts, two calls: finding the server again did not send either call twice.
    EXPECT_EQ(between.calls(), 2);
  }
  FakeServer first;
  ScopedEnv env("RECMGR_SOCKET", first.path().c_str());
  ASSERT_TRUE(RecordManagerVectorSet());
  RecordManagerBlock b = Block(26, data, 148, key, 61);
  RecordManagerInterrupt(b);
  EXPECT_EQ(b.status, 0);
  b.operation = 25;  // Stop: the link lets the connection go
  RecordManagerInterrupt(b);
  EXPECT_EQ(b.status, 0);
  // ... but only once the server has closed it: a program started next finds
  // the way clear.
  EXPECT_TRUE(first.closed_after_stop());
  EXPECT_TRUE(RecordManagerVectorSet());  // a new connection to the same server
  // The operations 26 and 25; the identifier requests of RecordManagerVectorSet are not counted.
  EXPECT_EQ(first.calls(), 2);
}

TEST_F(RecordManagerLinkTest, MultiplexCallsGoToTheSharedServer) {
  {
    ScopedEnv unset("RECMGR_SHARED_SOCKET", nullptr);
    EXPECT_EQ(MultiplexRecordManagerTest(), 0);
    Guarded data(148), key(61);
    RecordManagerBlock b = Block(26, data, 148, key, 61);
    uint16_t bx = 0;
    EXPECT_EQ(MultiplexRecordManagerCall(0xAB01, bx, b), 0);
    // AL is 0 here as for a call that was taken, so the status alone tells the caller that no
    // server answered.
    EXPECT_EQ(b.status, 20);
  }
  FakeServer shared(FakeServer::kAnswer, true);
  ScopedEnv env("RECMGR_SHARED_SOCKET", shared.path().c_str());
  EXPECT_EQ(MultiplexRecordManagerTest(), 'M');
  Guarded data(148), key(61);
  RecordManagerBlock b = Block(26, data, 148, key, 61);
  uint16_t bx = 0;
  EXPECT_EQ(MultiplexRecordManagerCall(0xAB01, bx, b), 0);
  // The process id from the server's answer; the caller hands it back in bx with AB02h, and the
  // last check finds it in the request.
  EXPECT_EQ(bx, 42);
  EXPECT_EQ(shared.last().multiplex, wire::kMultiplexFirst);
  bx = 42;
  EXPECT_EQ(MultiplexRecordManagerCall(0xAB02, bx, b), 0);
  EXPECT_EQ(shared.last().multiplex, wire::kMultiplexAgain);
  EXPECT_EQ(shared.last().process_id, 42);
}

}  // namespace
}  // namespace platform
