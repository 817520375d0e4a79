/*
 * Holds ParseDescription to one description it must accept and turn into a FileSpec, and to a
 * table of faulty ones it must refuse. Error texts are compared whole, so rewording a message in
 * the parser means changing the table here as well.
 */
#include "record_manager/utility/description.h"

#include <gtest/gtest.h>

namespace recmgr {
namespace {

TEST(DescriptionTest, ReadsTheClassicOrderAcrossBlanksAndLines) {
  // The text mixes CR LF with bare LF, a tab, capitals in keywords and values, and a closing
  // Ctrl-Z, all of which must be accepted. The segment=y on the fourth line makes the fifth a
  // further segment of the same key.
  const std::string text =
      "record=148 variable=n\r\n"
      "key=2\r\n"
      "position=33 length=6 duplicates=n modifiable=n type=string segment=n\r\n"
      "position=50\tlength=2 duplicates=Y modifiable=y type=integer segment=y\n"
      "POSITION=1 length=4 duplicates=y modifiable=y type=ZSTRING segment=n\n\x1a";
  FileSpec spec;
  std::string error;
  ASSERT_TRUE(ParseDescription(text, spec, error)) << error;
  EXPECT_EQ(spec.record_length, 148);
  EXPECT_FALSE(spec.variable);
  // The sizes are asserted, not just expected, because the checks that follow index into the
  // vectors.
  ASSERT_EQ(spec.keys.size(), 2u);
  EXPECT_FALSE(spec.keys[0].duplicates);
  ASSERT_EQ(spec.keys[0].segments.size(), 1u);
  EXPECT_EQ(spec.keys[0].segments[0].position, 33);
  EXPECT_EQ(spec.keys[0].segments[0].length, 6);
  EXPECT_TRUE(spec.keys[1].duplicates && spec.keys[1].modifiable);
  ASSERT_EQ(spec.keys[1].segments.size(), 2u);
  EXPECT_EQ(spec.keys[1].segments[0].type, KeyType::kInteger);
  EXPECT_EQ(spec.keys[1].segments[1].type, KeyType::kZstring);
  // A key's length is the sum over its segments, here 2 + 4.
  EXPECT_EQ(spec.keys[1].Length(), 6);
}

TEST(DescriptionTest, AFaultIsNamedByItsLine) {
  const std::string key = "position=1 length=4 duplicates=n modifiable=n type=string segment=n";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "the description ends where \"record=\" is expected"},
      {"variable=n", "line 1: expected \"record=\" but found \"variable=n\""},
      {"record=10\nvariable=maybe", "line 2: \"variable=\" needs y or n, not \"maybe\""},
      {"record=0 variable=n key=1",
       "line 1: \"record=\" needs a number from 1 to 65535, not \"0\""},
      {"record=10 variable=n key=x", "line 1: \"key=\" needs a number from 1 to 24, not \"x\""},
      {"record=10 variable=n key=1\n\nposition=1 len=4",
       "line 3: expected \"length=\" but found \"len=4\""},
      {"record=10 variable=n key=1\nposition=1 length=4 duplicates=n modifiable=n type=text",
       "line 2: \"type=\" needs string, zstring, integer or unsigned, not \"text\""},
      {"record=10 variable=n key=2\n" + key,
       "the description ends where \"position=\" is expected"},
      {"record=10 variable=n key=1\n" + key + "\nrecord=5",
       "line 3: \"record=5\" follows the last segment of the last key"},
      {"record=10 variable=n key=1\nposition=1 length=2 duplicates=n modifiable=n type=string "
       "segment=y\nposition=3 length=2 duplicates=y modifiable=n type=string segment=n",
       "line 3: every segment of key 0 needs the same duplicates= and modifiable="},
      {"record=10 variable=n key=1\nposition=8 length=4 duplicates=n modifiable=n type=string "
       "segment=n",
       "key 0 segment 1: bytes 8..11 are not inside the record of 10 bytes"},
      {"record=10 variable=n key=1\nposition=1 length=3 duplicates=n modifiable=n type=integer "
       "segment=n",
       "key 0 segment 1: an integer is 1, 2, 4 or 8 bytes long"},
  };
  for (const Case& c : cases) {
    FileSpec spec;
    std::string error;
    EXPECT_FALSE(ParseDescription(c.text, spec, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace
}  // namespace recmgr
