/*
 * These tests pin down what each string operation does to every byte of a fixed-capacity array,
 * not just to its text. Array builds a string with a chosen capacity and visible filler, an
 * operation changes it, and then Text reads up to the NUL or Bytes reads the whole array. Literals
 * passed directly count their NUL in the capacity, which is why a failed search in "abc" returns
 * 4. CaseSensitive is shared by all tests, so the fixture resets it around each one.
 */
#include "text/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A char array of a given capacity: the text, a NUL when there is room, and the
// rest filled with '#', so that a test sees every byte an operation touches.
std::vector<char> Array(size_t capacity, const std::string& text) {
  std::vector<char> a(capacity, '#');
  for (size_t i = 0; i < text.size() && i < capacity; ++i) a[i] = text[i];
  if (text.size() < capacity) a[text.size()] = '\0';
  return a;
}

std::string Text(ConstStr s) { return std::string(s.data(), Length(s)); }
// Use this where bytes after the terminator, or its absence, matter; Text would hide both.
std::string Bytes(const std::vector<char>& a) { return std::string(a.begin(), a.end()); }

class StringsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartStrings();
    // StartStrings sets the flag only on its first call in the process, so later tests need it set
    // here.
    CaseSensitive = false;
  }
  void TearDown() override { CaseSensitive = false; }
};

TEST_F(StringsTest, LengthStopsAtNulOrFillsTheArray) {
  EXPECT_EQ(Length("abc"), 3);
  EXPECT_EQ(Length(""), 0);
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(Length(full), 4);
  char early[6] = {'a', '\0', 'c', 'd', 'e', 'f'};
  EXPECT_EQ(Length(early), 1);
}

TEST_F(StringsTest, AssignCutsAtTheDestination) {
  auto dst = Array(4, "zz");
  Assign("abcdef", dst);
  EXPECT_EQ(Bytes(dst), "abcd");  // no terminator
  EXPECT_EQ(Length(dst), 4);

  auto wide = Array(8, "zzzzzzz");
  Assign("ab", wide);  // the whole 3-byte source array, then a NUL
  // The copy fills indexes 0 to 2 and the added NUL index 3; the old z's from 4 on stay. The
  // explicit 8 keeps std::string from stopping at the first NUL.
  EXPECT_EQ(Bytes(wide), std::string("ab\0\0zzz\0", 8));
  EXPECT_EQ(Text(wide), "ab");
}

TEST_F(StringsTest, ConcatAndAppend) {
  auto dst = Array(4, "");
  Concat("abc", "def", dst);
  // Assign first leaves "def" and its NUL in dst; inserting three bytes in front then keeps only
  // the d.
  EXPECT_EQ(Bytes(dst), "abcd");

  auto only_first = Array(3, "");
  Concat("abcdef", "xy", only_first);
  EXPECT_EQ(Bytes(only_first), "abc");

  auto roomy = Array(10, "");
  Concat("ab", "cd", roomy);
  EXPECT_EQ(Text(roomy), "abcd");

  // A destination that is also an argument: the arguments are values.
  auto self = Array(10, "xy");
  Concat(self, "z", self);
  EXPECT_EQ(Text(self), "xyz");
  // Here the second argument shares the destination, so Assign copies the array onto itself before
  // "w" goes in front.
  Concat("w", self, self);
  EXPECT_EQ(Text(self), "wxyz");

  auto app = Array(6, "abc");
  Append(app, "defgh");
  EXPECT_EQ(Bytes(app), "abcdef");
  auto twice = Array(10, "abc");
  // Only the three characters measured beforehand are copied, though the source's terminator is
  // overwritten on the way.
  Append(twice, twice);
  EXPECT_EQ(Text(twice), "abcabc");
}

TEST_F(StringsTest, CompareStrOnUnsignedBytes) {
  struct Case {
    const char* a;
    const char* b;
    int16_t expected;
  };
  // "\x80" is 128 as an unsigned byte and sorts after z, which is 122; compared as signed chars it
  // could come out negative and sort first.
  const Case cases[] = {
      {"ab", "abc", -1}, {"b", "abc", 1},  {"", "", 0},       {"abc", "abc", 0},
      {"abc", "ab", 1},  {"\x80", "z", 1}, {"z", "\x80", -1}, {"", "a", -1},
  };
  for (const Case& c : cases) {
    // A pointer carries no size, so the span is built with strlen plus 1 to include the NUL, as a
    // literal would.
    EXPECT_EQ(CompareStr(ConstStr(c.a, strlen(c.a) + 1), ConstStr(c.b, strlen(c.b) + 1)),
              c.expected)
        << c.a << " vs " << c.b;
    EXPECT_EQ(EqualStr(ConstStr(c.a, strlen(c.a) + 1), ConstStr(c.b, strlen(c.b) + 1)),
              c.expected == 0);
  }
  char full[3] = {'a', 'b', 'c'};  // no terminator: the whole array
  EXPECT_EQ(CompareStr(full, "abc"), 0);
}

