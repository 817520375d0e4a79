// Packing, writing the index and closing.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "dos/file_handles.h"
#include "indexed_file/ndx_journal_plan.h"
#include "indexed_file/ndx_test_support.h"

namespace {

using namespace std::string_literals;

NdxAreaPart Msg(const std::string& name, uint32_t capacity = 0,
                NdxEntryForm entry = NdxEntryForm::kNamed) {
  return Rec(name, {T("to " + name), L({NdxValue::Attachment(name + ".TXT")})}, capacity, 'O',
             entry);
}

// Many small records in no name order, every third one deleted: the packed
// index fills more than one block of entries.
NdxImage ManyRecords() {
  std::vector<NdxAreaPart> area;
  for (int i = 0; i < 3000; ++i) {
    area.push_back(Msg("M" + std::to_string(10000 + i * 7919 % 3000), i % 5 == 0 ? 90 : 0,
                       i % 3 == 1 ? NdxEntryForm::kDeleted : NdxEntryForm::kNamed));
  }
  return Store(area);
}

// The same store with every record moved down and every gap closed: slots
// without free space, deleted records gone.
NdxImage Packed(NdxImage image) {
  std::vector<NdxAreaPart> area;
  for (NdxAreaPart& part : image.area) {
    if (!part.isRecord) {
      area.push_back(part);  // bytes before the first record stay
    } else if (part.record.entry == NdxEntryForm::kNamed) {
      part.record.capacity = 0;
      area.push_back(part);
    }
  }
  image.area = area;
  return image;
}

using NdxPackTest = NdxTest;

TEST_F(NdxPackTest, GapsCloseAndTheFileIsTheSameStoreWrittenTight) {
  struct Case {
    const char* what;
    NdxImage image;
  } cases[] = {
      {"slack and deleted records",
       Store({Msg("MSG5", 500), Msg("MSG1"), Msg("MSG0", 0, NdxEntryForm::kDeleted),
              Msg("MSG3", 200), Msg("MSG2", 0, NdxEntryForm::kDeleted), Msg("MSG4", 90)})},
      // Written in name order: the index arrives in reverse offset order.
      {"name order", Store({Msg("A1", 300), Msg("B1", 0, NdxEntryForm::kDeleted), Msg("C1", 300),
                            Msg("D1"), Msg("E1", 400)})},
      {"space before the first record",
       Store({Raw(std::string(37, '\x55')), Msg("M", 120), Msg("N")})},
      {"deleted record first", Store({Msg("OLD", 0, NdxEntryForm::kDeleted), Msg("NEW", 99)})},
      {"only deleted records", Store({Msg("X", 0, NdxEntryForm::kDeleted)})},
      {"a mark byte in a record", Store({Rec("Q", {T("\xFD\xFD"), L({})}, 80), Msg("R")})},
      {"records larger than a small move buffer",
       Store({Msg("S1", 900), Rec("BIG", {T(std::string(9000, 'g')), L({})}, 10000), Msg("S2", 50),
              Rec("MID", {T(std::string(3000, 'm')), L({})}), Msg("S3", 0, NdxEntryForm::kDeleted),
              Msg("S4")})},
      {"an index of more entries than a block holds", ManyRecords()},
  };
  // With memory to spare, with move buffers smaller than the largest record,
  // and with none (every record a MoveBytes of its own).
  for (uint32_t spare : {1u << 28, 20000u, 12000u}) {
    for (const Case& c : cases) {
      PutFile(Build(c.image));
      ASSERT_TRUE(OpenNdx(f_, kStoreName)) << c.what;
      platform::SetHeapCapacity(platform::HeapInUse() + spare);
      PackNdx(f_);
      EXPECT_FALSE(D()->dirty);
      CloseNdx(f_);
      platform::SetHeapCapacity(1u << 30);
      EXPECT_EQ(FileBytes(), Build(Packed(c.image))) << c.what << ", spare " << spare;
    }
  }
  EXPECT_TRUE(reports_.messages().empty()) << reports_.messages().front();
}

// The plan walks the file front to back whatever order the index has: in
// name order (the reverse of the file's), shuffled, with offsets that differ
// in each of their bytes, with records of length zero sharing an offset, and
// with deleted entries whose offsets mean nothing (below 0, beyond the file).
TEST_F(NdxPackTest, ThePlanFollowsTheFilesOrderWhateverTheIndexsOrder) {
  for (bool shuffled : {false, true}) {
    SCOPED_TRACE(shuffled ? "shuffled" : "name order");
    std::vector<NdxAreaPart> parts;
    for (int i = 0; i < 400; ++i) {
      const std::string name = "R" + std::to_string(1000 + i);
      if (i % 50 == 7) {
        parts.push_back(Rec(name, {}, 0));  // no bytes at all
      } else {
        parts.push_back(Rec(name, {T(std::string(600 + i % 7 * 90, 'a' + i % 26)), L({})},
                            i % 3 == 0 ? 900 : 0, 'O',
                            i % 4 == 1 ? NdxEntryForm::kDeleted : NdxEntryForm::kNamed));
      }
    }
    if (shuffled) std::shuffle(parts.begin(), parts.end(), std::mt19937(7));
    const NdxImage image = Store(parts);
    std::string bytes = Build(image);
    ASSERT_GT(bytes.size(), 1u << 18);
    // Two deleted entries claim offsets no record has.
    int32_t p = 0;
    std::memcpy(&p, bytes.data() + bytes.size() - 4, 4);
    int patched = 0;
    for (size_t at = p + 2; at + 28 <= bytes.size() - 4 && patched < 2; at += 28) {
      IndexEntry e{};
      std::memcpy(&e, bytes.data() + at, 28);
      if (e.recName[0] != '\0') continue;
      e.offset = patched++ == 0 ? -70000 : 0x7FFFFF00;
      std::memcpy(bytes.data() + at, &e, 28);
    }
    ASSERT_EQ(patched, 2);
    PutFile(bytes);
    ASSERT_TRUE(OpenNdx(f_, kStoreName));
    // The named entries by offset, equal offsets in the index's order.
    std::vector<IndexEntry> expected;
    for (const IndexEntry& e : Entries()) {
      if (e.recName[0] != '\0') expected.push_back(e);
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const IndexEntry& a, const IndexEntry& b) { return a.offset < b.offset; });
    PackPlan plan;
    MakePackPlan(D(), plan);
    ASSERT_EQ(plan.steps.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(plan.steps[i].from, expected[i].offset) << i;
      EXPECT_EQ(EntryText(plan.steps[i].packed), EntryText(expected[i])) << i;
    }
    PackNdx(f_);
    CloseNdx(f_);
    EXPECT_EQ(FileBytes(), Build(Packed(image)));
  }
  EXPECT_TRUE(reports_.messages().empty()) << reports_.messages().front();
}

