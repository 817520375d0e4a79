// Opening a store, loading its index, and the questions the index answers.
#include <algorithm>
#include <string>
#include <vector>

#include "indexed_file/ndx_test_support.h"

namespace {

using namespace std::string_literals;

// A store whose index is written by hand: the structure, pad bytes up to
// indexOffset, then the mark, the entries and the offset.
std::string HandIndexed(int32_t indexOffset, const std::vector<NdxImageEntry>& entries) {
  NdxImage image = Store({});
  image.writeIndex = false;
  std::string bytes, error;
  BuildNdxImage(image, bytes, error);
  // indexOffset must not lie below the structure's length: the resize would then cut the structure
  // instead of padding behind it.
  bytes.resize(static_cast<size_t>(indexOffset), '\0');
  bytes +=
      "\xFD"
      "X";
  for (const NdxImageEntry& e : entries) bytes += EncodeIndexEntry(e);
  // The last four bytes give the place of the mark, which the resize above put at exactly
  // indexOffset.
  bytes.append(reinterpret_cast<const char*>(&indexOffset), 4);
  return bytes;
}

// Each record gets a text field, "to " and its own name, and an empty list. Tests can therefore
// tell from a field which record it came from.
std::vector<NdxAreaPart> Named(const std::vector<std::string>& names) {
  std::vector<NdxAreaPart> area;
  for (const std::string& n : names) area.push_back(Rec(n, {T("to " + n), L({})}));
  return area;
}

using NdxOpenTest = NdxTest;

TEST_F(NdxOpenTest, SoundStoreOpensWithIndexStructureAndEmptyTemplate) {
  std::vector<NdxImageEntry> built;
  // The names are given out of order on purpose. Build reports the entries as it wrote them, so
  // the loop below checks the loaded index place by place against the file.
  PutFile(Build(Store(Named({"ABE", "ZED", "MAX"})), &built));
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  ASSERT_TRUE(LiveNdx(f_));
  std::vector<IndexEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(EntryText(entries[i]), built[i].name);
    EXPECT_EQ(entries[i].offset, built[i].offset);
    EXPECT_EQ(entries[i].length, built[i].length);
    EXPECT_EQ(entries[i].capacity, built[i].capacity);
  }
  EXPECT_EQ(ListLength(D()->structure), 2);  // the flag + STRUCTURE element is gone
  EXPECT_EQ(ListLength(D()->currentRecord), 2);
  EXPECT_EQ(D()->currentName[0], '\0');
  // Behind the records come 2 mark bytes, 3 entries of 28 bytes and the 4 bytes of the offset;
  // taking these off the file size gives the place of the mark.
  EXPECT_EQ(D()->indexOffset, static_cast<int32_t>(FileBytes().size() - 6 - 3 * 28));
  EXPECT_TRUE(reports_.messages().empty());
}

TEST_F(NdxOpenTest, StoresThatAreNotStoresDoNotOpen) {
  const std::string sound = Build(Store(Named({"A"})));
  std::string noWord = sound;
  // The replacement is as long as the word, so every length and offset stays right and the
  // spelling is the sole difference.
  noWord.replace(noWord.find("STRUCTURE"), 9, "STRUCTURX");
  std::string tooLong = sound;
  tooLong[0] = static_cast<char>(0xF0);  // the length word runs past the end
  tooLong[1] = 0x7F;
  // Two stray bytes before the first element: its flag is not at offset 10,
  // where the index writer puts it.
  std::string misplaced = sound;
  misplaced.insert(6, "xy");
  // The length word grows by the two inserted bytes, so that the block still ends where it should
  // and the place of the flag alone is wrong. Just the low byte is raised, which holds as long as
  // it does not pass 255.
  misplaced[0] = static_cast<char>(static_cast<unsigned char>(misplaced[0]) + 2);
  // The last two are a file of one byte, too short even for the length word, and an empty file.
  for (const std::string& bytes : {noWord, tooLong, misplaced, "\x02"s, ""s}) {
    PutFile(bytes);
    EXPECT_FALSE(OpenNdx(f_, kStoreName));
    EXPECT_EQ(f_, kNilNdx);
  }
  EXPECT_FALSE(OpenNdx(f_, "MISSING.MSG"));
  EXPECT_FALSE(OpenNdx(f_, std::string(77, 'A') + ".MSG"));  // would be cut
  EXPECT_EQ(f_, kNilNdx);
  EXPECT_TRUE(reports_.messages().empty());
}

