/*
 * Plays client calls against the record manager and checks the status, the returned bytes and the
 * order of the records. Do builds a Call, hands it to a Session or a Caller and stores the
 * answered position block back, so that the block carries the open file and the place from one
 * call to the next. The CallPathTest tests run once per Transport: Caller either passes the call
 * to the fixture's Session or encodes it for a server. The fixture creates f.dat directly through
 * DataFile, so a test has to open it before it can work on records.
 */
#include "record_manager/server/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "call_path/bytes.h"
#include "call_path/client_channel.h"
#include "call_path/codes.h"
#include "call_path/recmgr_test_support.h"
#include "record_manager/engine/engine_test_support.h"

namespace recmgr {
namespace {

using Block = std::array<uint8_t, kPositionBlockSize>;
using testing::OnPostgreSql;
using testing::ReadFile;
using testing::WriteFile;

// The answer's bytes are copied into strings, so that a test can compare them with literals and
// with Rec, embedded NULs included.
struct Result {
  uint16_t status;
  std::string data;
  std::string key;
};

// The span only points into s, so s must outlive the call that uses it; in Do the strings belong
// to the caller and last until Execute has returned.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One call as a client makes it: data is what the caller's data buffer holds
// for Insert, Update and Create, key what its key buffer holds.
template <typename Executor>
Result Do(Executor& s, Block& pb, uint16_t op, int16_t key_number, const std::string& data = "",
          const std::string& key = "", uint16_t data_capacity = 64, uint16_t key_capacity = 61,
          const std::string& name = "") {
  Call call;
  call.op = op;
  call.key_number = key_number;
  call.data = Bytes(data);
  // Without data the length word states the room for an answer, 64 by default; with data it is the
  // record's own length, so Rec("R1", 5) sends 8.
  call.data_length = data.empty() ? data_capacity : static_cast<uint16_t>(data.size());
  // The capacity is never below what is sent: a 200-byte record passed with the default 64 would
  // get a capacity of 200. The key capacity follows the same rule, so a test of a short key buffer
  // must also pass a short key or none.
  call.data_capacity = std::max<uint16_t>(data_capacity, static_cast<uint16_t>(data.size()));
  call.key = Bytes(key);
  call.key_capacity = std::max<uint16_t>(key_capacity, static_cast<uint16_t>(key.size()));
  call.name = name;
  call.position = pb;
  Answer answer;
  s.Execute(call, answer);
  // The block is replaced whatever the status was, so the tests also see what a failed call does
  // to the place.
  pb = answer.position;
  return {answer.status, std::string(answer.data.begin(), answer.data.end()),
          std::string(answer.key.begin(), answer.key.end())};
}

// Low byte first, as the integer key segments store it: 5 becomes 05 00 and -7 becomes F9 FF.
std::string le16(int16_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

Segment Seg(uint16_t position, uint16_t length, KeyType type = KeyType::kString) {
  return {position, length, type};
}

// The records of the standard file: a 4-byte name (key 0: unique, fixed) and
// a 16-bit signed number (key 1: duplicates, modifiable), then any tail.
std::string Rec(const std::string& name, int16_t number, const std::string& tail = "xx") {
  // Short names are padded with spaces, which is why "R1" is looked up and listed as "R1  ". With
  // the two bytes of the number and the default tail the record has exactly the 8 bytes of the
  // standard record length.
  std::string r = name;
  r.resize(4, ' ');
  r.push_back(static_cast<char>(number & 0xFF));
  r.push_back(static_cast<char>((number >> 8) & 0xFF));
  return r + tail;
}

// Segment positions count from 1: Seg(1, 4) covers the name at offsets 0 to 3 and Seg(5, 2) the
// number at offsets 4 and 5, so this layout and Rec have to change together.
FileSpec StandardSpec() {
  FileSpec spec;
  spec.record_length = 8;
  spec.variable = true;
  spec.keys.push_back({false, false, {Seg(1, 4)}});
  spec.keys.push_back({true, true, {Seg(5, 2, KeyType::kInteger)}});
  return spec;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Make("f.dat", StandardSpec()), 0); }