TEST_F(NdxPackTest, SlackOfFiveHundredBecomesThreeHundred) {
  // A record of length 300 in a slot of 500, then another record.
  NdxImage image =
      Store({Rec("FIRST", {T(std::string(300 - 32, 'x')), L({})}, 500), Msg("SECOND")});
  std::vector<NdxImageEntry> before;
  PutFile(Build(image, &before));
  ASSERT_EQ(before[0].name, "SECOND");
  ASSERT_EQ(before[1].length, 300) << "the fixture's record must be 300 bytes";
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  PackNdx(f_);
  std::vector<IndexEntry> after = Entries();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].offset, before[1].offset);
  EXPECT_EQ(after[1].capacity, 300);
  EXPECT_EQ(after[0].offset, before[1].offset + 300);
  const std::string bytes = FileBytes();
  EXPECT_EQ(bytes[kStateFlagOffset], 'O');
  int32_t last = 0;
  std::memcpy(&last, bytes.data() + bytes.size() - 4, 4);
  EXPECT_EQ(last, D()->indexOffset);
  EXPECT_EQ(static_cast<int32_t>(bytes.size()), D()->indexOffset + 6 + 2 * 28);
}

TEST_F(NdxPackTest, TightStoreAndEmptyIndexAreLeftAlone) {
  // An unusual flag shows whether the index was written again.
  for (NdxImage image : {Store({Msg("A"), Msg("B")}), Store({})}) {
    image.fileFlag = 'Q';
    const std::string bytes = Build(image);
    PutFile(bytes);
    ASSERT_TRUE(OpenNdx(f_, kStoreName));
    PackNdx(f_);
    CloseNdx(f_);
    EXPECT_EQ(FileBytes(), bytes);
  }
}