TEST_F(NdxOpenTest, DamagedIndexGoesToTheHandlerBeforeAnythingIsRead) {
  // The handler is a plain function pointer, so the lambda can capture nothing and needs statics.
  // They outlive a case, which is why the loop resets them before each opening.
  static int calls;
  static bool indexWasNil;
  NdxDamaged = [](NdxFile& f) {
    ++calls;
    indexWasNil = !IsList(NdxAddress(f)->index);
  };
  const std::string sound = Build(Store(Named({"A", "B"})));
  // The place of the index mark: 6 bytes for mark and offset and two entries of 28 bytes, counted
  // back from the end.
  const size_t p = sound.size() - 6 - 2 * 28;
  auto withOffset = [&](int32_t offset) {
    std::string s = sound;
    s.replace(s.size() - 4, 4, std::string(reinterpret_cast<const char*>(&offset), 4));
    return s;
  };
  std::string noMark = sound;
  noMark[p + 1] = 'Y';
  std::string ragged = sound;
  // Three bytes more between the entries and the offset make 59 bytes of entries, which 28 does
  // not divide. The offset itself still points to the mark.
  ragged.insert(ragged.size() - 4, "\0\0\0"s);
  std::string flagG = sound;
  flagG[kStateFlagOffset] = 'G';
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"offset past the end", withOffset(static_cast<int32_t>(sound.size() + 1))},
      {"negative offset", withOffset(-1)},
      {"no index mark", noMark},
      {"entries not a multiple of 28", ragged},
      {"state flag G", flagG},
  };
  for (const Case& c : cases) {
    calls = 0;
    indexWasNil = false;
    PutFile(c.bytes);
    // The opening succeeds even though this handler repairs nothing: damage to the index, unlike a
    // bad structure, does not make OpenNdx return FALSE.
    ASSERT_TRUE(OpenNdx(f_, kStoreName)) << c.what;
    EXPECT_EQ(calls, 1) << c.what;
    EXPECT_TRUE(indexWasNil) << c.what;
    CloseNdx(f_);
  }
}

// The module's own handler, before the repair module replaced it.
void (*const kPlainDamaged)(NdxFile&) = NdxDamaged;

TEST_F(NdxOpenTest, PlainDamageHandlerReportsNdxDamAndLeavesNoIndex) {
  NdxDamaged = kPlainDamaged;
  std::string bytes = Build(Store(Named({"A"})));
  bytes[kStateFlagOffset] = 'G';
  PutFile(bytes);
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  EXPECT_EQ(KeyReports("NdxDam"), 1);
  EXPECT_FALSE(IsList(D()->index));
  // Opening a damaged store with the plain handler writes nothing: the flag is still "G" and the
  // bytes are the same.
  EXPECT_EQ(FileBytes(), bytes);
}

TEST_F(NdxOpenTest, EmptyIndexOpensAndFindsNothing) {
  ASSERT_TRUE(OpenImage(Store({})));
  EXPECT_TRUE(IsList(D()->index));
  EXPECT_EQ(ListLength(D()->index), 0);
  char name[21] = "ANY";
  int32_t offset = -1;
  uint16_t length = 9, third = 9;
  EXPECT_FALSE(FindRecord(f_, name, offset, length, third));
  // In an empty index the insertion place is 1, the first position. The 9 set before shows that
  // the call really wrote it.
  EXPECT_EQ(third, 1);
  EXPECT_FALSE(GetRecName(f_, 1, name));
}

TEST_F(NdxOpenTest, FindRecordGivesEntryOrInsertionPlace) {
  std::vector<NdxImageEntry> built;
  PutFile(Build(Store(Named({"ABE", "MAX", "ZED"})), &built));
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  struct Case {
    const char* name;
    bool found;
    // For a name not found, the 1-based place where it would go in the descending order ZED, MAX,
    // ABE. "NED" lies between ZED and MAX, so 2; "M" is a prefix of MAX and sorts below it, so 3;
    // "AAA" goes behind all three, so 4. For a name that is found this column is not used, since
    // third then returns the entry's capacity.
    uint16_t third;
  } cases[] = {{"ZZZ", false, 1}, {"NED", false, 2}, {"AAA", false, 4}, {"MAX", true, 0},
               {"ZED", true, 0},  {"ABE", true, 0},  {"M", false, 3},   {"MAXI", false, 2}};
  for (const Case& c : cases) {
    // From a cold cursor and from every warm one.
    for (uint16_t warm = 0; warm <= 3; ++warm) {
      if (warm > 0) {
        char ignored[21];
        GetRecName(f_, warm, ignored);
      }
      char name[21];
      std::strcpy(name, c.name);
      int32_t offset = 0;
      uint16_t length = 0, third = 0;
      EXPECT_EQ(FindRecord(f_, name, offset, length, third), c.found) << c.name << warm;
      if (c.found) {
        const NdxImageEntry& e =
            *std::find_if(built.begin(), built.end(), [&](auto& b) { return b.name == c.name; });
        EXPECT_EQ(offset, e.offset);
        EXPECT_EQ(length, e.length);
        EXPECT_EQ(third, e.capacity);
      } else {
        EXPECT_EQ(third, c.third) << c.name << " warm " << warm;
      }
    }
  }
}

