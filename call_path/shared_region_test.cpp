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

}  // namespace
}  // namespace recmgr::shm