TEST_F(StringsTest, ExtractDeleteInsert) {
  auto dst = Array(10, "old");
  // Index 5 is past the three characters, and the old text must still be cleared.
  Extract("abc", 5, 2, dst);
  EXPECT_EQ(Text(dst), "");
  Extract("abcdef", 1, 10, dst);
  EXPECT_EQ(Text(dst), "bcdef");
  Extract("abcdef", 1, 0, dst);
  EXPECT_EQ(Text(dst), "");
  auto small = Array(3, "");
  // Four characters are asked for but three fill the array, so no NUL follows.
  Extract("abcdef", 1, 4, small);
  EXPECT_EQ(Bytes(small), "bcd");

  auto del = Array(10, "abcdef");
  StrDelete(del, 2, 10);
  EXPECT_EQ(Text(del), "ab");
  auto mid = Array(10, "abcdef");
  StrDelete(mid, 1, 2);
  EXPECT_EQ(Text(mid), "adef");
  StrDelete(mid, 4, 1);  // at the end: nothing
  EXPECT_EQ(Text(mid), "adef");

  auto ins = Array(4, "abc");
  StrInsert("XY", ins, 0);
  EXPECT_EQ(Bytes(ins), "XYab");  // the terminator passed the end
  auto past = Array(10, "ab");
  // The shift starts at index 5, after the NUL at 2, so the visible text cannot change.
  StrInsert("XY", past, 5);  // inside the array, beyond the text
  EXPECT_EQ(Text(past), "ab");
  auto beyond = Array(4, "ab");
  // An index equal to the capacity leaves no room at all, and every byte stays.
  StrInsert("XY", beyond, 4);
  EXPECT_EQ(Bytes(beyond), Bytes(Array(4, "ab")));
  auto at_end = Array(10, "ab");
  StrInsert("XYZ", at_end, 2);
  EXPECT_EQ(Text(at_end), "abXYZ");
  auto long_sub = Array(5, "ab");
  // Only four bytes remain from index 1, so the inserted text is cut and the old b is lost.
  StrInsert("123456", long_sub, 1);
  EXPECT_EQ(Bytes(long_sub), "a1234");
  auto self = Array(10, "ab");
  // The inserted "ab" is the value before the shift: a, then ab, then the old b.
  StrInsert(self, self, 1);
  EXPECT_EQ(Text(self), "aabb");
}

TEST_F(StringsTest, SetLengthCutsAndExposes) {
  auto cut = Array(10, "abcdef");
  SetLength(cut, 3);
  EXPECT_EQ(Text(cut), "abc");
  SetLength(cut, 0);
  EXPECT_EQ(Text(cut), "");

  // Lengthening overwrites the terminator with the character before it and
  // shows what the array held beyond.
  auto grow = Array(10, "abc");
  // Index 3 takes the c before it, two filler bytes come into view, and the new NUL goes to index
  // 6.
  SetLength(grow, 6);
  EXPECT_EQ(Bytes(grow), std::string("abcc##\0###", 10));
  auto fill = Array(5, "abc");
  // The new length equals the capacity, so the text ends with the array and no NUL is written.
  SetLength(fill, 5);
  EXPECT_EQ(Bytes(fill), "abcc#");

  auto empty = Array(4, "");  // "\0###": the second character moves in
  SetLength(empty, 2);
  EXPECT_EQ(Bytes(empty), std::string("##\0#", 4));
  auto one = Array(1, "");
  // There is no second character to move in, so a blank takes the terminator's place.
  SetLength(one, 1);
  EXPECT_EQ(Bytes(one), " ");
}

TEST_F(StringsTest, PosPosFromAndFindBlock) {
  auto s = Array(10, "abc");
  EXPECT_EQ(Pos("c", s), 2);
  EXPECT_EQ(Pos("x", s), 10);
  EXPECT_EQ(Pos("", s), 10);
  EXPECT_EQ(Pos("abcd", "abc"), 4);
  EXPECT_EQ(Pos("bc", s), 1);
  EXPECT_EQ(Pos("B", s), 10);  // exact
  auto repeat = Array(20, "aabaabaac");
  EXPECT_EQ(Pos("aac", repeat), 6);
  // The result counts from the start of the string, not from the start index: the match lies 2
  // past index 1.
  EXPECT_EQ(PosFrom("aab", repeat, 1), 3);
  EXPECT_EQ(PosFrom("aab", repeat, 4), 20);
  // Start 9 is the text's length, so nothing is left to search; start 8 still reaches the last
  // character.
  EXPECT_EQ(PosFrom("a", repeat, 9), 20);
  EXPECT_EQ(PosFrom("c", repeat, 8), 8);

  const char block[] = {'x', '\0', 'a', 'b', '\0', 'a', 'b', 'c'};
  EXPECT_EQ(FindBlock("abc", 3, block, 8), 5);  // NULs are bytes like others
  EXPECT_EQ(FindBlock("abc", 0, block, 8), 8);
  // One byte less cuts off the final c, so the match at 5 no longer fits.
  EXPECT_EQ(FindBlock("abc", 3, block, 7), 7);
  EXPECT_EQ(FindBlock("abc", 3, block, 2), 2);
  std::vector<char> big(65535, 'a');
  big[65534] = 'b';
  // The block has the greatest length 16 bits can hold, and the match sits at the last possible
  // start, 65535 - 2 = 65533.
  EXPECT_EQ(FindBlock("ab", 2, big.data(), 65535), 65533);
}

