// The consistency check: sound stores pass, each kind of fault is named.
#include "tools/ndx_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "indexed_file/ndx_image.h"

namespace {

using namespace std::string_literals;

// The two values answer to the two field names in Sound. The text "to " with the name is also what
// a case below searches for in the bytes, to damage a record.
NdxAreaPart Rec(const std::string& name, uint32_t capacity = 0,
                NdxEntryForm entry = NdxEntryForm::kNamed, char flag = 'O') {
  NdxAreaPart p;
  p.record.name = name;
  p.record.fields = {NdxValue::Text("to " + name),
                     NdxValue::ListOf({NdxValue::Attachment("A.TXT")})};
  p.record.capacity = capacity;
  p.record.entry = entry;
  p.record.flag = flag;
  return p;
}

// In the index B is entry 0, A entry 1 and the deleted C entry 2; the edits below rely on these
// places. B's capacity of 200 gives the overlap case room.
NdxImage Sound() {
  NdxImage image;
  image.structure = {NdxValue::Text("TO"), NdxValue::Text("FILELIST")};
  image.area = {Rec("B", 200), Rec("A"), Rec("C", 0, NdxEntryForm::kDeleted)};
  return image;
}

std::string Bytes(const NdxImage& image) {
  std::string bytes, error;
  EXPECT_TRUE(BuildNdxImage(image, bytes, error)) << error;
  return bytes;
}

// The offset of entry i (from 0) of a store with n entries.
size_t EntryAt(const std::string& bytes, size_t n, size_t i) {
  // The index ends the file but for its four-byte offset, and an entry takes 28 bytes. For n = 3
  // and i = 1 that is size - 4 - 84 + 28, or 60 bytes before the end.
  return bytes.size() - 4 - 28 * n + 28 * i;
}

TEST(NdxCheckTest, SoundStoresPass) {
  // A store without records takes the check through an index of zero entries.
  NdxImage empty;
  for (const NdxImage& image : {Sound(), empty}) {
    NdxCheckResult r = CheckNdxBytes(Bytes(image));
    // The message is evaluated only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();
  }
  NdxCheckResult r = CheckNdxBytes(Bytes(Sound()));
  EXPECT_EQ(r.live, 2u);
  EXPECT_EQ(r.deleted, 1u);
}

TEST(NdxCheckTest, EachFaultIsNamed) {
  const std::string sound = Bytes(Sound());
  // Works on a copy, so no case inherits the damage of another.
  auto edit = [&](auto change) {
    std::string b = sound;
    change(b);
    return b;
  };
  auto putLong = [](std::string& b, size_t at, int32_t v) { std::memcpy(&b[at], &v, 4); };
  NdxImage g = Sound();
  g.fileFlag = 'G';
  NdxImage abandoned = Sound();
  abandoned.area[1].record.flag = 'G';
  NdxImage alias = Sound();
  // The index gets the name Z while the record itself still says A.
  alias.area[1].record.entryName = "Z";
  NdxImage badStruct = Sound();
  // Puts a list ahead of the first field name.
  badStruct.structure.insert(badStruct.structure.begin(), NdxValue::ListOf({}));
  struct Case {
    const char* what;
    std::string bytes;
    std::string problem;
  } cases[] = {
      {"too short", "\x01"s, "too short"},
      {"structure length", edit([](std::string& b) { b[1] = 0x7F; }), "runs past the end"},
      {"state flag G", Bytes(g), "the state flag is G"},
      {"structure list first", Bytes(badStruct), "a list where a field name belongs"},
      {"offset beyond the end", edit([&](std::string& b) { putLong(b, b.size() - 4, 1 << 30); }),
       "does not point at an index"},
      {"ragged index", edit([](std::string& b) { b.insert(b.size() - 4, "\0\0"s); }),
       "does not point at an index"},
      {"order", edit([&](std::string& b) {
         // The names now rise, A before B. The records no longer match their entries either, so
         // more than one problem turns up.
         b[EntryAt(sound, 3, 0)] = 'A';
         b[EntryAt(sound, 3, 1)] = 'B';
       }),
       "out of order"},
      {"twice", edit([&](std::string& b) { b[EntryAt(sound, 3, 1)] = 'B'; }), "in the index twice"},
      {"named after deleted", edit([&](std::string& b) {
         // Entry 1 loses its name and the deleted entry 2 gains one, so a name follows a deleted
         // entry.
         b[EntryAt(sound, 3, 1)] = '\0';
         b[EntryAt(sound, 3, 2)] = '0';
       }),
       "comes after a deleted entry"},
      {"slot outside", edit([&](std::string& b) { putLong(b, EntryAt(sound, 3, 1) + 20, 3); }),
       "outside the record area"},
      {"length over capacity", edit([&](std::string& b) {
         // Sets the capacity word, low byte first, to 1, which is less than the record's length.
         b[EntryAt(sound, 3, 1) + 26] = 1;
         b[EntryAt(sound, 3, 1) + 27] = 0;
       }),
       "exceeds the slot"},
      {"overlap", edit([&](std::string& b) {
         // A's slot is moved to 10 bytes after the start of B's, well inside its 200 bytes.
         int32_t bAt;
         std::memcpy(&bAt, &b[EntryAt(sound, 3, 0) + 20], 4);
         putLong(b, EntryAt(sound, 3, 1) + 20, bAt + 10);
       }),
       "overlap"},
      {"record holds another name", Bytes(alias), "holds the name \"A\""},
      {"abandoned record indexed", Bytes(abandoned), "abandoned copy"},
      {"illegal mark in a record", edit([&](std::string& b) { b[b.find("to A") + 1] = '\xFD'; }),
       "no escape"},
  };
  for (const Case& c : cases) {
    NdxCheckResult r = CheckNdxBytes(c.bytes);
    ASSERT_FALSE(r.problems.empty()) << c.what;
    bool named = false;
    // One edit can cause several problems, so it is enough that the expected one is among them.
    for (const std::string& p : r.problems) named = named || p.find(c.problem) != std::string::npos;
    EXPECT_TRUE(named) << c.what << ": " << r.problems.front();
  }
}

}  // namespace