TEST_F(NdxOpenTest, FindRecordAgreesWithAScanForEverySizeAndProbe) {
  // A fixed seed gives the same names in each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int size : {1, 2, 3, 4, 5, 8, 13, 31, 64}) {
    std::vector<std::string> names;
    while (names.size() < static_cast<size_t>(size)) {
      // The odd probes below can never be present, so they test the insertion places between and
      // around the names.
      std::string n = "N" + std::to_string(random() % 1000 * 2);  // even numbers only
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
    ASSERT_TRUE(OpenImage(Store(Named(names))));
    std::sort(names.begin(), names.end(), std::greater<>());
    for (int probe = -1; probe < 2000; probe += 1) {
      std::string p = probe < 0 ? "ZZ" : "N" + std::to_string(probe);
      // With the names in descending order and std::greater, lower_bound gives the first name not
      // above the probe. That is the match or the insertion place, counted from 0, hence the + 1
      // in the check below.
      const auto at = std::lower_bound(names.begin(), names.end(), p, std::greater<>());
      const bool present = at != names.end() && *at == p;
      char name[21];
      std::strcpy(name, p.c_str());
      int32_t offset = 0;
      uint16_t length = 0, third = 0;
      // Moves the cursor elsewhere before every seventh probe, to a position from 1 to size: with
      // size 5, probe 7 gives 1 + 2 = 3. Probe -1 leaves a remainder of -1 and is skipped, so the
      // position cannot fall below 1.
      if (probe % 7 == 0) GetRecName(f_, static_cast<uint16_t>(1 + probe % size), name);
      // GetRecName may have overwritten name with that of another entry, so the probe is copied
      // again.
      std::strcpy(name, p.c_str());
      ASSERT_EQ(FindRecord(f_, name, offset, length, third), present) << p << " in " << size;
      if (!present) ASSERT_EQ(third, at - names.begin() + 1) << p << " in " << size;
    }
    CloseNdx(f_);
  }
}

int comparisons = 0;
// Passes the result of CompareStr on unchanged, so that counting does not alter the order the
// index is searched in.
int16_t CountingCompare(ConstStr a, ConstStr b) {
  ++comparisons;
  return CompareStr(a, b);
}

TEST_F(NdxOpenTest, WalkingTheIndexCostsOneComparisonPerLookUp) {
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back("MSG" + std::to_string(1000 + i * 3));
  ASSERT_TRUE(OpenImage(Store(Named(names))));
  // Set after the store is open, so that comparisons made while loading are not counted.
  NdxCompare = CountingCompare;

  char name[21];
  // Reading the name of entry 5 leaves the cursor there, and the look-up that follows must hit at
  // its first comparison.
  ASSERT_TRUE(GetRecName(f_, 5, name));
  comparisons = 0;
  int32_t offset = 0;
  uint16_t length = 0, third = 0;
  EXPECT_TRUE(FindRecord(f_, name, offset, length, third));
  EXPECT_EQ(comparisons, 1);

  // The purge's walk: the name of entry i, then its FileList.
  comparisons = 0;
  for (uint16_t i = 1; i <= 200; ++i) {
    ASSERT_TRUE(GetRecName(f_, i, name));
    int16_t kind = 0;
    List files = kNilList;
    ASSERT_TRUE(GetField(f_, name, "FILELIST", kind, &files, sizeof files));
  }
  // Two comparisons per entry are allowed. A binary search started afresh for each name would need
  // up to 8 among 200 entries and break this bound.
  EXPECT_LE(comparisons, 2 * 200);
}

TEST_F(NdxOpenTest, IndexLargerThanOnePassIsLoadedWhole) {
  // 2340 entries fill one pass of 65520 bytes; these need two.
  std::vector<std::string> names;
  for (int i = 0; i < 2400; ++i) names.push_back("R" + std::to_string(10000 + i));
  NdxImage image = Store({});
  for (const std::string& n : names) image.area.push_back(Rec(n));
  ASSERT_TRUE(OpenImage(image));
  std::vector<IndexEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 2400u);
  for (size_t i = 0; i < entries.size(); ++i) {
    // The names run from R10000 to R12399 and the index is descending, so entry i is R(12399 - i).
    // The 60 entries from i = 2340 on come from the second pass.
    EXPECT_EQ(EntryText(entries[i]), "R" + std::to_string(12399 - i)) << i;
  }
  EXPECT_TRUE(reports_.messages().empty());
}

