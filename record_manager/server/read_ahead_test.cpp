// The read-ahead of walks over the shared region: the answers a caller gets
// are byte for byte those it gets without it, whatever it does in between
// and whatever other clients change meanwhile; a garbled batch is never used.
#include "call_path/read_ahead.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "call_path/bytes.h"
#include "call_path/client_channel.h"
#include "call_path/codes.h"
#include "call_path/protocol.h"
#include "call_path/recmgr_test_support.h"
#include "call_path/shared_region.h"
#include "record_manager/engine/data_file.h"
#include "record_manager/engine/engine_test_support.h"

namespace recmgr {
namespace {

using testing::ServerGuard;

// Records of 10 bytes: key 0 is bytes 1-6 (unique), key 1 bytes 7-10 with
// duplicates.
FileSpec TwoKeys() {
  FileSpec spec;
  spec.record_length = 10;
  spec.keys.push_back({false, false, {{1, 6, KeyType::kString}}});
  spec.keys.push_back({true, true, {{7, 4, KeyType::kString}}});
  return spec;
}

// Files kept in PostgreSQL are never read ahead: another server sharing the
// database may change them without this one knowing.
bool EngineReadsAhead() { return !testing::OnPostgreSql(); }
constexpr const char* kNotReadAhead = "files kept in PostgreSQL are not read ahead";

std::string Record(int i) {
  char r[11];
  std::snprintf(r, sizeof r, "k%05dv%03d", i, (i * 7) % 40);
  return r;
}

// A client as the record-manager link is one: it sends what a call's
// parameter block says, keeps the position block and the data length word
// between calls, and counts the requests that really went to the server.
class Caller {
 public:
  explicit Caller(const std::string& socket) {
    uint8_t al = 0;
    open_ = channel_.Open(socket, wire::kKindHello, al);
  }
  bool open() const { return open_; }
  bool shared() const { return channel_.shared(); }
  ClientChannel& channel() { return channel_; }
  // The requests that reached the server so far.
  uint32_t sent() { return channel_.shared() ? channel_.region().state()->request_seq : 0; }

