#include "call_path/shared_region.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "call_path/bytes.h"
#include "call_path/protocol.h"

namespace recmgr::shm {
namespace {

// An area of exactly size bytes on the heap, so that the address sanitizer
// sees every byte read past its end; filled with a pattern, with length as
// its length word.
std::unique_ptr<uint8_t[]> Area(size_t size, uint32_t length) {
  auto area = std::make_unique<uint8_t[]>(size);
  for (size_t i = 0; i < size; ++i) area[i] = static_cast<uint8_t>(i * 7 + 3);
  if (size >= 4) PutU32(area.get(), length);
  return area;
}

TEST(CopyFrameOutTest, TakesTheFrameTheLengthWordGivesAndNeverMoreThanTheArea) {
  struct Case {
    const char* what;
    size_t area_size;
    uint32_t length;  // the length word
    size_t copied;    // bytes the copy must hold, length word included
  };
  const Case cases[] = {
      {"a frame within the lines taken first", 4096, 100, 104},
      {"a frame of exactly the lines taken first", 4096, kFirstCopy - 4, kFirstCopy},
      {"a frame one byte longer", 4096, kFirstCopy - 3, kFirstCopy + 1},
      {"a frame longer than the lines taken first", 4096, 3000, 3004},
      {"a frame that fills the area", 4096, 4092, 4096},
      {"a length word past the area", 4096, 0xFFFFFFF0u, 4096},
      {"an area shorter than the lines taken first", 40, 20, 24},
      {"a length word past a short area", 40, 1000, 40},
      {"an area of just the length word", 4, 0, 4},
      {"an area too short for a length word", 3, 0, 0},
  };
  for (const Case& c : cases) {
    auto area = Area(c.area_size, c.length);
    // Copies into a buffer left longer by an earlier frame, and into an
    // empty one: both end as the frame.
    for (size_t before : {size_t{0}, size_t{5000}}) {
      std::vector<uint8_t> out(before, 0xEE);
      CopyFrameOut(area.get(), out, c.area_size);
      ASSERT_EQ(out.size(), c.copied) << c.what << ", buffer of " << before;
      EXPECT_TRUE(std::equal(out.begin(), out.end(), area.get()))
          << c.what << ", buffer of " << before;
    }
  }
}

// A buffer that held a longer frame before is reused for the next one: the
// frame is exactly as long as what it carries, whatever the buffer held.
TEST(CopyFrameOutTest, AnEncodingIntoABufferOfALongerFrameIsThatFrameAlone) {
  const uint8_t data[300] = {9};
  wire::Request big;
  big.op = 2;
  big.data = data;
  big.data_capacity = sizeof data;
  big.name = "/tmp/a/long/name";
  wire::Request small;
  small.op = 26;
  std::vector<uint8_t> frame;
  wire::EncodeRequest(big, frame);
  wire::EncodeRequest(small, frame);
  wire::Request back;
  ASSERT_TRUE(wire::DecodeRequest(frame, back));
  EXPECT_EQ(frame.size(), wire::kRequestHead + wire::kPositionSize);
  EXPECT_EQ(back.op, 26);
  EXPECT_TRUE(back.data.empty());
  EXPECT_TRUE(back.name.empty());
  EXPECT_EQ(back.position[0], 0);

  wire::Answer long_answer;
  long_answer.data = data;
  wire::Answer short_answer;
  short_answer.status = 4;
  wire::EncodeAnswer(long_answer, frame);
  // The tail behind the frame is the caller's, outside the length word.
  wire::EncodeAnswer(short_answer, frame, 16);
  ASSERT_EQ(frame.size(), wire::kAnswerHead + wire::kPositionSize + 16);
  EXPECT_EQ(GetU32(frame.data()), wire::kAnswerHead + wire::kPositionSize - 4);
  frame.resize(frame.size() - 16);
  wire::Answer a;
  ASSERT_TRUE(wire::DecodeAnswer(frame, a));
  EXPECT_EQ(a.status, 4);
  EXPECT_TRUE(a.data.empty());
}

// A region of this process alone, with request frames written into its
// request area as a client would.
class InPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(region_.MapPrivate()); }
  // Puts frame into the request area and raises the request word.
  void Send(const std::vector<uint8_t>& frame) {
    std::memcpy(region_.request_area(), frame.data(), frame.size());
    auto seq = region_.word(&RegionState::request_seq);
    seq.store(seq.load() + 1);
  }
  Region region_;
  uint32_t served_ = 0;
};