TEST_F(NdxOpenTest, NdxInfoFigures) {
  // Index offset 1000; entries (100, 120), (0, 50), (200, 200).
  PutFile(HandIndexed(1000, {{"B", 400, 100, 120}, {"A", 700, 200, 200}, {"", 520, 0, 50}}));
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  int32_t size = 0, waste = 0;
  uint16_t percent = 0, live = 0, deleted = 0;
  NdxInfo(f_, size, waste, percent, live, deleted);
  // Free space of 20 + 0 + 50 in the slots, and 28 for the index entry of the deleted record.
  EXPECT_EQ(waste, 98);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(live, 2);
  // The whole file: 1000 + 6 + 3 * 28.
  EXPECT_EQ(size, 1090);
  // 98 * 100 / 1090 is 8.99, rounded down to 8, and 100 - 8 = 92.
  EXPECT_EQ(percent, 92);
  CloseNdx(f_);

  // Length 0 with capacity 0 counts as live.
  PutFile(HandIndexed(1000, {{"A", 400, 0, 0}}));
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  NdxInfo(f_, size, waste, percent, live, deleted);
  EXPECT_EQ(live, 1);
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(percent, 100);
}

TEST_F(NdxOpenTest, NdxInfoOfAHundredMegabyteStoreDoesNotOverflow) {
  // Half of a 100 MB store wasted: 100 - 49 (49.97 rounded down) in any
  // arithmetic wide enough; 32 bits overflow at waste x 100.
  std::vector<NdxImageEntry> entries;
  for (int i = 0; i < 2000; ++i) {
    // Slots of 50000 bytes, half used, lie back to back from 400 on; the last one ends at 400 +
    // 2000 * 50000 = 100000400, where the index is put below.
    entries.push_back({"R" + std::to_string(10000 + i), 400 + i * 50000, 25000, 50000});
  }
  // The index must be in descending name order, while the loop made the names ascending.
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name > b.name; });
  const std::string index = HandIndexed(1000, entries);
  std::string bytes = index.substr(0, 1000);
  const int32_t p = 100'000'400;
  // A sparse file: the record area is never read by NdxInfo.
  PutFile(bytes);
  std::filesystem::resize_file(kStoreName, p);
  // Appends the mark and the entries without the first 1000 bytes and the last four, because the
  // offset HandIndexed wrote is 1000 and the index now starts at p.
  std::ofstream(kStoreName, std::ios::binary | std::ios::app)
      << index.substr(1000, index.size() - 1004)
      << std::string(reinterpret_cast<const char*>(&p), 4);
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  int32_t size = 0, waste = 0;
  uint16_t percent = 0, live = 0, deleted = 0;
  NdxInfo(f_, size, waste, percent, live, deleted);
  EXPECT_EQ(waste, 2000 * 25000);
  // The waste of 50000000 times 100 is 5000000000, beyond even an unsigned 32-bit number.
  EXPECT_EQ(percent, 51);
}

TEST_F(NdxOpenTest, DescriptorThatDidNotOpenIsNeverUsed) {
  NdxFile nil = kNilNdx;
  char name[21] = "X";
  int32_t offset = 0;
  uint16_t length = 0, third = 0;
  // Set to 1 so that the zeros checked below prove that NdxInfo clears its results for a nil
  // descriptor.
  int32_t size = 1, waste = 1;
  uint16_t percent = 1, live = 1, deleted = 1;
  int16_t kind = 5;
  char value[8];
  EXPECT_FALSE(FindRecord(nil, name, offset, length, third));
  NdxInfo(nil, size, waste, percent, live, deleted);
  EXPECT_EQ(size + waste + percent + live + deleted, 0);
  EXPECT_FALSE(GetField(nil, "X", "TO", kind, value, sizeof value));
  // A GetField that fails here leaves the caller's kind as it was.
  EXPECT_EQ(kind, 5);
  EXPECT_TRUE(reports_.messages().empty());

  // The operations that check report the key and return.
  EXPECT_FALSE(GetRecName(nil, 1, name));
  EXPECT_FALSE(ReadRecord(nil, "X"));
  PackNdx(nil);
  CloseNdx(nil);
  // One report from each of the four calls above; FindRecord, NdxInfo and GetField stayed silent.
  EXPECT_EQ(KeyReports("BadNdx"), 4);

  // A closed descriptor: f is nil again.
  ASSERT_TRUE(OpenImage(Store(Named({"A"}))));
  CloseNdx(f_);
  EXPECT_EQ(f_, kNilNdx);
}

}  // namespace