  // A call through this caller's position block pb; the whole answer frame
  // is kept in last().
  uint16_t Call(uint16_t op, int16_t key_number, const std::string& data = "",
                const std::string& key = "", const std::string& name = "") {
    wire::Request r;
    r.op = op;
    r.key_number = key_number;
    r.data_length = data.empty() ? data_length : static_cast<uint16_t>(data.size());
    r.data_capacity = data_capacity;
    r.key_capacity = key_capacity;
    r.position = pb;
    if (wire::OpReadsData(op))
      r.data = {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
    if (wire::OpReadsKey(op)) r.key = {reinterpret_cast<const uint8_t*>(key.data()), key.size()};
    r.name = name;
    wire::EncodeRequest(r, request_);
    if (channel_.Call(request_, last_) != ClientChannel::Outcome::kAnswered) return 0xFFFF;
    wire::Answer a;
    if (!wire::DecodeAnswer(last_, a)) return 0xFFFE;
    std::memcpy(pb, a.position, wire::kPositionSize);
    data_length = a.data_length;
    record_.assign(a.data.begin(), a.data.end());
    return a.status;
  }
  // Waits (a second at most) until the server has worked out n answers of
  // the walk ahead: TRUE when it has.
  bool AwaitReadAhead(uint32_t n) {
    if (!channel_.shared()) return false;
    auto published = channel_.region().word(&shm::RegionState::published);
    for (int i = 0; i < 1000 && published.load() < n; ++i) testing::Pause(1);
    return published.load() >= n;
  }
  const std::vector<uint8_t>& last() const { return last_; }
  // The data of the last answer.
  const std::string& record() const { return record_; }

  uint8_t pb[128] = {};
  uint16_t data_length = 0;
  uint16_t data_capacity = 64;
  uint16_t key_capacity = 61;

 private:
  ClientChannel channel_;
  bool open_ = false;
  std::vector<uint8_t> request_, last_;
  std::string record_;
};

// A data file of TwoKeys records 0, 2, 4 … 2 (n - 1), made in dir.
std::string MakeFile(const testing::TempDir& dir, const std::string& name, int n,
                     const std::string& socket) {
  std::string why;
  const std::string file = dir.File(name);
  EXPECT_EQ(DataFile::Create(file, TwoKeys(), false, why), 0) << why;
  Caller loader(socket);
  EXPECT_EQ(loader.Call(kOpOpen, 0, "", "", file), 0);
  for (int i = 0; i < n; ++i) EXPECT_EQ(loader.Call(kOpInsert, 0, Record(2 * i)), 0);
  EXPECT_EQ(loader.Call(kOpClose, 0), 0);
  return file;
}

// What one scripted walk got: every answer frame, with the file's handle
// (bytes 8-11 of the position block: each run opens its own file) blanked.
struct Transcript {
  std::vector<std::vector<uint8_t>> answers;
  uint32_t calls = 0;
  uint32_t sent = 0;
  uint32_t published = 0;  // the most answers the server had read ahead at once
};

void Note(Caller& c, Transcript& t) {
  std::vector<uint8_t> answer = c.last();
  if (answer.size() >= wire::kAnswerHead + 12)
    std::memset(answer.data() + wire::kAnswerHead + 8, 0, 4);
  t.answers.push_back(std::move(answer));
  ++t.calls;
}

// The purge's walk and everything around it that may catch a read-ahead
// out: Deletes of every other record, a short data buffer (22) that still
// places the cursor, a changed data length word and capacity mid-walk, Get
// Previous and a jump in the middle, the end of the file and a Get Next past
// it, then a walk along the other key with duplicates, then one backwards.
// ahead: the server reads ahead; the script lets it get 20 answers ahead
// once, so that the batch is surely used.
Transcript Script(const std::string& socket, const std::string& file, bool ahead) {
  Transcript t;
  Caller c(socket);
  EXPECT_TRUE(c.open());
  c.Call(kOpOpen, 0, "", "", file);
  Note(c, t);
  uint16_t status = c.Call(kOpGetFirst, 0);
  Note(c, t);
  if (ahead && EngineReadsAhead()) EXPECT_TRUE(c.AwaitReadAhead(20));
  for (int i = 0; status == kStatusOk || status == kStatusDataBufferLength; ++i) {
    if (i % 2 == 0) {
      c.Call(kOpDelete, 0);
      Note(c, t);
    }
    if (i == 30) c.data_capacity = 5;  // status 22: as much as fits
    if (i == 31) c.data_capacity = 64;
    if (i == 40) c.data_length = 3;     // echoed on the statuses that keep it
    if (i == 50) c.data_capacity = 10;  // exactly a record
    if (i == 60) {
      c.Call(kOpGetPrevious, 0);
      Note(c, t);
      c.Call(kOpGetPrevious, 0);
      Note(c, t);
    }
    if (i == 70) {
      c.Call(kOpGetGreaterOrEqual, 0, "", Record(300).substr(0, 6));
      Note(c, t);
    }
    if (i == 80) {
      c.Call(kOpGetNext, 1);  // another key than the cursor's: 7
      Note(c, t);
    }
    status = c.Call(kOpGetNext, 0);
    Note(c, t);
  }
  EXPECT_EQ(status, kStatusEndOfFile);
  c.Call(kOpGetNext, 0);
  Note(c, t);
  status = c.Call(kOpGetFirst, 1);
  Note(c, t);
  for (int i = 0; status == kStatusOk; ++i) {
    if (i % 3 == 0) {
      c.Call(kOpDelete, 1);
      Note(c, t);
    }
    status = c.Call(kOpGetNext, 1);
    Note(c, t);
  }
  status = c.Call(kOpGetLast, 0);
  Note(c, t);
  for (int i = 0; i < 5 && status == kStatusOk; ++i) {
    status = c.Call(kOpGetPrevious, 0);
    Note(c, t);
  }
  c.Call(kOpGetNext, 0);
  Note(c, t);
  c.Call(kOpClose, 0);
  Note(c, t);
  t.sent = c.sent();
  if (c.shared()) t.published = c.channel().region().state()->published;
  return t;
}

TEST(ReadAheadTest, AScriptedWalkGetsTheSameBytesWithAndWithoutReadAhead) {
  ServerGuard server;
  testing::TempDir dir;
  struct Run {
    const char* what;
    const char* call_path;   // RECMGR_CALL_PATH
    const char* read_ahead;  // RECMGR_READ_AHEAD
  };
  const Run runs[] = {
      {"over the socket", "socket", nullptr},
      {"over the region without read-ahead", nullptr, "off"},
      {"over the region with read-ahead", nullptr, nullptr},
  };
  std::vector<Transcript> got;
  for (const Run& run : runs) {
    testing::ScopedEnv path("RECMGR_CALL_PATH", run.call_path);
    testing::ScopedEnv ahead("RECMGR_READ_AHEAD", run.read_ahead);
    const std::string file =
        MakeFile(dir, std::to_string(got.size()) + ".dat", 400, server.socket());
    got.push_back(
        Script(server.socket(), file, run.call_path == nullptr && run.read_ahead == nullptr));
  }
  for (size_t r = 1; r < got.size(); ++r) {
    SCOPED_TRACE(runs[r].what);
    ASSERT_EQ(got[r].answers.size(), got[0].answers.size());
    for (size_t i = 0; i < got[0].answers.size(); ++i)
      ASSERT_EQ(got[r].answers[i], got[0].answers[i]) << "answer " << i;
  }
  // Without the read-ahead every call is a request; with it the Get Next
  // calls of the walk read ahead never leave the client.
  EXPECT_EQ(got[1].sent, got[1].calls);
  if (EngineReadsAhead()) {
    EXPECT_LE(got[2].sent + 20, got[2].calls);
  } else {
    EXPECT_EQ(got[2].sent, got[2].calls) << "a file in a shared database was read ahead";
    EXPECT_EQ(got[2].published, 0u);
  }
}

// Records of 120 bytes whose key is a zstring of up to 120 bytes: every
// seventh record's key is too long for the position block, so the server
// keeps its place.
std::string LongKeyFile(const testing::TempDir& dir, const std::string& name,
                        const std::string& socket) {
  FileSpec spec;
  spec.record_length = 120;
  spec.keys.push_back({false, false, {{1, 120, KeyType::kZstring}}});
  std::string why;
  const std::string file = dir.File(name);
  EXPECT_EQ(DataFile::Create(file, spec, false, why), 0) << why;
  Caller loader(socket);
  loader.data_capacity = 200;
  loader.key_capacity = 120;
  EXPECT_EQ(loader.Call(kOpOpen, 0, "", "", file), 0);
  for (int i = 0; i < 200; ++i) {
    char head[8];
    std::snprintf(head, sizeof head, "a%04d", i);
    std::string record = head;
    if (i % 7 == 3) record += std::string(105, 'x');
    record.resize(120, '\0');
    EXPECT_EQ(loader.Call(kOpInsert, 0, record), 0);
  }
  return file;
}

// A walk over places the server keeps: the read-ahead stops before such a
// place and leaves the one the server keeps as it was, so that a Get Next
// from a position block saved at an earlier kept place, after the walk went
// on past the next one read ahead, is answered as without it.
TEST(ReadAheadTest, PlacesTheServerKeepsAreAnsweredAsWithoutReadAhead) {
  if (!EngineReadsAhead()) GTEST_SKIP() << kNotReadAhead;
  ServerGuard server;
  testing::TempDir dir;
  const char* ahead_settings[] = {"off", nullptr};
  std::vector<std::vector<std::vector<uint8_t>>> got;
  for (const char* setting : ahead_settings) {
    testing::ScopedEnv ahead("RECMGR_READ_AHEAD", setting);
    const std::string file = LongKeyFile(dir, std::to_string(got.size()) + ".dat", server.socket());
    Caller c(server.socket());
    c.data_capacity = 200;
    c.key_capacity = 120;
    std::vector<std::vector<uint8_t>> answers;
    auto note = [&] {
      std::vector<uint8_t> a = c.last();
      std::memset(a.data() + wire::kAnswerHead + 8, 0, 4);
      answers.push_back(a);
    };
    ASSERT_EQ(c.Call(kOpOpen, 0, "", "", file), 0);
    // To the first long key, which is saved; on a few records past it, so
    // that a read-ahead would pass the next long key (record 10).
    ASSERT_EQ(c.Call(kOpGetFirst, 0), 0);
    note();
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(c.Call(kOpGetNext, 0), 0);
      note();
    }
    uint8_t saved[128];
    std::memcpy(saved, c.pb, sizeof saved);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(c.Call(kOpGetNext, 0), 0);
      note();
      if (setting == nullptr && i == 0) EXPECT_TRUE(c.AwaitReadAhead(5 | ahead::kDone));
    }
    std::memcpy(c.pb, saved, sizeof saved);
    for (uint16_t status = c.Call(kOpGetNext, 0); status == kStatusOk;
         status = c.Call(kOpGetNext, 0))
      note();
    note();
    got.push_back(answers);
  }
  ASSERT_EQ(got[1].size(), got[0].size());
  for (size_t i = 0; i < got[0].size(); ++i) EXPECT_EQ(got[1][i], got[0][i]) << "answer " << i;
}

// Another client's change between two Get Next of a walk is seen exactly as
// without the read-ahead: the batch must not be used after it.
TEST(ReadAheadTest, AnotherClientsChangeBetweenTwoGetNextIsSeen) {
  if (!EngineReadsAhead()) GTEST_SKIP() << kNotReadAhead;
  ServerGuard server;
  testing::TempDir dir;
  struct Case {
    const char* what;
    bool other_on_socket;  // the other client's calls take the socket path
    bool same_client;      // the change comes through the walker's second handle
    uint16_t op;           // what the other client does to the record ahead
    int record;            // that record (of the records 2i)
    std::string expect;    // the walker's next record, bytes 1-6
    std::string then;      // and the one after it
  };
  // The walker stands on k00010; k00012 is next.
  const Case cases[] = {
      {"an insert ahead", false, false, kOpInsert, 11, "k00011", "k00012"},
      {"an insert ahead over the socket", true, false, kOpInsert, 11, "k00011", "k00012"},
      {"an insert through a second handle", false, true, kOpInsert, 11, "k00011", "k00012"},
      {"a delete ahead", false, false, kOpDelete, 12, "k00014", "k00016"},
      {"a delete ahead over the socket", true, false, kOpDelete, 12, "k00014", "k00016"},
      {"a delete through a second handle", false, true, kOpDelete, 12, "k00014", "k00016"},
      {"an update ahead", false, false, kOpUpdate, 12, "k00012", "k00014"},
      {"an update ahead over the socket", true, false, kOpUpdate, 12, "k00012", "k00014"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh file for each case, walked from k00000.
    const std::string f =
        MakeFile(dir, "c" + std::to_string(round++) + ".dat", 100, server.socket());
    Caller walker(server.socket());
    ASSERT_TRUE(walker.shared());
    ASSERT_EQ(walker.Call(kOpOpen, 0, "", "", f), 0);
    ASSERT_EQ(walker.Call(kOpGetFirst, 0), 0);
    ASSERT_TRUE(walker.AwaitReadAhead(6));
    const uint32_t sent = walker.sent();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(walker.Call(kOpGetNext, 0), 0);
    ASSERT_EQ(walker.record().substr(0, 6), "k00010");
    ASSERT_EQ(walker.sent(), sent) << "the walk was not read ahead: the case shows nothing";

    std::optional<testing::ScopedEnv> socket_only;
    if (c.other_on_socket) socket_only.emplace("RECMGR_CALL_PATH", "socket");
    Caller other(server.socket());
    Caller* changer = c.same_client ? &walker : &other;
    uint8_t walker_pb[128];
    std::memcpy(walker_pb, walker.pb, sizeof walker_pb);
    if (c.same_client) std::memset(walker.pb, 0, sizeof walker.pb);
    ASSERT_EQ(changer->Call(kOpOpen, 0, "", "", f), 0);
    const std::string record = Record(c.record);
    if (c.op == kOpInsert) {
      ASSERT_EQ(changer->Call(kOpInsert, 0, record), 0);
    } else {
      ASSERT_EQ(changer->Call(kOpGetEqual, 0, "", record.substr(0, 6)), 0);
      ASSERT_EQ(changer->Call(c.op, 0, record.substr(0, 6) + "zzzz"), 0);
    }
    if (c.same_client) {
      ASSERT_EQ(walker.Call(kOpClose, 0), 0);
      std::memcpy(walker.pb, walker_pb, sizeof walker_pb);
    }
    ASSERT_EQ(walker.Call(kOpGetNext, 0), 0);
    EXPECT_EQ(walker.record().substr(0, 6), c.expect);
    if (c.op == kOpUpdate) EXPECT_EQ(walker.record().substr(6), "zzzz");
    // And the walk goes on from there as it would.
    ASSERT_EQ(walker.Call(kOpGetNext, 0), 0);
    EXPECT_EQ(walker.record().substr(0, 6), c.then);
  }
}

// The purge's pattern through the server: a walk read ahead deletes the
// records it stands on (the server's walk has passed them by then), and
// right after (before the group commits) another client, over the region
// and over the socket, finds them gone by every kind of read, by either key,
// and may insert one again; the walker goes on from where it stood.
TEST(ReadAheadTest, RecordsAWalkDeletedAreGoneForEveryOtherClientAtOnce) {
  if (!EngineReadsAhead()) GTEST_SKIP() << kNotReadAhead;
  ServerGuard server;
  testing::TempDir dir;
  for (bool other_on_socket : {false, true}) {
    SCOPED_TRACE(other_on_socket ? "the other client on the socket" : "the other on a region");
    const std::string f = MakeFile(dir, other_on_socket ? "s.dat" : "r.dat", 400, server.socket());
    Caller walker(server.socket());
    ASSERT_TRUE(walker.shared());
    ASSERT_EQ(walker.Call(kOpOpen, 0, "", "", f), 0);
    // A change first, so that the walk is read ahead inside a group (as a
    // purge's is after its first Delete), and more records than a batch
    // holds, so that the server's walk still stands inside the file: the
    // walker's Deletes then wait for the other client's first read.
    ASSERT_EQ(walker.Call(kOpInsert, 0, Record(199)), 0);
    ASSERT_EQ(walker.Call(kOpGetFirst, 0), 0);
    ASSERT_TRUE(walker.AwaitReadAhead(6));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(walker.Call(kOpGetNext, 0), 0);
    ASSERT_EQ(walker.record().substr(0, 6), "k00010");
    ASSERT_EQ(walker.Call(kOpDelete, 0), 0);
    ASSERT_EQ(walker.Call(kOpGetNext, 0), 0);
    ASSERT_EQ(walker.record().substr(0, 6), "k00012");
    ASSERT_EQ(walker.Call(kOpDelete, 0), 0);

    std::optional<testing::ScopedEnv> socket_only;
    if (other_on_socket) socket_only.emplace("RECMGR_CALL_PATH", "socket");
    Caller other(server.socket());
    ASSERT_EQ(other.Call(kOpOpen, 0, "", "", f), 0);
    EXPECT_EQ(other.Call(kOpGetEqual, 0, "", "k00010"), kStatusKeyNotFound);
    EXPECT_EQ(other.Call(kOpGetGreaterOrEqual, 0, "", "k00011"), 0);
    EXPECT_EQ(other.record().substr(0, 6), "k00014");
    EXPECT_EQ(other.Call(kOpGetEqual, 0, "", "k00008"), 0);
    EXPECT_EQ(other.Call(kOpGetNext, 0), 0);
    EXPECT_EQ(other.record().substr(0, 6), "k00014");
    EXPECT_EQ(other.Call(kOpGetPrevious, 0), 0);
    EXPECT_EQ(other.record().substr(0, 6), "k00008");
    // Key 1's value v030 is records 10, 50, 90 …'s, in that order.
    EXPECT_EQ(other.Call(kOpGetEqual, 1, "", "v030"), 0);
    EXPECT_EQ(other.record().substr(0, 6), "k00050");
    EXPECT_EQ(other.Call(kOpInsert, 0, Record(12)), 0);
    EXPECT_EQ(other.Call(kOpGetEqual, 0, "", "k00012"), 0);

    ASSERT_EQ(walker.Call(kOpGetNext, 0), 0);
    EXPECT_EQ(walker.record().substr(0, 6), "k00014");
  }
}

// A server that ends (on SIGTERM, or killed) and is reaped answers nothing
// more: a walker's next Get Next is not answered from its batch either.
TEST(ReadAheadTest, AfterTheServerHasEndedNoAnswerComesFromTheBatch) {
  if (!EngineReadsAhead()) GTEST_SKIP() << kNotReadAhead;
  const char* const ends[] = {"SIGTERM", "kill -9"};
  for (const char* end : ends) {
    SCOPED_TRACE(end);
    ServerGuard server;
    testing::TempDir dir;
    const std::string file = MakeFile(dir, "f.dat", 50, server.socket());
    Caller walker(server.socket());
    ASSERT_EQ(walker.Call(kOpOpen, 0, "", "", file), 0);
    ASSERT_EQ(walker.Call(kOpGetFirst, 0), 0);
    ASSERT_TRUE(walker.AwaitReadAhead(3));
    const uint32_t sent = walker.sent();
    ASSERT_EQ(walker.Call(kOpGetNext, 0), 0);
    ASSERT_EQ(walker.sent(), sent) << "the walk was not read ahead: the case shows nothing";
    if (end == ends[0]) {
      ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
      ASSERT_EQ(server.Wait(), 0);
    } else {
      server.Kill();
    }
    EXPECT_NE(walker.Call(kOpGetNext, 0), kStatusOk);
  }
}

// What a server puts into the region for a Get First that starts a walk:
// the answer and its head in the answer area, count answers of the walk in
// the batch area.
struct Area {
  std::vector<uint8_t> answers = std::vector<uint8_t>(4096, 0);  // the answer area
  std::vector<uint8_t> batch = std::vector<uint8_t>(shm::kBatchAreaSize, 0);
  std::vector<uint8_t> answer;   // the answer frame itself
  std::vector<uint8_t> request;  // the Get First it answers
  std::vector<std::vector<uint8_t>> entries;
  std::vector<size_t> at;  // where each entry starts in batch
};

Area MakeArea(uint32_t seq, uint16_t count) {
  Area area;
  wire::Request r;
  r.op = kOpGetFirst;
  r.data_capacity = 64;
  r.key_capacity = 61;
  wire::EncodeRequest(r, area.request);
  uint8_t position[128] = {1};
  wire::Answer a;
  a.position = position;
  wire::EncodeAnswer(a, area.answer);
  std::memcpy(area.answers.data(), area.answer.data(), area.answer.size());
  ahead::Head head;
  head.seq = seq;
  head.epoch = 7;
  head.flags = ahead::kStarts;
  ahead::PutHead(head, area.answers.data() + area.answer.size());
  size_t bytes = 0;
  for (uint16_t i = 0; i < count; ++i) {
    position[0] = static_cast<uint8_t>(2 + i);
    const std::string data = Record(i);
    a.data = {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
    std::vector<uint8_t> entry;
    wire::EncodeAnswer(a, entry);
    std::memcpy(area.batch.data() + bytes, entry.data(), entry.size());
    area.at.push_back(bytes);
    bytes += entry.size();
    area.entries.push_back(entry);
  }
  return area;
}

// The Get Next from the position whose first byte is place.
std::vector<uint8_t> NextFrom(uint8_t place, uint16_t op = kOpGetNext) {
  wire::Request r;
  r.op = op;
  r.data_capacity = 64;
  r.key_capacity = 61;
  uint8_t position[128] = {place};
  r.position = position;
  std::vector<uint8_t> frame;
  wire::EncodeRequest(r, frame);
  return frame;
}

bool Take(ahead::ClientBatch& batch, const Area& area, uint32_t seq) {
  batch.Take(area.request, area.answer, false, area.answers.data(), area.answers.size(), seq);
  return batch.active();
}

bool Serve(ahead::ClientBatch& batch, const Area& area, uint8_t place, uint32_t published,
           std::vector<uint8_t>& answer, uint32_t epoch = 7) {
  return batch.Serve(NextFrom(place), epoch, published, area.batch.data(), area.batch.size(),
                     answer);
}

TEST(ReadAheadTest, TheClientTakesNothingFromABatchItCannotDecode) {
  if (!EngineReadsAhead()) GTEST_SKIP() << kNotReadAhead;
  const size_t head_at = MakeArea(5, 3).answer.size();
  const size_t second = MakeArea(5, 3).at[1];
  struct Case {
    const char* what;
    bool in_batch;  // the byte changed is in the batch area, else in the answer area
    size_t at;
    uint8_t value;
    bool taken;   // a batch starts
    bool served;  // its second answer is used
  };
  const Case cases[] = {
      {"an intact batch", false, 0, 0, true, true},
      {"another mark", false, head_at, 'X', false, false},
      {"another answer number", false, head_at + 4, 6, false, false},
      {"the flags of a Delete's answer", false, head_at + 12, ahead::kGoesOn, false, false},
      {"no flags", false, head_at + 12, 0, false, false},
      {"an answer of another status", false, 8, kStatusEndOfFile, false, false},
      {"an answer's length past the area", true, second + 2, 0x7F, true, false},
      {"an answer's length short of its frame", true, second, 4, true, false},
      {"an answer with another status", true, second + 8, kStatusEndOfFile, true, false},
      {"an answer of another kind", true, second + 4, wire::kKindHello, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Area area = MakeArea(5, 3);
    if (c.at != 0) (c.in_batch ? area.batch : area.answers)[c.at] = c.value;
    if (!c.in_batch) area.answer.assign(area.answers.begin(), area.answers.begin() + head_at);
    ahead::ClientBatch batch;
    ASSERT_EQ(Take(batch, area, 5), c.taken);
    if (!c.taken) continue;
    std::vector<uint8_t> answer;
    ASSERT_TRUE(Serve(batch, area, 1, 3, answer));
    EXPECT_EQ(answer, area.entries[0]);
    // The client's own writes over an answer it has copied change nothing.
    std::fill(area.batch.begin(), area.batch.begin() + area.at[1], 0xA5);
    EXPECT_EQ(answer, area.entries[0]);
    EXPECT_EQ(Serve(batch, area, 2, 3, answer), c.served);
    if (c.served) EXPECT_EQ(answer, area.entries[1]);
    // A garbled answer ends the batch: nothing after it is used either.
    if (!c.served) EXPECT_FALSE(batch.active());
  }
}

TEST(ReadAheadTest, OnlyThePredictedRequestAtTheSameEpochIsAnsweredFromTheBatch) {
  if (!EngineReadsAhead()) GTEST_SKIP() << kNotReadAhead;
  Area area = MakeArea(9, 3);
  struct Case {
    const char* what;
    size_t at;  // a byte of the request changed (0: none)
    uint8_t value;
    uint32_t epoch;
    uint32_t published;
    bool served;
  };
  const Case cases[] = {
      {"the predicted request", 0, 0, 7, 3, true},
      {"a different data length word", 12, 99, 7, 3, true},
      {"an answer not published yet", 0, 0, 7, 0, false},
      {"a raised epoch", 0, 0, 8, 3, false},
      {"a lock bias", 8, 106, 7, 3, false},
      {"Get Previous", 8, kOpGetPrevious, 7, 3, false},
      {"another key number", 10, 1, 7, 3, false},
      {"a smaller data buffer", 14, 63, 7, 3, false},
      {"a smaller key buffer", 16, 60, 7, 3, false},
      {"another process id", 18, 1, 7, 3, false},
      {"the multiplex form", 5, wire::kMultiplexAgain, 7, 3, false},
      {"another position", 28, 2, 7, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ahead::ClientBatch batch;
    ASSERT_TRUE(Take(batch, area, 9));
    std::vector<uint8_t> request = NextFrom(1), answer;
    if (c.at != 0) request[c.at] = c.value;
    EXPECT_EQ(
        batch.Serve(request, c.epoch, c.published, area.batch.data(), area.batch.size(), answer),
        c.served);
  }
  // The batch goes as far as the server has published.
  ahead::ClientBatch batch;
  ASSERT_TRUE(Take(batch, area, 9));
  std::vector<uint8_t> answer;
  for (uint8_t place = 1; place <= 3; ++place) ASSERT_TRUE(Serve(batch, area, place, 3, answer));
  EXPECT_FALSE(Serve(batch, area, 4, 3, answer));
}

// A client that scribbles over its answer area while it walks (the batch
// behind the answers included) harms only itself: the server and the other
// clients go on.
TEST(ReadAheadTest, AClientRewritingItsBatchHarmsOnlyItself) {
  if (!EngineReadsAhead()) GTEST_SKIP() << kNotReadAhead;
  ServerGuard server;
  testing::TempDir dir;
  const std::string file = MakeFile(dir, "f.dat", 300, server.socket());
  Caller bystander(server.socket());
  ASSERT_EQ(bystander.Call(kOpOpen, 0, "", "", file), 0);
  for (int round = 0; round < 4; ++round) {
    Caller attacker(server.socket());
    ASSERT_TRUE(attacker.shared());
    ASSERT_EQ(attacker.Call(kOpOpen, 0, "", "", file), 0);
    shm::Region& region = attacker.channel().region();
    ASSERT_NE(region.batch_area(), nullptr);
    uint8_t* answers = region.answer_area();
    uint8_t* batch = region.batch_area();
    auto published = region.word(&shm::RegionState::published);
    std::atomic<bool> done{false};
    std::thread racer([&] {
      // Bytes of the answer area (answers and heads), of the batch area, and
      // the published word, each now and then.
      uint32_t i = static_cast<uint32_t>(round);
      while (!done.load(std::memory_order_relaxed)) {
        ++i;
        size_t at = (i * 2654435761u) % 8192;
        uint8_t* where = i % 2 == 0 ? answers + at % 1024 : batch + at;
        std::atomic_ref<uint8_t>(*where).store(static_cast<uint8_t>(i), std::memory_order_relaxed);
        if (i % 64 == 0) published.store(i % 1000, std::memory_order_relaxed);
      }
    });
    uint16_t status = attacker.Call(kOpGetFirst, 0);
    for (int call = 0; call < 300 && status != 0xFFFF; ++call)
      status = attacker.Call(kOpGetNext, 0);
    done = true;
    racer.join();
    // The bystander's walk is whole and in order.
    uint16_t s = bystander.Call(kOpGetFirst, 0);
    int seen = 0;
    std::string before;
    for (; s == kStatusOk; s = bystander.Call(kOpGetNext, 0), ++seen) {
      ASSERT_LT(before, bystander.record());
      before = bystander.record();
    }
    EXPECT_EQ(s, kStatusEndOfFile);
    EXPECT_EQ(seen, 300);
  }
  EXPECT_TRUE(testing::Answers(server.socket()));
}

// The purge's walk, read ahead, deleting the records it stands on and, at
// times, a record further back in its batch, while a second walker read
// ahead, over the same key, and a third client, over the region or the
// socket, seek, insert records again under the values deleted and update
// records beside the walks: every answer is the one the file's records at
// that moment give, whichever walk the server's own walk last followed and
// whichever Deletes still wait for the group's commit.
TEST(ReadAheadTest, WalksAndSeeksBesideAPurgeSeeExactlyTheRecordsLeft) {
  if (!EngineReadsAhead()) GTEST_SKIP() << kNotReadAhead;
  ServerGuard server;
  testing::TempDir dir;
  for (const bool other_on_socket : {false, true}) {
    SCOPED_TRACE(other_on_socket ? "the third client on the socket" : "the third on a region");
    const std::string f = MakeFile(dir, other_on_socket ? "s.dat" : "r.dat", 400, server.socket());
    // The records by key 0, and the order of their key 1's duplicates.
    struct Held {
      std::string data;
      uint64_t order;
    };
    std::map<std::string, Held> held;
    uint64_t order = 0;
    for (int i = 0; i < 400; ++i) held[Record(2 * i).substr(0, 6)] = {Record(2 * i), order++};
    auto first_after = [&](const std::string& key) -> const Held* {
      auto it = held.upper_bound(key);
      return it == held.end() ? nullptr : &it->second;
    };
    Caller purge(server.socket()), walker(server.socket());
    std::optional<testing::ScopedEnv> socket_only;
    if (other_on_socket) socket_only.emplace("RECMGR_CALL_PATH", "socket");
    Caller other(server.socket());
    socket_only.reset();
    ASSERT_TRUE(purge.shared() && walker.shared());
    for (Caller* c : {&purge, &walker, &other}) ASSERT_EQ(c->Call(kOpOpen, 0, "", "", f), 0);
    // What each walker stands on ("": before the first record).
    std::string purge_at, walker_at, purge_deleted;
    std::vector<std::string> purge_passed;
    std::mt19937 rng(5);
    int deletes = 0, ahead = 0;
    auto step = [&](Caller& c, std::string& at, const char* who) {
      const uint32_t sent = c.sent();
      const bool first = at.empty();
      const uint16_t status = first ? c.Call(kOpGetFirst, 0) : c.Call(kOpGetNext, 0);
      ahead += c.sent() == sent;
      // A walk's first answers come from a batch, however slow the machine.
      if (first && status == 0) c.AwaitReadAhead(3);
      const Held* want = first_after(at.empty() ? std::string() : at);
      if (want == nullptr) {
        EXPECT_EQ(status, kStatusEndOfFile) << who << " after " << at;
        at.clear();
        return false;
      }
      EXPECT_EQ(status, 0) << who << " after " << at;
      EXPECT_EQ(c.record(), want->data) << who << " after " << at;
      at = want->data.substr(0, 6);
      return true;
    };
    for (int call = 0; call < 1500 && !::testing::Test::HasFailure(); ++call) {
      const uint32_t what = rng() % 100;
      if (what < 40) {
        if (!step(purge, purge_at, "the purge")) purge_passed.clear();
        if (!purge_at.empty()) purge_passed.push_back(purge_at);
        if (rng() % 2 == 0 && !purge_at.empty()) {
          ASSERT_EQ(purge.Call(kOpDelete, 0), 0) << "the purge's Delete of " << purge_at;
          held.erase(purge_at);
          purge_deleted = purge_at;
          purge_passed.pop_back();
          ++deletes;
        }
      } else if (what < 45 && purge_passed.size() > 2) {
        // A record the purge passed: found again by the purge's own handle,
        // which then goes on from there.
        const std::string back = purge_passed[purge_passed.size() - 1 - rng() % 3];
        if (held.count(back) == 0) continue;
        ASSERT_EQ(purge.Call(kOpGetEqual, 0, "", back), 0);
        ASSERT_EQ(purge.Call(kOpDelete, 0), 0) << "the purge's Delete of " << back;
        held.erase(back);
        purge_deleted = purge_at = back;
        ++deletes;
      } else if (what < 75) {
        step(walker, walker_at, "the walker");
      } else if (what < 85) {
        // A seek of the third client by key 0 at a value that is or was,
        // often one the purge has just deleted.
        const std::string key = rng() % 2 == 0 && !purge_deleted.empty()
                                    ? purge_deleted
                                    : Record(static_cast<int>(rng() % 800)).substr(0, 6);
        const uint16_t ops[] = {kOpGetEqual, kOpGetGreater, kOpGetGreaterOrEqual, kOpGetLess,
                                kOpGetLessOrEqual};
        const uint16_t op = ops[rng() % 5];
        const uint16_t status = other.Call(op, 0, "", key);
        auto it = op == kOpGetEqual            ? held.find(key)
                  : op == kOpGetGreater        ? held.upper_bound(key)
                  : op == kOpGetGreaterOrEqual ? held.lower_bound(key)
                  : op == kOpGetLess           ? held.lower_bound(key)
                                               : held.upper_bound(key);
        if (op == kOpGetLess || op == kOpGetLessOrEqual)
          it = it == held.begin() ? held.end() : std::prev(it);
        if (it == held.end()) {
          EXPECT_EQ(status, op == kOpGetEqual ? kStatusKeyNotFound : kStatusEndOfFile)
              << "seek " << op << " at " << key;
        } else {
          EXPECT_EQ(status, 0) << "seek " << op << " at " << key;
          EXPECT_EQ(other.record(), it->second.data) << "seek " << op << " at " << key;
        }
      } else if (what < 92) {
        // An insert, often of a value the purge deleted, sometimes beside
        // the walks.
        const std::string record = Record(static_cast<int>(rng() % 800));
        const bool taken = held.count(record.substr(0, 6)) > 0;
        EXPECT_EQ(other.Call(kOpInsert, 0, record), taken ? kStatusDuplicateKey : 0) << record;
        if (!taken) held[record.substr(0, 6)] = {record, order++};
      } else if (what < 97 && !held.empty()) {
        // An update of a neighbour: key 1 (modifiable, duplicates) changes.
        auto it = held.lower_bound(walker_at);
        if (it == held.end()) it = held.begin();
        char v[5];
        std::snprintf(v, sizeof v, "v%03u", static_cast<unsigned>(rng() % 40));
        ASSERT_EQ(other.Call(kOpGetEqual, 0, "", it->first), 0);
        const std::string record = it->first + v;
        EXPECT_EQ(other.Call(kOpUpdate, 0, record), 0) << record;
        if (record.substr(6) != it->second.data.substr(6)) it->second.order = order++;
        it->second.data = record;
      } else {
        // The first record of a key 1 value: its duplicates in the order
        // they came to it.
        char v[5];
        std::snprintf(v, sizeof v, "v%03u", static_cast<unsigned>(rng() % 40));
        const Held* want = nullptr;
        for (const auto& [key, h] : held)
          if (h.data.substr(6) == v && (want == nullptr || h.order < want->order)) want = &h;
        const uint16_t status = other.Call(kOpGetEqual, 1, "", v);
        EXPECT_EQ(status, want == nullptr ? kStatusKeyNotFound : 0) << v;
        if (want != nullptr) {
          EXPECT_EQ(other.record(), want->data) << v;
        }
      }
    }
    // The case shows something only when Deletes were made from batches.
    EXPECT_GT(deletes, 100);
    EXPECT_GT(ahead, 0) << "no answer came from a batch";
    for (Caller* c : {&purge, &walker, &other}) ASSERT_EQ(c->Call(kOpClose, 0), 0);
    // Opened again: the file holds what the model does.
    std::unique_ptr<DataFile> file;
    std::string why;
    ASSERT_EQ(DataFile::Open(f, file, why), 0) << why;
    std::vector<std::string> got, want;
    Found found;
    for (uint16_t s = file->Find(0, Seek::kFirst, "", 0, found); s == 0;
         s = file->Find(0, Seek::kAfter, std::string(found.place), found.seq, found))
      got.push_back(found.data);
    for (const auto& [key, h] : held) want.push_back(h.data);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace recmgr