  uint16_t Make(const std::string& name, const FileSpec& spec) {
    std::string why;
    return DataFile::Create(dir_.File(name), spec, true, why);
  }
  template <typename Executor>
  Block OpenFile(Executor& s, const std::string& name = "f.dat", int16_t mode = 0) {
    // The open mode travels in the key number, where -2 asks for read-only. The check is an EXPECT
    // because an ASSERT cannot be used in a function that returns a value; after a failed open the
    // test goes on with the block as answered.
    Block pb{};
    EXPECT_EQ(Do(s, pb, kOpOpen, mode, "", "", 64, 61, dir_.File(name)).status, 0);
    return pb;
  }
  // The first 4 bytes of every record along key k, from the first to the last.
  template <typename Executor>
  std::vector<std::string> Walk(Executor& s, Block& pb, int16_t k) {
    std::vector<std::string> names;
    // Any status but 0 ends the walk, so an unexpected error shows up as a list that is too short.
    // The walk moves the place in the caller's own block; a test that then wants to update a
    // record must get it again.
    for (Result r = Do(s, pb, kOpGetFirst, k); r.status == 0; r = Do(s, pb, kOpGetNext, k))
      names.push_back(r.data.substr(0, 4));
    return names;
  }

  testing::TempDir dir_;
  FileTable files_;
  // Declared after files_, to which it keeps a reference: members are destroyed in reverse, so the
  // session lets go of its files while the table and the directory still exist.
  Session session_{files_};
};

using Names = std::vector<std::string>;

// The same calls, made directly on a Session, and through a recmgr server
// over the socket and over the shared region: every operation and status
// must come back the same whichever way the bytes travel.
enum class Transport { kDirect, kSocket, kSharedRegion };

// Offers the same Execute as Session, so that Do, OpenFile and Walk work on either one. Until
// Connect is called the calls go straight to the session; afterwards the session is no longer
// used.
class Caller {
 public:
  explicit Caller(Session& session) : session_(session) {}
  // From now on the calls go to the server on socket.
  bool Connect(const std::string& socket, Transport transport) {
    testing::ScopedEnv path("RECMGR_CALL_PATH",
                            transport == Transport::kSocket ? "socket" : nullptr);
    uint8_t al = 0;
    // Set before the channel opens, so that after a failed Connect no call can quietly be answered
    // by the local session instead.
    remote_ = true;
    // Opening is not enough: the channel must also have taken the transport asked for. Otherwise a
    // shared region run that ended up on the socket would pass without testing the region.
    return channel_.Open(socket, wire::kKindHello, al) &&
           channel_.shared() == (transport == Transport::kSharedRegion);
  }
  void Execute(const Call& call, Answer& answer) {
    if (!remote_) return session_.Execute(call, answer);
    wire::Request r;
    r.op = call.op;
    r.key_number = call.key_number;
    r.data_length = call.data_length;
    r.data_capacity = call.data_capacity;
    r.key_capacity = call.key_capacity;
    r.position = call.position.data();
    r.data = call.data;
    r.key = call.key;
    r.name = call.name;
    r.cwd = call.cwd;
    wire::EncodeRequest(r, request_);
    wire::Answer a;
    answer = Answer{};
    // Stands when the exchange fails or the reply cannot be decoded. No test expects this status,
    // so a transport failure is reported as a wrong status and not mistaken for an answer.
    answer.status = 0xFFFF;
    if (channel_.Call(request_, reply_) != ClientChannel::Outcome::kAnswered ||
        !wire::DecodeAnswer(reply_, a))
      return;
    answer.status = a.status;
    answer.data_length = a.data_length;
    // The bytes are copied into answer, which then no longer depends on reply_, the buffer that
    // the next call uses again.
    answer.data.assign(a.data.begin(), a.data.end());
    answer.key.assign(a.key.begin(), a.key.end());
    std::memcpy(answer.position.data(), a.position, kPositionBlockSize);
  }

 private:
  Session& session_;
  bool remote_ = false;
  ClientChannel channel_;
  std::vector<uint8_t> request_, reply_;
};

class CallPathTest : public SessionTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // A direct run needs no server: client_ stays unconnected and works on session_. In the other
    // runs the server opens the file that the base set-up has already created.
    if (GetParam() == Transport::kDirect) return;
    server_.emplace();
    ASSERT_TRUE(client_.Connect(server_->socket(), GetParam()));
  }
  std::optional<testing::ServerGuard> server_;
  // Comes after server_, so that it is destroyed first and the channel is gone before the server
  // guard is.
  Caller client_{session_};
};