TEST_F(NdxPackTest, NamedEntryOfLengthZeroKeepsItsEntry) {
  std::string bytes = Build(Store({Msg("A", 100), Msg("B")}));
  // Entry A (the second) gets length 0 but keeps its name.
  const size_t lengthAt = bytes.size() - 4 - 28 + 24;
  bytes[lengthAt] = bytes[lengthAt + 1] = 0;
  PutFile(bytes);
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  const int32_t aAt = Entries()[1].offset;
  PackNdx(f_);
  std::vector<IndexEntry> after = Entries();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(EntryText(after[1]), "A");
  EXPECT_EQ(after[1].length, 0);
  EXPECT_EQ(after[1].capacity, 0);
  EXPECT_EQ(after[0].offset, aAt);  // B moved down over A's slot
}

TEST_F(NdxPackTest, DeletedEntryBelowTheRecordsDoesNotLetThemOverwriteTheStructure) {
  std::string bytes = Build(Store({Msg("A", 0, NdxEntryForm::kDeleted), Msg("B")}));
  // The deleted entry (the last) claims offset 0.
  std::memset(&bytes[bytes.size() - 4 - 28 + 20], 0, 4);
  PutFile(bytes);
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  const int32_t start = D()->recordAreaStart;
  PackNdx(f_);
  CloseNdx(f_);
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  ASSERT_EQ(Entries().size(), 1u);
  EXPECT_EQ(Entries()[0].offset, start);
  int16_t kind = 0;
  char to[16] = {};
  EXPECT_TRUE(GetField(f_, "B", "TO", kind, to, sizeof to));
  EXPECT_STREQ(to, "to B");
}

TEST_F(NdxPackTest, MoveBytesCopiesThroughWhateverBufferThereIs) {
  std::string bytes;
  for (int i = 0; i < 9000; ++i) bytes.push_back(static_cast<char>(i * 7 % 251));
  PutFile(bytes);
  uint16_t handle = 0;
  ASSERT_EQ(OpenFile(handle, kStoreName), 0);
  // Room for a buffer of about 2000 bytes only: the copy goes in chunks.
  platform::SetHeapCapacity(platform::HeapInUse() + 2100);
  EXPECT_TRUE(MoveBytes(handle, 3000, 1000, 6000));
  EXPECT_TRUE(MoveBytes(handle, 5, 4, 0));
  CloseFile(handle);
  std::string expected = bytes;
  expected.replace(1000, 6000, bytes.substr(3000, 6000));
  EXPECT_EQ(FileBytes(), expected);
  EXPECT_TRUE(reports_.messages().empty());
}