// Requests of every shape are taken and decoded where they lie exactly as
// the whole copy of the frame decodes, within the lines taken first and
// beyond them; a frame whose length word does not fit its fields, or runs
// past the area, does not decode.
TEST_F(InPlaceTest, ARequestDecodedWhereItWasTakenIsItsWholeCopysRequest) {
  std::vector<uint8_t> data(3000), key(61);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 100);
  uint8_t position[wire::kPositionSize];
  for (size_t i = 0; i < sizeof position; ++i) position[i] = static_cast<uint8_t>(255 - i);
  struct Case {
    const char* what;
    size_t data, key;
    const char* name;
  };
  const Case cases[] = {
      {"no buffer bytes (Version, Get Next, Delete)", 0, 0, ""},
      {"bytes that end within the lines taken first", 20, 10, ""},
      {"bytes that end at the last of those lines", kFirstCopy - 156 - 6, 6, ""},
      {"one byte past them", kFirstCopy - 156 + 1, 0, ""},
      {"a long record, a key and a name", 3000, 61, "/tmp/some/file.dat"},
  };
  for (const Case& c : cases) {
    wire::Request r;
    r.op = 2;
    r.key_number = -1;
    r.data_length = static_cast<uint16_t>(c.data);
    r.data_capacity = 4000;
    r.key_capacity = 61;
    r.process_id = 7;
    r.position = position;
    r.data = {data.data(), c.data};
    r.key = {key.data(), c.key};
    r.name = c.name;
    std::vector<uint8_t> frame;
    wire::EncodeRequest(r, frame);
    Send(frame);
    RequestCopy copy;
    ASSERT_TRUE(TakeRequest(region_, served_, copy)) << c.what;
    // What the client writes afterwards changes nothing taken.
    std::memset(region_.request_area(), 0xAB, frame.size());
    wire::Request got, want;
    ASSERT_TRUE(wire::DecodeRequest(frame, want));
    ASSERT_TRUE(DecodeTakenRequest(copy, got)) << c.what;
    EXPECT_EQ(got.op, want.op) << c.what;
    EXPECT_EQ(got.key_number, -1) << c.what;
    EXPECT_EQ(got.data_length, want.data_length) << c.what;
    EXPECT_EQ(got.process_id, 7) << c.what;
    EXPECT_EQ(std::memcmp(got.position, position, sizeof position), 0) << c.what;
    EXPECT_TRUE(std::equal(got.data.begin(), got.data.end(), want.data.begin(), want.data.end()))
        << c.what;
    EXPECT_TRUE(std::equal(got.key.begin(), got.key.end(), want.key.begin(), want.key.end()))
        << c.what;
    EXPECT_EQ(got.name, c.name) << c.what;
  }
  // A length word one byte longer than the fields, and one past the area.
  wire::Request r;
  r.op = 26;
  std::vector<uint8_t> frame;
  wire::EncodeRequest(r, frame);
  for (uint32_t length : {static_cast<uint32_t>(frame.size() - 3), 0xFFFFFFF0u}) {
    PutU32(frame.data(), length);
    Send(frame);
    RequestCopy copy;
    ASSERT_TRUE(TakeRequest(region_, served_, copy));
    wire::Request got;
    EXPECT_FALSE(DecodeTakenRequest(copy, got)) << length;
  }
}

