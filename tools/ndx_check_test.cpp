// The consistency check: sound stores pass, each kind of fault is named.
#include "tools/ndx_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "indexed_file/ndx_image.h"
#include "indexed_file/ndx_test_support.h"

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

// ---- The rebuild and the check agree ---------------------------------------

// Stores of every kind the rebuild meets (duplicate names, names it enters
// otherwise, abandoned copies, slack behind records, and torn ones: a range
// of zeros or of bytes from elsewhere in the file, or a file cut short) are
// rebuilt; the check then finds the rebuilt store consistent, every record
// the index names reads back under that name, and every record the damage
// did not touch is there with its own contents, under its name or a new one.
class RebuildAgreesTest : public NdxTest {
 protected:
  static bool Skip() { return false; }  // the damaged bytes are passed over
  void SetUp() override {
    NdxTest::SetUp();
    answer_ = TruncateAnswer;
    TruncateAnswer = Skip;
  }
  void TearDown() override {
    TruncateAnswer = answer_;
    NdxTest::TearDown();
  }

 private:
  bool (*answer_)() = nullptr;
};

TEST_F(RebuildAgreesTest, EveryRebuiltStoreChecksCleanAndKeepsItsWholeRecords) {
  const std::vector<std::string> names = {
      "M1", "M2", "M3", "A  B", "  LEAD", "NINETEENCHARACTERSX", "EIGHTEENCHARACTERS"};
  enum class Damage { kNone, kZeros, kForeign, kCut };
  std::mt19937 random(20270102);
  int checked = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    NdxImage image = Store({});
    image.fileFlag = 'G';
    const int count = 1 + static_cast<int>(random() % 10);
    std::vector<std::string> contents;  // "to ..." of record i
    for (int i = 0; i < count; ++i) {
      const std::string name = names[random() % names.size()];
      contents.push_back("to " + name + " #" + std::to_string(i));
      const char flag = random() % 6 == 0 ? 'G' : 'O';
      const uint32_t capacity = random() % 3 == 0 ? 60 + random() % 80 : 0;
      NdxAreaPart part =
          ::Rec(name, {T(contents.back()), L({NdxValue::Attachment("F.TXT")})}, capacity, flag);
      part.record.entryName = "E" + std::to_string(i);
      image.area.push_back(part);
    }
    std::vector<NdxImageEntry> built;
    std::string bytes = Build(image, &built);
    ASSERT_EQ(built.size(), static_cast<size_t>(count));
    std::sort(built.begin(), built.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
    const size_t areaStart = static_cast<size_t>(built.front().offset);
    const size_t areaEnd = built.back().offset + built.back().capacity;

    // The damage: bytes [from, to) of the record area.
    const auto damage = static_cast<Damage>(random() % 4);
    size_t from = areaEnd, to = areaEnd;
    if (damage != Damage::kNone) {
      from = areaStart + random() % (areaEnd - areaStart);
      to = damage == Damage::kCut ? bytes.size() : std::min(areaEnd, from + 1 + random() % 120);
    }
    if (damage == Damage::kZeros) std::fill(bytes.begin() + from, bytes.begin() + to, '\0');
    if (damage == Damage::kForeign) {
      const size_t source = areaStart + random() % (areaEnd - areaStart);
      for (size_t at = from; at < to; ++at)
        bytes[at] = bytes[source + (at - from) % (areaEnd - source)];
    }
    if (damage == Damage::kCut) bytes.resize(from);
    PutFile(bytes);
    reports_.clear();
    ASSERT_TRUE(OpenNdx(f_, kStoreName));
    CloseNdx(f_);
    if (KeyReports("NotNdx") > 0) continue;  // nothing of a store left to index
    ++checked;
    const NdxCheckResult r = CheckNdxBytes(FileBytes());
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();

    // Read back by a fresh open, which finds nothing to repair.
    reports_.clear();
    ASSERT_TRUE(OpenNdx(f_, kStoreName));
    EXPECT_TRUE(reports_.messages().empty()) << reports_.messages().front();
    std::multiset<std::string> found;
    for (const IndexEntry& e : Entries()) {
      const std::string name = EntryText(e);
      if (name.empty()) continue;
      // A record whose fields the damage took reads as a short one.
      EXPECT_TRUE(ReadRecord(f_, Z(name))) << name;
      int16_t kind = 0;
      char value[64] = {};
      if (GetField(f_, Z(name), "TO", kind, value, sizeof value)) found.insert(value);
    }
    CloseNdx(f_);
    for (const NdxImageEntry& b : built) {
      const int i = std::stoi(b.name.substr(1));
      const bool touched = b.offset + b.capacity > from && static_cast<size_t>(b.offset) < to;
      if (image.area[i].record.flag == 'O' && !touched) {
        EXPECT_GE(found.count(contents[i]), 1u)
            << contents[i] << " of " << image.area[i].record.name;
      }
    }
  }
  EXPECT_GT(checked, 300);
}

}  // namespace