TEST_F(NdxPackTest, NoBufferAtAllLeavesTheFileAndTheIndexTrue) {
  PutFile(std::string(100, 'a') + std::string(100, 'b'));
  uint16_t handle = 0;
  ASSERT_EQ(OpenFile(handle, kStoreName), 0);
  platform::SetHeapCapacity(platform::HeapInUse());
  EXPECT_FALSE(MoveBytes(handle, 100, 0, 100));
  platform::SetHeapCapacity(1u << 30);
  CloseFile(handle);
  EXPECT_EQ(FileBytes(), std::string(100, 'a') + std::string(100, 'b'));
  EXPECT_EQ(KeyReports("Mem"), 1);

  // In a pack: the records from the first that cannot move stay where they are.
  reports_.clear();
  NdxImage image = Store({Msg("A", 300), Msg("B", 300), Msg("C")});
  PutFile(Build(image));
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  platform::SetHeapCapacity(platform::HeapInUse());
  PackNdx(f_);
  platform::SetHeapCapacity(1u << 30);
  EXPECT_GE(KeyReports("Mem"), 1);
  CloseNdx(f_);
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  for (const std::string name : {"A", "B", "C"}) {
    int16_t kind = 0;
    char to[16] = {};
    EXPECT_TRUE(GetField(f_, Z(name), "TO", kind, to, sizeof to)) << name;
    EXPECT_EQ(std::string(to), "to " + name);
  }
}

TEST_F(NdxPackTest, CloseWritesAChangedIndexAndOnlyThen) {
  const std::string bytes = Build(Store({Msg("A"), Msg("B")}));
  PutFile(bytes);
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  char name[21] = "A";
  int32_t offset = 0;
  uint16_t length = 0, third = 0;
  ASSERT_TRUE(FindRecord(f_, name, offset, length, third));
  CloseNdx(f_);
  EXPECT_EQ(FileBytes(), bytes);

  // Deleting A's entry in memory marks the index dirty; the close writes it.
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  Delete(D()->index, 2, 1);
  D()->dirty = true;
  const int32_t p = D()->indexOffset;
  CloseNdx(f_);
  const std::string after = FileBytes();
  EXPECT_EQ(after.size(), static_cast<size_t>(p) + 6 + 28);
  EXPECT_EQ(after.substr(0, p), bytes.substr(0, p));
  EXPECT_EQ(after.substr(p + 2, 1), "B");
}

// A rebuild after a power cut in an index write finds the records by their
// heads: the close flags "G" in the head of every record a deleted entry
// holds, and in no other byte.
TEST_F(NdxPackTest, CloseFlagsTheHeadsOfDeletedRecordsAndOfNoOther) {
  NdxImage image = Store({Msg("A", 0, NdxEntryForm::kDeleted), Msg("B"), Msg("C", 300),
                          Msg("D", 0, NdxEntryForm::kDeleted), Msg("E")});
  image.area[3].record.flag = 'G';
  std::vector<NdxImageEntry> entries;
  const std::string bytes = Build(image, &entries);
  auto at = [&](const std::string& name) {
    for (const NdxImageEntry& e : entries) {
      if (e.name == name || (e.name.empty() && bytes.substr(e.offset + 9, 1) == name)) {
        return e.offset;
      }
    }
    ADD_FAILURE() << name;
    return 0;
  };
  PutFile(bytes);
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  // B is deleted now; entries that are deleted but hold no record of their
  // own point into C, at C itself and at E's head.
  uint16_t b = 0;
  const std::vector<IndexEntry> all = Entries();
  for (uint16_t i = 0; i < all.size(); ++i) {
    if (EntryText(all[i]) == "B") b = static_cast<uint16_t>(i + 1);
  }
  ASSERT_NE(b, 0);
  IndexEntry e{};
  int16_t kind = 0;
  GetElmt(D()->index, b, &e, sizeof e, kind);
  Delete(D()->index, b, 1);
  for (const int32_t offset : {at("B"), at("C") + 1, at("C") - 3, at("C"), at("E")}) {
    IndexEntry deleted{};
    deleted.offset = offset;
    deleted.capacity = 20;
    InsertBytes(&deleted, sizeof deleted, kIndexEntryKind, D()->index, ListLength(D()->index) + 1);
  }
  D()->dirty = true;
  const int32_t p = D()->indexOffset;
  CloseNdx(f_);
  std::string expected = bytes.substr(0, p);
  expected[at("A") + 8] = 'G';
  expected[at("B") + 8] = 'G';
  EXPECT_EQ(FileBytes().substr(0, p), expected);
  EXPECT_EQ(FileBytes()[kStateFlagOffset], 'O');
}

}  // namespace
