// The bytes of the format, written out by hand and compared with what the
// builder makes of the same store.
#include "indexed_file/ndx_image.h"

#include <gtest/gtest.h>

#include <string>

#include "indexed_file/ndx_format.h"

namespace {

using namespace std::string_literals;

// A failed build is recorded but does not stop the test; the comparison then runs on whatever
// bytes were produced.
std::string Build(const NdxImage& image, std::vector<NdxImageEntry>* entries = nullptr) {
  std::string bytes, error;
  EXPECT_TRUE(BuildNdxImage(image, bytes, error, entries)) << error;
  return bytes;
}

// The expected literals break after \xFD where B or E follows, because both are hex digits and
// would join the escape. The s suffix keeps the embedded NULs, at which a plain literal would end.
TEST(NdxImageTest, ElementsEscapeTheMarkByteInPayloadsOnly) {
  struct Case {
    NdxValue value;
    std::string bytes;
  } cases[] = {
      {NdxValue::Text("ab"),
       "\xFD"
       "B\xFE\xFF"
       "ab\0\xFD"
       "E"s},
      {NdxValue::Text("a\xFD"
                      "b"),
       "\xFD"
       "B\xFE\xFF"
       "a\xFDRb\0\xFD"
       "E"s},
      {NdxValue::Bytes(7, "\xFD\xFD"),
       "\xFD"
       "B\x07\x00\xFDR\xFDR\xFD"
       "E"s},
      {NdxValue::ListOf({}),
       "\xFD"
       "B\xFF\xFF\xFD"
       "E"s},
      {NdxValue::ListOf({NdxValue::Text("x")}),
       "\xFD"
       "B\xFF\xFF\xFD"
       "B\xFE\xFFx\0\xFD"
       "E\xFD"
       "E"s},
      {NdxValue::Verbatim("\xFD"
                          "Q"),
       "\xFD"
       "Q"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeNdxValue(c.value), c.bytes);
}

TEST(NdxImageTest, IndexEntryHoldsTwentyCharactersWithoutTerminator) {
  // The bytes of each number differ, so a swapped order would show: 0x0506 must come out as 06 05.
  NdxImageEntry e{"ABCDEFGHIJKLMNOPQRST", 0x01020304, 0x0506, 0x0708};
  EXPECT_EQ(EncodeIndexEntry(e), "ABCDEFGHIJKLMNOPQRST\x04\x03\x02\x01\x06\x05\x08\x07"s);
  e.name = "ABCDEFGHIJKLMNOPQRS";
  std::string bytes = EncodeIndexEntry(e);
  // Must hold before byte 19 is indexed below.
  ASSERT_EQ(bytes.size(), 28u);
  EXPECT_EQ(bytes[19], '\0');
  EXPECT_EQ(bytes.substr(0, 19), "ABCDEFGHIJKLMNOPQRS");
}

// The structure takes 4 + 17 + 9 + 2 = 32 bytes, so the record starts at 34 behind the length
// word. Its 24 bytes and 6 fill bytes end at 64, where the index mark stands.
TEST(NdxImageTest, WholeStoreByteForByte) {
  NdxImage image;
  image.structure = {NdxValue::Text("TO")};
  NdxAreaPart rec;
  rec.record.name = "M1";
  rec.record.fields = {NdxValue::Text("A")};
  rec.record.capacity = 30;
  rec.record.fill = '.';
  image.area = {rec};
  const std::string structure =
      "\xFD"
      "B\xFF\xFF"
      "\xFD"
      "B\xFE\xFF"
      "OSTRUCTURE\0\xFD"
      "E"
      "\xFD"
      "B\xFE\xFF"
      "TO\0\xFD"
      "E"
      "\xFD"
      "E"s;
  const std::string record =
      "\xFD"
      "B\xFF\xFF"
      "\xFD"
      "B\xFE\xFF"
      "OM1\0\xFD"
      "E"
      "\xFD"
      "B\xFE\xFF"
      "A\0\xFD"
      "E"
      "\xFD"
      "E"s;
  ASSERT_EQ(record.size(), 24u);
  // One character is enough for the low byte of the length word, as 32 is below 256; the high byte
  // is zero.
  std::string expected = std::string(1, static_cast<char>(structure.size())) + "\0"s + structure +
                         record + "......" +
                         "\xFD"
                         "X";
  const int32_t p = static_cast<int32_t>(2 + structure.size() + 30);
  const int32_t at = static_cast<int32_t>(2 + structure.size());
  expected += "M1" + std::string(18, '\0');
  expected += std::string(reinterpret_cast<const char*>(&at), 4);
  expected += "\x18\x00\x1E\x00"s;  // length 24, capacity 30
  expected += std::string(reinterpret_cast<const char*>(&p), 4);
  EXPECT_EQ(Build(image), expected);
  EXPECT_EQ(Build(image)[kStateFlagOffset], 'O');
}

TEST(NdxImageTest, EmptyIndexIsMarkAndOffset) {
  NdxImage image;
  const std::string bytes = Build(image);
  // The last 6 bytes are mark and offset. The structure block holds only its flag element, 23
  // bytes, so the mark lies at 25.
  const int32_t p = static_cast<int32_t>(bytes.size() - 6);
  EXPECT_EQ(bytes.substr(p),
            "\xFD"
            "X"s +
                std::string(reinterpret_cast<const char*>(&p), 4));
}

TEST(NdxImageTest, EntriesDescendByUnsignedBytesDeletedLast) {
  NdxImage image;
  // The names starting with E9h come first only if bytes compare as unsigned; as signed characters
  // they would sort below A. ABC, AB and A show that a longer name precedes its own prefix.
  for (const char* name : {"A", "AB", "ABC", "B", "abc", "\xE9t\xE9", "Z"}) {
    NdxAreaPart rec;
    rec.record.name = name;
    image.area.push_back(rec);
  }
  NdxAreaPart gone;
  gone.record.name = "OLD";
  gone.record.entry = NdxEntryForm::kDeleted;
  // Put at the front of the area, so that its last place in the index comes from the deleted state
  // and not from file order.
  image.area.insert(image.area.begin(), gone);
  std::vector<NdxImageEntry> entries;
  Build(image, &entries);
  std::vector<std::string> names;
  for (const NdxImageEntry& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"\xE9t\xE9", "abc", "Z", "B", "ABC", "AB", "A", ""}));
  EXPECT_EQ(entries.back().length, 0);
  // The length is 0, yet the entry still tells the size of the slot it covers.
  EXPECT_GT(entries.back().capacity, 0);
}

TEST(NdxImageTest, RefusesWhatTheFormatCannotHold) {
  NdxImage twice;
  NdxAreaPart rec;
  rec.record.name = "SAME";
  // The area copies rec twice, so the fields given to rec below do not reach this image.
  twice.area = {rec, rec};
  NdxImage huge;
  // The capacity stays 0, so it is the encoded block itself, over 70000 bytes, that exceeds the
  // 65535 a slot may have.
  rec.record.fields = {NdxValue::Text(std::string(70000, 'x'))};
  huge.area = {rec};
  for (const NdxImage* image : {&twice, &huge}) {
    std::string bytes, error;
    EXPECT_FALSE(BuildNdxImage(*image, bytes, error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