TEST_F(StringsTest, ContainsFoldsCaseUnlessCaseSensitive) {
  EXPECT_TRUE(Contains("abc", "xABCx"));
  EXPECT_TRUE(Contains("ABC", "xabcx"));
  EXPECT_FALSE(Contains("", "abc"));
  EXPECT_FALSE(Contains("abcd", "abc"));
  CaseSensitive = true;
  EXPECT_FALSE(Contains("abc", "xABCx"));
  EXPECT_TRUE(Contains("ABC", "xABCx"));
  // Pos never folds.
  CaseSensitive = false;
  // 6 is the capacity of the literal, five characters and a NUL, and so means not found.
  EXPECT_EQ(Pos("abc", "xABCx"), 6);
}

TEST_F(StringsTest, FindLastOf) {
  const char block[] = {'a', 'x', 'b', 'X', '\0', 'c'};
  EXPECT_EQ(FindLastOf("x", 6, block), 3);  // folded: X counts
  // The count of 3 leaves out the X at index 3, so the x at 1 is found.
  EXPECT_EQ(FindLastOf("x", 3, block), 1);
  EXPECT_EQ(FindLastOf("q", 6, block), 6);
  EXPECT_EQ(FindLastOf("x", 0, block), 0);
  // The c at index 5 lies beyond the count, and the NUL at 4 does not match the one ending "ac",
  // which leaves the a at 0.
  EXPECT_EQ(FindLastOf("ac", 5, block), 0);  // the NUL never matches
  CaseSensitive = true;
  EXPECT_EQ(FindLastOf("x", 6, block), 1);
}

TEST_F(StringsTest, StripAndCase) {
  struct Case {
    // A function pointer lets both strip operations share one table and one loop.
    void (*strip)(Str, char);
    const char* in;
    size_t capacity;
    char ch;
    std::string expected;  // every byte of the array afterwards
  };
  // Stripping leaves old bytes behind the new NUL. For "aabca" the rest "bca" moves to the front
  // and a NUL goes to index 3, so an a remains at index 4.
  const Case cases[] = {
      {StripLeading, "aaa", 4, 'a', std::string("\0aa\0", 4)},
      {StripLeading, "aabca", 6, 'a', std::string("bca\0a\0", 6)},
      {StripLeading, "abc", 3, 'x', "abc"},
      {StripTrailing, "abcc", 5, 'c', std::string("ab\0c\0", 5)},
      {StripTrailing, "ccc", 4, 'c', std::string("\0cc\0", 4)},
      {StripTrailing, "abc", 3, 'x', "abc"},  // full, nothing to strip: no NUL put
      {StripTrailing, "abc", 3, 'c', std::string("ab\0", 3)},
  };
  for (const Case& c : cases) {
    auto s = Array(c.capacity, c.in);
    c.strip(s, c.ch);
    EXPECT_EQ(Bytes(s), c.expected) << c.in;
  }

  // The backtick and the brace are the neighbours of a and z in ASCII, so they catch a range that
  // is one too wide.
  auto mixed = Array(12, "az AZ {`}\x80");
  UpperCase(mixed);
  EXPECT_EQ(Text(mixed), "AZ AZ {`}\x80");
}

TEST_F(StringsTest, ExpandTabsAndCompress) {
  struct Case {
    const char* in;
    size_t capacity;
    const char* tabs;      // after ExpandTabs
    const char* compress;  // after Compress
  };
  // Tab stops depend on the column: in "a\tb\t" the tab at 1 becomes 7 blanks, which puts b at 8,
  // and the next tab at 9 again becomes 7.
  const Case cases[] = {
      {"abcdefg\tx", 20, "abcdefg x", "abcdefg x"},
      {"\tx", 20, "        x", "x"},
      {"a\tb\t", 20, "a       b       ", "a b"},
      {"  a\tb ", 20, "  a     b ", "a b"},
      {"a  b   c", 20, "a  b   c", "a b c"},
      {"   ", 20, "   ", ""},
      {"ab\tc", 5, "ab   ", "ab"},  // the insertion is cut at the capacity
  };
  for (const Case& c : cases) {
    auto tabs = Array(c.capacity, c.in);
    ExpandTabs(tabs);
    EXPECT_EQ(Text(tabs), c.tabs) << c.in;
    // Compress expands tabs itself, so it starts from a new array rather than from the expanded
    // one.
    auto packed = Array(c.capacity, c.in);
    Compress(packed);
    EXPECT_EQ(Text(packed), c.compress) << c.in;
  }
}

TEST_F(StringsTest, RemoveChar) {
  auto s = Array(10, "a.b.c.");
  RemoveChar(s, '.');
  EXPECT_EQ(Text(s), "abc");
  auto n = Array(10, "abc");
  RemoveChar(n, '\0');
  // Comparing all bytes shows that neither the terminator nor the filler was touched.
  EXPECT_EQ(Bytes(n), Bytes(Array(10, "abc")));
}

}  // namespace