// The client decodes an answer where it lies, straight into the caller's
// buffers: never more of a buffer than its capacity, the position block
// whole, and nothing at all of a frame that is malformed or of another kind.
TEST(DecodeAnswerFromAreaTest, PutsTheBytesIntoTheCallersBuffersWithinTheirCapacities) {
  std::vector<uint8_t> data(2000), key(40);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 5 + 2);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 50);
  uint8_t position[wire::kPositionSize];
  for (size_t i = 0; i < sizeof position; ++i) position[i] = static_cast<uint8_t>(i * 3);
  struct Case {
    const char* what;
    size_t data, key;          // bytes the answer carries
    size_t data_cap, key_cap;  // the caller's buffers
    int damage;                // 0: none, 1: length word, 2: kind, 3: past the area
    bool decodes;
  };
  const Case cases[] = {
      {"a Version answer", 5, 0, 21, 61, 0, true},
      {"a record beyond the first lines", 2000, 40, 2000, 61, 0, true},
      {"more than the buffers hold", 2000, 40, 100, 10, 0, true},
      {"a length word that does not fit the fields", 5, 0, 21, 61, 1, false},
      {"an answer of another kind", 5, 0, 21, 61, 2, false},
      {"a length word past the area", 5, 0, 21, 61, 3, false},
  };
  for (const Case& c : cases) {
    wire::Answer a;
    a.status = 22;
    a.data_length = 1234;
    a.position = position;
    a.data = {data.data(), c.data};
    a.key = {key.data(), c.key};
    std::vector<uint8_t> frame;
    wire::EncodeAnswer(a, frame);
    if (c.damage == 1) PutU32(frame.data(), GetU32(frame.data()) + 1);
    if (c.damage == 2) frame[4] = wire::kKindHello;
    const size_t area_size = c.damage == 3 ? frame.size() - 1 : 8192;
    auto area = Area(area_size, 0);
    std::memcpy(area.get(), frame.data(), std::min(frame.size(), area_size));
    std::vector<uint8_t> got_data(c.data_cap + 8, 0xEE), got_key(c.key_cap + 8, 0xEE);
    uint8_t got_position[wire::kPositionSize];
    std::memset(got_position, 0xEE, sizeof got_position);
    wire::AnswerTarget target;
    target.position = got_position;
    target.data = got_data.data();
    target.data_capacity = c.data_cap;
    target.key = got_key.data();
    target.key_capacity = c.key_cap;
    target.kind = wire::kKindCall;
    wire::Answer got;
    ASSERT_EQ(DecodeAnswerFromArea(area.get(), got, target, area_size), c.decodes) << c.what;
    const size_t nd = c.decodes ? std::min(c.data, c.data_cap) : 0;
    const size_t nk = c.decodes ? std::min(c.key, c.key_cap) : 0;
    EXPECT_TRUE(std::equal(got_data.begin(), got_data.begin() + nd, data.begin())) << c.what;
    EXPECT_TRUE(std::all_of(got_data.begin() + nd, got_data.end(), [](uint8_t b) {
      return b == 0xEE;
    })) << c.what;
    EXPECT_TRUE(std::equal(got_key.begin(), got_key.begin() + nk, key.begin())) << c.what;
    EXPECT_TRUE(std::all_of(got_key.begin() + nk, got_key.end(), [](uint8_t b) {
      return b == 0xEE;
    })) << c.what;
    if (!c.decodes) {
      EXPECT_TRUE(std::all_of(std::begin(got_position), std::end(got_position), [](uint8_t b) {
        return b == 0xEE;
      })) << c.what;
      continue;
    }
    EXPECT_EQ(std::memcmp(got_position, position, sizeof position), 0) << c.what;
    EXPECT_EQ(got.status, 22) << c.what;
    EXPECT_EQ(got.data_length, 1234) << c.what;
  }
}

}  // namespace
}  // namespace recmgr::shm
