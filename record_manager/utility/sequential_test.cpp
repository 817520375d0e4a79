/*
 * Checks the record reader and writer against each other and against literal bytes. The first test
 * writes awkward records to a real file, then reads them back from memory; the second feeds the
 * reader hand-made input and compares the number of good records and the exact error text.
 */
#include "record_manager/utility/sequential.h"

#include <gtest/gtest.h>

#include <vector>

#include "call_path/recmgr_test_support.h"

namespace recmgr {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The stream reads straight from the string's own storage, so bytes must outlive it and stay
// unchanged until it is closed.
std::FILE* Memory(std::string& bytes) { return fmemopen(bytes.data(), bytes.size(), "rb"); }

TEST(SequentialTest, RecordsOfAnyBytesComeBackAsWritten) {
  // Digits, commas, CR LF and Ctrl-Z inside the data must not end a record.
  const std::vector<std::string> records = {"12,\r\n3", std::string("\x1a\0\xff", 3), "",
                                            std::string(1000, 'x')};
  testing::TempDir dir;
  std::FILE* out = std::fopen(dir.File("s.seq").c_str(), "wb");
  for (const std::string& r : records) ASSERT_TRUE(WriteSequentialRecord(out, Bytes(r)));
  ASSERT_TRUE(WriteSequentialEnd(out));
  // Closing flushes the buffered output, without which the file read next could be short.
  std::fclose(out);
  std::string bytes = testing::ReadFile(dir.File("s.seq"));
  // The first record is 6 bytes long and has a comma and CR LF of its own, so its data looks like
  // framing; the last two characters already belong to the second record.
  EXPECT_EQ(bytes.substr(0, 12), "6,12,\r\n3\r\n3,");
  EXPECT_EQ(bytes.back(), '\x1a');

  std::FILE* in = Memory(bytes);
  SequentialReader reader(in);
  std::vector<std::string> read;
  std::string record, error;
  while (reader.Next(record, error)) read.push_back(record);
  std::fclose(in);
  EXPECT_EQ(error, "");
  EXPECT_EQ(read, records);
}

TEST(SequentialTest, AFaultIsNamedByItsRecordAndOffset) {
  struct Case {
    std::string bytes;
    size_t good;  // records read before the fault
    std::string error;
  };
  // Offsets point at the start of the faulty record, not at the bad byte: 3,abc and CR LF take 7
  // bytes, so the second record starts at byte 7.
  const Case cases[] = {
      {"3,abc\r\n", 1, ""},  // no Ctrl-Z: the end of the file ends it too
      {"3,abc\r\n\x1a"
       "garbage",
       1, ""},
      {"3,abc\r\nx,abc\r\n", 1,
       "record 2 (byte 7): expected the record's length in decimal digits"},
      {"3;abc\r\n", 0, "record 1 (byte 0): expected a comma after the length"},
      {"3,abcd\r\n", 0, "record 1 (byte 0): expected CR LF after its 3 bytes"},
      {"3,abc\n", 0, "record 1 (byte 0): expected CR LF after its 3 bytes"},
      {"2,ab\r\n10,abc", 1, "record 2 (byte 6): the file ends after 3 of its 10 bytes"},
      {"65536,", 0, "record 1 (byte 0): the length is more than 65535"},
  };
  // Each case is copied because Memory needs a string it may modify.
  for (Case c : cases) {
    std::FILE* in = Memory(c.bytes);
    SequentialReader reader(in);
    std::string record, error;
    size_t good = 0;
    while (reader.Next(record, error)) ++good;
    std::fclose(in);
    EXPECT_EQ(good, c.good) << c.bytes;
    EXPECT_EQ(error, c.error) << c.bytes;
  }
}

}  // namespace
}  // namespace recmgr