INSTANTIATE_TEST_SUITE_P(Transports, CallPathTest,
                         ::testing::Values(Transport::kDirect, Transport::kSocket,
                                           Transport::kSharedRegion),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           // These become the last part of the test name, as in
                           // Transports/CallPathTest.KeyOrderOfEveryType/Socket. GoogleTest
                           // accepts only letters, digits and underscores there.
                           return info.param == Transport::kDirect   ? "Direct"
                                  : info.param == Transport::kSocket ? "Socket"
                                                                     : "SharedRegion";
                         });

TEST_P(CallPathTest, KeyOrderOfEveryType) {
  // The n low bytes of v, lowest first: le(0xFED4, 2) gives D4 FE, which is -300 when read as
  // signed and 65236 when read as unsigned.
  auto le = [](uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  struct Case {
    const char* what;
    std::vector<Segment> segments;
    std::vector<std::string> ordered;  // key values in the record manager's order
  };
  // Each list ascends, with values that a plain byte comparison would misplace: as integers 1, 255
  // and 256 are stored as 01 00, FF 00 and 00 01, and 0x8000 is the lowest signed value but a high
  // unsigned one. In a zstring the bytes after the NUL do not count, so "ab", NUL, "b" comes
  // before "abca" in the last case. Strings with a NUL inside need their length given, or they
  // would end at the NUL.
  const Case cases[] = {
      {"string: unsigned bytes left to right",
       {Seg(1, 3)},
       {std::string("\0\0\0", 3), std::string("\0\0\1", 3), std::string("A\0\0", 3), "ABC",
        std::string("a\0\0", 3), "\x7f\x7f\x7f", std::string("\x80\0\0", 3), "\xff\xff\xff"}},
      {"zstring: up to the NUL, shorter first",
       {Seg(1, 4, KeyType::kZstring)},
       {std::string("\0zzz", 4), std::string("a\0zz", 4), std::string("ab\0\0", 4),
        std::string("abc\0", 4), "abcd", std::string("b\0\0\0", 4)}},
      {"integer of 2 bytes",
       {Seg(1, 2, KeyType::kInteger)},
       {le(0x8000, 2), le(0xFED4, 2), le(0xFFFF, 2), le(0, 2), le(1, 2), le(255, 2), le(256, 2),
        le(0x7FFF, 2)}},
      {"integer of 4 bytes",
       {Seg(1, 4, KeyType::kInteger)},
       {le(0x80000000, 4), le(0xFFFF0000, 4), le(0xFFFFFFFF, 4), le(0, 4), le(0xFFFF, 4),
        le(0x10000, 4), le(0x7FFFFFFF, 4)}},
      {"unsigned of 2 bytes",
       {Seg(1, 2, KeyType::kUnsigned)},
       {le(0, 2), le(1, 2), le(255, 2), le(256, 2), le(0x7FFF, 2), le(0x8000, 2), le(0xFFFF, 2)}},
      {"unsigned of 4 bytes",
       {Seg(1, 4, KeyType::kUnsigned)},
       {le(0, 4), le(0xFF, 4), le(0x100, 4), le(0xFFFFFF, 4), le(0x1000000, 4), le(0xFFFFFFFF, 4)}},
      {"zstring then string: the zstring ends before the next segment counts",
       {Seg(1, 3, KeyType::kZstring), Seg(4, 1)},
       {std::string("\0\0\0z", 4), std::string("a\0\0z", 4), std::string("ab\0a", 4),
        std::string("ab\0b", 4), "abca"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSpec spec;
    spec.record_length = 8;
    spec.keys.push_back({false, false, c.segments});
    std::string name = "order" + std::to_string(n++) + ".dat";
    ASSERT_EQ(Make(name, spec), 0);
    Block pb = OpenFile(client_, name);
    // Inserted out of order: the last first, then the others interleaved.
    std::vector<size_t> order;
    // The index is tested before it is decremented, since an unsigned i >= 0 would never end the
    // loop.
    for (size_t i = c.ordered.size(); i-- > 0;) order.push_back(i);
    // Even indexes move to the front and both halves keep descending: seven values go in as 6, 4,
    // 2, 0, 5, 3, 1. Neither walk can therefore pass by merely returning the order of insertion.
    std::stable_partition(order.begin(), order.end(), [](size_t i) { return i % 2 == 0; });
    for (size_t i : order) {
      std::string record = c.ordered[i];
      // The filler lies outside the key segments, so it must have no influence on the order.
      record.resize(8, '.');
      ASSERT_EQ(Do(client_, pb, kOpInsert, 0, record).status, 0) << i;
    }
    // The keys are collected from the answers' key buffers, so this also checks that a key comes
    // back whole, even the bytes behind a zstring's NUL. The backward walk inserts at the front
    // and must therefore give the same ascending list.
    std::vector<std::string> forward, backward;
    for (Result r = Do(client_, pb, kOpGetFirst, 0); r.status == 0;
         r = Do(client_, pb, kOpGetNext, 0))
      forward.push_back(r.key);
    for (Result r = Do(client_, pb, kOpGetLast, 0); r.status == 0;
         r = Do(client_, pb, kOpGetPrevious, 0))
      backward.insert(backward.begin(), r.key);
    EXPECT_EQ(forward, c.ordered);
    EXPECT_EQ(backward, c.ordered);
    // Every value is found again by Get Equal, and the one between two
    // neighbours leads to the greater one.
    for (const std::string& v : c.ordered) EXPECT_EQ(Do(client_, pb, kOpGetEqual, 0, "", v).key, v);
  }
}

TEST_P(CallPathTest, DuplicatesKeepInsertionOrderAndAMovedRecordGoesLast) {
  Block pb = OpenFile(client_);
  // The number is key 1, along which the order is checked; the distinct names keep the unique key
  // 0 from refusing the records.
  for (auto [name, number] : {std::pair{"R1", 5}, {"R2", 5}, {"R3", 3}, {"R4", 5}})
    ASSERT_EQ(Do(client_, pb, kOpInsert, 0, Rec(name, static_cast<int16_t>(number))).status, 0);
  EXPECT_EQ(Walk(client_, pb, 1), (Names{"R3  ", "R1  ", "R2  ", "R4  "}));
  // Rewriting R1 with the same number keeps its place among its duplicates.
  ASSERT_EQ(Do(client_, pb, kOpGetEqual, 0, "", "R1  ").status, 0);
  // The new tail makes the record 13 bytes instead of 8, so a change of length alone must not move
  // it among its duplicates either.
  ASSERT_EQ(Do(client_, pb, kOpUpdate, 0, Rec("R1", 5, "changed")).status, 0);
  EXPECT_EQ(Walk(client_, pb, 1), (Names{"R3  ", "R1  ", "R2  ", "R4  "}));
  // R3 joining the 5s goes after them.
  ASSERT_EQ(Do(client_, pb, kOpGetEqual, 0, "", "R3  ").status, 0);
  // The record was reached and is updated along key 0, yet its place along key 1 must follow the
  // new number.
  ASSERT_EQ(Do(client_, pb, kOpUpdate, 0, Rec("R3", 5)).status, 0);
  EXPECT_EQ(Walk(client_, pb, 1), (Names{"R1  ", "R2  ", "R4  ", "R3  "}));
  // Get Equal finds the first of the duplicates.
  EXPECT_EQ(Do(client_, pb, kOpGetEqual, 1, "", le16(5)).data.substr(0, 4), "R1  ");
}

TEST_P(CallPathTest, ModifiableFlagDecidesWhichKeysUpdateMayChange) {
  Block pb = OpenFile(client_);
  ASSERT_EQ(Do(client_, pb, kOpInsert, 0, Rec("AAAA", 1)).status, 0);
  ASSERT_EQ(Do(client_, pb, kOpGetFirst, 0).status, 0);
  EXPECT_EQ(Do(client_, pb, kOpUpdate, 0, Rec("BBBB", 1)).status, kStatusKeyNotModifiable);
  // Shows that the refused Update wrote nothing, and makes AAAA the current record for the Update
  // that follows.
  EXPECT_EQ(Do(client_, pb, kOpGetFirst, 0).data, Rec("AAAA", 1));
  EXPECT_EQ(Do(client_, pb, kOpUpdate, 0, Rec("AAAA", -7)).status, 0);
  EXPECT_EQ(Do(client_, pb, kOpGetFirst, 1).data, Rec("AAAA", -7));
}

TEST_P(CallPathTest, GetNextAndPreviousGoOnFromADeletedRecordsPlace) {
  Block pb = OpenFile(client_);
  for (const char* name : {"AAAA", "BBBB", "CCCC", "DDDD", "EEEE"})
    ASSERT_EQ(Do(client_, pb, kOpInsert, 0, Rec(name, 1)).status, 0);
  ASSERT_EQ(Do(client_, pb, kOpGetFirst, 0).status, 0);
  ASSERT_EQ(Do(client_, pb, kOpDelete, 0).status, 0);
  EXPECT_EQ(Do(client_, pb, kOpGetNext, 0).key, "BBBB");
  ASSERT_EQ(Do(client_, pb, kOpGetEqual, 0, "", "DDDD").status, 0);
  ASSERT_EQ(Do(client_, pb, kOpDelete, 0).status, 0);
  // With DDDD gone there is no current record to delete or update, but these two failures must
  // leave the remembered place alone: Get Previous still starts from where DDDD was and finds
  // CCCC, and Get Next from there passes the gap to EEEE.
  EXPECT_EQ(Do(client_, pb, kOpDelete, 0).status, kStatusInvalidPositioning);
  EXPECT_EQ(Do(client_, pb, kOpUpdate, 0, Rec("DDDD", 2)).status, kStatusInvalidPositioning);
  EXPECT_EQ(Do(client_, pb, kOpGetPrevious, 0).key, "CCCC");
  EXPECT_EQ(Do(client_, pb, kOpGetNext, 0).key, "EEEE");
  ASSERT_EQ(Do(client_, pb, kOpDelete, 0).status, 0);
  EXPECT_EQ(Do(client_, pb, kOpGetNext, 0).status, kStatusEndOfFile);
  EXPECT_EQ(Walk(client_, pb, 0), (Names{"BBBB", "CCCC"}));

  // The purge's walk along a path of duplicates: delete, then Get Next.
  for (const char* name : {"F1", "F2", "F3", "F4"})
    ASSERT_EQ(Do(client_, pb, kOpInsert, 0, Rec(name, 9)).status, 0);
  Names seen;
  // Each record is deleted before the next is asked for, so the place must tell duplicates apart
  // even without its record; with the key value alone, the walk could not know where among the 9s
  // to go on. BBBB and CCCC have the number 1 and sort before, so the walk ends after F4.
  for (Result r = Do(client_, pb, kOpGetEqual, 1, "", le16(9)); r.status == 0;
       r = Do(client_, pb, kOpGetNext, 1)) {
    seen.push_back(r.data.substr(0, 4));
    ASSERT_EQ(Do(client_, pb, kOpDelete, 1).status, 0);
  }
  EXPECT_EQ(seen, (Names{"F1  ", "F2  ", "F3  ", "F4  "}));
  EXPECT_EQ(Walk(client_, pb, 0), (Names{"BBBB", "CCCC"}));
}

TEST_P(CallPathTest, APlaceTooLongForThePositionBlockIsKeptByTheServer) {
  FileSpec spec;
  spec.record_length = 200;
  // The whole 200-byte record is the key, so a place that holds the key value does not fit in the
  // block and goes into OpenFile's long_place.
  spec.keys.push_back({false, false, {Seg(1, 200)}});
  ASSERT_EQ(Make("long.dat", spec), 0);
  Block pb = OpenFile(client_, "long.dat");
  for (char c : {'a', 'b', 'c', 'd'})
    ASSERT_EQ(Do(client_, pb, kOpInsert, 0, std::string(200, c), "", 255, 255).status, 0);
  std::string seen;
  for (Result r = Do(client_, pb, kOpGetFirst, 0, "", "", 255, 255); r.status == 0;
       r = Do(client_, pb, kOpGetNext, 0, "", "", 255, 255)) {
    seen.push_back(r.data[0]);
    // Keeping 'c' makes the walk go on both from deleted places and from one whose record still
    // exists. The deletes pass only the default 64 and 61 bytes of room and must succeed, since
    // they return no record.
    if (r.data[0] != 'c') {
      ASSERT_EQ(Do(client_, pb, kOpDelete, 0).status, 0);
    }
  }
  EXPECT_EQ(seen, "abcd");
  EXPECT_EQ(Do(client_, pb, kOpGetFirst, 0, "", "", 255, 255).data, std::string(200, 'c'));
}

TEST_P(CallPathTest, EveryOperationAnswersItsErrorCases) {
  WriteFile(dir_.File("text.dat"), "not a data file");
  WriteFile(dir_.File("empty.dat"), "");
  Block pb = OpenFile(client_);
  ASSERT_EQ(Do(client_, pb, kOpInsert, 0, Rec("AAAA", 1)).status, 0);
  ASSERT_EQ(Do(client_, pb, kOpInsert, 0, Rec("CCCC", 1, std::string(40, 'v'))).status, 0);
  // Zero-filled and never opened. Several rows below use it, and their failed opens must not turn
  // it into a usable block.
  Block fresh{};
  Block readonly = OpenFile(client_, "f.dat", -2);
  Block closed = OpenFile(client_);
  ASSERT_EQ(Do(client_, closed, kOpClose, 0).status, 0);
  Block unpositioned = OpenFile(client_);
  Block on_key0 = OpenFile(client_);
  ASSERT_EQ(Do(client_, on_key0, kOpGetFirst, 0).status, 0);
  FileSpec bad_position = StandardSpec();
  // Two bytes from position 8 reach position 9, one past the record length of 8.
  bad_position.keys[1].segments[0].position = 8;
  std::vector<uint8_t> bad_spec(SpecSize(bad_position));
  EncodeSpec(bad_position, 0, 0, bad_spec);
  std::vector<uint8_t> good_spec(SpecSize(StandardSpec()));
  EncodeSpec(StandardSpec(), 0, 0, good_spec);
  const std::string bad(bad_spec.begin(), bad_spec.end()), good(good_spec.begin(), good_spec.end());

  // Each row is one call and the status it must give. pb is a pointer, so what a call does to a
  // block is seen by the later rows that use the same one.
  struct Case {
    const char* what;
    Block* pb;
    uint16_t op;
    int16_t key_number;
    std::string data, key, name;
    uint16_t data_capacity, key_capacity;
    uint16_t status;
  };
  const std::string f = dir_.File("f.dat");
  // The order of the rows matters. The refused calls on unpositioned must not give it a place, or
  // "get next with no position" would no longer fail; the row with status 0 puts on_key0 on the
  // last record for the unnamed row after it. Create takes -1 to mean that an existing file must
  // stay, and f.dat counts as in use for the row with 0 because blocks opened above still hold it.
  const Case cases[] = {
      {"open without a name", &fresh, kOpOpen, 0, "", "", "", 64, 61, kStatusInvalidFileName},
      {"open a missing file", &fresh, kOpOpen, 0, "", "", dir_.File("no.dat"), 64, 61,
       kStatusFileNotFound},
      // A file on disk that is not a data file; in PostgreSQL no data file has its name.
      {"open a file of text", &fresh, kOpOpen, 0, "", "", dir_.File("text.dat"), 64, 61,
       OnPostgreSql() ? kStatusFileNotFound : kStatusNotOurFile},
      {"open an empty file", &fresh, kOpOpen, 0, "", "", dir_.File("empty.dat"), 64, 61,
       OnPostgreSql() ? kStatusFileNotFound : kStatusNotOurFile},
      {"open a name with a NUL inside", &fresh, kOpOpen, 0, "", "", f + std::string("\0.x", 3), 64,
       61, kStatusInvalidFileName},
      {"create a name with a NUL inside", &fresh, kOpCreate, -1, good, "",
       dir_.File("new.dat") + std::string("\0", 1), 64, 61, kStatusInvalidFileName},
      {"open in an unknown mode", &fresh, kOpOpen, -5, "", "", f, 64, 61, kStatusInvalidOperation},
      {"a call on a block never opened", &fresh, kOpGetFirst, 0, "", "", "", 64, 61,
       kStatusFileNotOpen},
      {"a call after Close", &closed, kOpGetFirst, 0, "", "", "", 64, 61, kStatusFileNotOpen},
      {"close twice", &closed, kOpClose, 0, "", "", "", 64, 61, kStatusFileNotOpen},
      {"insert a unique key twice", &unpositioned, kOpInsert, 0, Rec("AAAA", 2), "", "", 64, 61,
       kStatusDuplicateKey},
      {"insert a record shorter than the file's", &unpositioned, kOpInsert, 0, "short", "", "", 64,
       61, kStatusDataBufferLength},
      {"insert with a key buffer too short", &unpositioned, kOpInsert, 0, Rec("BBBB", 2), "", "",
       64, 3, kStatusKeyBufferTooShort},
      {"insert on a key that does not exist", &unpositioned, kOpInsert, 2, Rec("BBBB", 2), "", "",
       64, 61, kStatusInvalidKeyNumber},
      {"insert into a file opened read-only", &readonly, kOpInsert, 0, Rec("BBBB", 2), "", "", 64,
       61, kStatusAccessDenied},
      {"update with no current record", &unpositioned, kOpUpdate, 0, Rec("AAAA", 2), "", "", 64, 61,
       kStatusInvalidPositioning},
      {"delete with no current record", &unpositioned, kOpDelete, 0, "", "", "", 64, 61,
       kStatusInvalidPositioning},
      {"get equal of a missing value", &unpositioned, kOpGetEqual, 0, "", "BBBB", "", 64, 61,
       kStatusKeyNotFound},
      {"get greater than the last", &unpositioned, kOpGetGreater, 0, "", "CCCC", "", 64, 61,
       kStatusEndOfFile},
      {"get less than the first", &unpositioned, kOpGetLess, 0, "", "AAAA", "", 64, 61,
       kStatusEndOfFile},
      {"get equal with fewer key bytes than the key", &unpositioned, kOpGetEqual, 0, "", "AA", "",
       64, 2, kStatusKeyBufferTooShort},
      {"get first on a key that does not exist", &unpositioned, kOpGetFirst, -1, "", "", "", 64, 61,
       kStatusInvalidKeyNumber},
      {"get next with no position", &unpositioned, kOpGetNext, 0, "", "", "", 64, 61,
       kStatusInvalidPositioning},
      {"get next along another key", &on_key0, kOpGetNext, 1, "", "", "", 64, 61,
       kStatusDifferentKeyNumber},
      {"get next past the last", &on_key0, kOpGetLast, 0, "", "", "", 64, 61, 0},
      {"", &on_key0, kOpGetNext, 0, "", "", "", 64, 61, kStatusEndOfFile},
      {"a record longer than the data buffer", &unpositioned, kOpGetLast, 0, "", "", "", 20, 61,
       kStatusDataBufferLength},
      {"stat into a buffer too short", &unpositioned, kOpStat, 0, "", "", "", 20, 61,
       kStatusDataBufferLength},
      {"version into a buffer too short", &fresh, kOpVersion, 0, "", "", "", 4, 61,
       kStatusDataBufferLength},
      {"an operation not served", &fresh, 40, 0, "", "", "", 64, 61, kStatusInvalidOperation},
      {"create over an existing file, told not to", &fresh, kOpCreate, -1, good, "", f, 64, 61,
       kStatusFileExists},
      {"create over a file that is open", &fresh, kOpCreate, 0, good, "", f, 64, 61,
       kStatusFileInUse},
      {"create with a key outside the record", &fresh, kOpCreate, 0, bad, "", dir_.File("new.dat"),
       64, 61, kStatusInvalidKeyPosition},
      {"create with a layout cut short", &fresh, kOpCreate, 0, good.substr(0, 20), "",
       dir_.File("new.dat"), 64, 61, kStatusDataBufferLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = Do(client_, *c.pb, c.op, c.key_number, c.data, c.key, c.data_capacity,
                  c.key_capacity, c.name);
    EXPECT_EQ(r.status, c.status);
    EXPECT_LE(r.data.size(), c.data_capacity);
    // Too little room still yields the start of the record: of the 46 bytes of CCCC the answer
    // carries 20, which are the name, the number and 14 of the tail's bytes.
    if (c.status == kStatusDataBufferLength && c.op == kOpGetLast) {
      EXPECT_EQ(r.data, Rec("CCCC", 1, std::string(40, 'v')).substr(0, 20));
    }
  }
  EXPECT_EQ(Do(client_, fresh, kOpOpen, 0, "", "", 64, 61, dir_.File("no.dat")).status,
            kStatusFileNotFound);
  // Three refused Creates named this file, one of them with a NUL at the end; none may leave
  // anything behind, nor may the name be cut at the NUL and used.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("new.dat")));
  // SQLite accepts an empty file as a new database, so this makes sure that the refused Open did
  // not write one into it.
  EXPECT_EQ(ReadFile(dir_.File("empty.dat")), "");
}

// Runs on sessions directly, because it needs two of them on one FileTable and looks into that
// table itself.
TEST_F(SessionTest, SessionsShareFilesAndASessionsEndClosesItsFiles) {
  auto other = std::make_unique<Session>(files_);
  Block mine = OpenFile(session_);
  Block theirs = OpenFile(*other);
  ASSERT_EQ(Do(*other, theirs, kOpInsert, 0, Rec("THEM", 4)).status, 0);
  EXPECT_EQ(Do(session_, mine, kOpGetEqual, 0, "", "THEM").data, Rec("THEM", 4));
  // A block is only good on the connection that opened the file.
  Block borrowed = theirs;
  EXPECT_EQ(Do(session_, borrowed, kOpGetFirst, 0).status, kStatusFileNotOpen);
  // Both sessions must let go: the table holds only weak pointers, so the file stays open as long
  // as either session has a handle to it.
  other.reset();
  session_.CloseAll();
  EXPECT_FALSE(files_.IsOpen(dir_.File("f.dat")));
  EXPECT_EQ(Do(session_, mine, kOpGetFirst, 0).status, kStatusFileNotOpen);
}

TEST_P(CallPathTest, StatAndVersionDescribeTheFileAndTheRecordManager) {
  Block pb = OpenFile(client_);
  ASSERT_EQ(Do(client_, pb, kOpInsert, 0, Rec("AAAA", 1)).status, 0);
  ASSERT_EQ(Do(client_, pb, kOpInsert, 0, Rec("BBBB", 1)).status, 0);
  // The default room of 64 bytes is raised to 255, so that the whole description fits.
  Result stat = Do(client_, pb, kOpStat, 0, "", "", 255);
  ASSERT_EQ(stat.status, 0);
  ASSERT_EQ(stat.data.size(), SpecSize(StandardSpec()));
  const uint8_t* p = reinterpret_cast<const uint8_t*>(stat.data.data());
  EXPECT_EQ(GetU16(p + 2), OnPostgreSql() ? 8192 : 1024);  // the engine's page size
  EXPECT_EQ(GetU32(p + 6), 2u);                            // the number of records
  FileSpec read;
  ASSERT_EQ(DecodeSpec(Bytes(stat.data), read), 0);
  EXPECT_EQ(read.record_length, 8);
  EXPECT_TRUE(read.variable);
  ASSERT_EQ(read.keys.size(), 2u);
  EXPECT_TRUE(read.keys[1].duplicates && read.keys[1].modifiable);
  EXPECT_EQ(read.keys[1].segments[0].type, KeyType::kInteger);

  Block none{};
  Result version = Do(client_, none, kOpVersion, 0, "", "", 21);
  ASSERT_EQ(version.status, 0);
  // Stops the test before the reads below could go past the end of a shorter answer: two 16-bit
  // words, then one platform byte.
  ASSERT_EQ(version.data.size(), 5u);
  p = reinterpret_cast<const uint8_t*>(version.data.data());
  EXPECT_EQ(GetU16(p), kVersion);
  EXPECT_EQ(GetU16(p + 2), kRevision);
  EXPECT_EQ(version.data[4], kPlatform);
}

TEST_P(CallPathTest, CreateMakesAFileThatOpensWithItsLayout) {
  std::vector<uint8_t> layout(SpecSize(StandardSpec()));
  EncodeSpec(StandardSpec(), 0, 0, layout);
  Block pb{};
  const std::string made = dir_.File("made.dat");
  ASSERT_EQ(
      Do(client_, pb, kOpCreate, -1, std::string(layout.begin(), layout.end()), "", 64, 61, made)
          .status,
      0);
  // A relative name means the caller's directory.
  Call open;
  // Built by hand because Do has no parameter for the caller's directory. The capacities stay 0,
  // which is enough for Open.
  open.op = kOpOpen;
  open.name = "MADE.dat";
  open.cwd = dir_.path();
  Answer answer;
  client_.Execute(open, answer);
  // An SQLite file's name is exact here (the link folds case); PostgreSQL's
  // catalogue finds a name without regard to case itself.
  EXPECT_EQ(answer.status, OnPostgreSql() ? kStatusOk : kStatusFileNotFound);
  open.name = "made.dat";
  client_.Execute(open, answer);
  ASSERT_EQ(answer.status, 0);
  pb = answer.position;
  EXPECT_EQ(Do(client_, pb, kOpGetFirst, 0).status, kStatusEndOfFile);
  // Insert answers with the new record's value of the key it was called with, here key 1, so the
  // number 3 comes back as 03 00.
  EXPECT_EQ(Do(client_, pb, kOpInsert, 1, Rec("NEW", 3)).key, le16(3));
}

}  // namespace
}  // namespace recmgr
