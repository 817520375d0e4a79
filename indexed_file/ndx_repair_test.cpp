// Rebuilding the index of a damaged store while it is opened.
#include <string>
#include <vector>

#include "indexed_file/ndx_test_support.h"
#include "platform/clock.h"

namespace {

using namespace std::string_literals;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr char kDamaged[] = "Damaged file. Will attempt to rebuild it";
constexpr char kQuestion[] = "\r\nDo you want to truncate the file here? ";
constexpr char kSkipping[] = "Skipping over this data:\r\n";

// Builds a record that fits Store's default structure of TO and FILELIST: a text, then a list
// holding one attachment. Msg("A") gives "to A" and "A.TXT".
NdxAreaPart Msg(const std::string& name, uint32_t capacity = 0, char flag = 'O') {
  return Rec(name, {T("to " + name), L({NdxValue::Attachment(name + ".TXT")})}, capacity, flag);
}

// The junk goes in unencoded between two sound texts, so the scan meets it after the record's head
// and before its end, and still has the element "d" to get past when it skips.
NdxAreaPart Damaged(const std::string& name, const std::string& junk) {
  return Rec(name, {T("abc"), NdxValue::Verbatim(junk), T("d")});
}

// Fixture for stores repaired during OpenNdx. OpenDamaged builds an image and opens it. The tests
// then compare the rebuilt index with built_, the layout the builder recorded, and check the
// reports in reports_ and the console text in out_.
class NdxRepairTest : public NdxTest {
 protected:
  void SetUp() override {
    NdxTest::SetUp();
    platform::SetPinnedTime(14, 5, 9, 37);
  }
  void TearDown() override {
    platform::SetPinnedTime(255, 0, 0, 0);
    NdxTest::TearDown();
  }

  // Writes the image with the given file flag, opens it with answers on
  // standard input, and keeps what went to standard output.
  void OpenDamaged(NdxImage image, const std::string& answers = "", char flag = 'G') {
    // The image is a copy, so the caller's own keeps its flag and can be built again for
    // comparison.
    image.fileFlag = flag;
    PutFile(Build(image, &built_));
    // The answers must be in place before the open, because the truncate question is read inside
    // OpenNdx. When this object goes, standard input is left at /dev/null.
    StdinAnswers in(answers);
    CaptureStdout();
    opened_ = OpenNdx(f_, kStoreName);
    out_ = GetCapturedStdout();
  }

  // Looks up where the builder placed a record. An unknown name fails the test but still yields
  // the first entry, so built_ must not be empty. The reference lasts until built_ is filled
  // again.
  const NdxImageEntry& BuiltEntry(const std::string& name) {
    for (const NdxImageEntry& e : built_) {
      if (e.name == name) return e;
    }
    ADD_FAILURE() << "no built entry " << name;
    return built_.front();
  }

  // Lists the names in index order, with a deleted entry showing as an empty string.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const IndexEntry& e : Entries()) names.push_back(EntryText(e));
    return names;
  }

  // The store as the file now holds it, read back by a fresh open.
  std::vector<IndexEntry> Reopened() {
    CloseNdx(f_);
    reports_.clear();
    EXPECT_TRUE(OpenNdx(f_, kStoreName));
    // A second repair would report itself, so silence here shows that the index on disk was
    // accepted as written. The front() call is evaluated just when the check fails, when a message
    // exists.
    EXPECT_TRUE(reports_.messages().empty()) << reports_.messages().front();
    return Entries();
  }

  std::vector<NdxImageEntry> built_;
  bool opened_ = false;
  std::string out_;
};

TEST_F(NdxRepairTest, SoundStoreFlaggedGIsRebuiltAsItWas) {
  OpenDamaged(Store({Msg("MSG2", 300), Msg("MSG9"), Msg("MSG1", 120), Msg("MSG5")}));
  ASSERT_TRUE(opened_);
  EXPECT_EQ(reports_.messages(), std::vector<std::string>{kDamaged});
  std::vector<IndexEntry> entries = Entries();
  // The index runs in descending name order, whereas the records lie in the file as MSG2, MSG9,
  // MSG1, MSG5. MSG5 is therefore the last record before the index mark.
  ASSERT_EQ(Names(), (std::vector<std::string>{"MSG9", "MSG5", "MSG2", "MSG1"}));
  for (const IndexEntry& e : entries) {
    const NdxImageEntry& b = BuiltEntry(EntryText(e));
    EXPECT_EQ(e.offset, b.offset) << b.name;
    EXPECT_EQ(e.capacity, b.capacity) << b.name;
    // The last record's length runs up to the index mark.
    EXPECT_EQ(e.length, b.name == "MSG5" ? b.capacity : b.length) << b.name;
  }
  // The flag has gone from G back to O on disk, so the rebuilt index was written and not just held
  // in memory.
  EXPECT_EQ(FileBytes()[kStateFlagOffset], 'O');
  EXPECT_EQ(Reopened().size(), 4u);
  EXPECT_EQ(out_, "");
}

// A record flagged G is not a current copy. Its space is kept as a nameless entry of length 0,
// which sorts behind the named ones.
TEST_F(NdxRepairTest, AbandonedCopyBetweenTwoCurrentRecordsBecomesDeleted) {
  OpenDamaged(Store({Msg("A"), Msg("B", 200, 'G'), Msg("C")}));
  ASSERT_EQ(Names(), (std::vector<std::string>{"C", "A", ""}));
  const IndexEntry gone = Entries()[2];
  EXPECT_EQ(gone.length, 0);
  // B was given a capacity of 200 and lies directly before C, so it starts 200 bytes ahead of C.
  EXPECT_EQ(gone.offset, BuiltEntry("C").offset - 200);
  EXPECT_EQ(gone.capacity, 200);
}

TEST_F(NdxRepairTest, DuplicateNamesGetCharactersOfTheClock) {
  const std::string longName = "ABCDEFGHIJKLMNOPQR";  // 18 characters
  NdxImage image = Store({Msg("MSG1"), Msg(longName), Msg("B")});
  NdxAreaPart again = Msg("MSG1", 0);
  again.record.entry = NdxEntryForm::kNone;
  NdxAreaPart longAgain = Msg(longName);
  longAgain.record.entry = NdxEntryForm::kNone;
  image.area.push_back(again);
  image.area.push_back(longAgain);
  OpenDamaged(image);
  // 14:05:09.37 is " 2:05:09:37p", reduced to 2050937p.
  EXPECT_EQ(reports_.messages(),
            (std::vector<std::string>{
                kDamaged, "MSG1: Duplicate RecName found. Will try to make it unique",
                "Trying \"MSG12p\".  Please note new name",
                longName + ": Duplicate RecName found. Will try to make it unique",
                "Trying \"2050937p\".  Please note new name"}));
  // Each record made unique holds its new name, written again behind the
  // others; its old slot is a deleted entry.
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"MSG12p", "MSG1", "B", longName, "2050937p", "", ""}));
  int16_t kind = 0;
  char to[32] = {};
  ASSERT_TRUE(GetField(f_, "MSG12p", "TO", kind, to, sizeof to));
  EXPECT_STREQ(to, "to MSG1");
  ASSERT_TRUE(GetField(f_, "2050937p", "TO", kind, to, sizeof to));
  EXPECT_EQ(to, "to " + longName);
  ASSERT_TRUE(GetField(f_, "MSG1", "TO", kind, to, sizeof to));
  EXPECT_STREQ(to, "to MSG1");
  // The old copies are abandoned: a second rebuild finds no duplicate and
  // keeps every name.
  CloseNdx(f_);
  std::string bytes = FileBytes();
  bytes[kStateFlagOffset] = 'G';
  PutFile(bytes);
  reports_.clear();
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  EXPECT_EQ(reports_.messages(), std::vector<std::string>{kDamaged});
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"MSG12p", "MSG1", "B", longName, "2050937p", "", ""}));
}

TEST_F(NdxRepairTest, DuplicateNamesEndWhenTheClockMakesNoNewOne) {
  // The clock stands at 14:05:09.37: a long name becomes 2050937p, then grows
  // by 2p up to 18 characters, then comes back to 2050937p. All of those are
  // taken; the next name varies the last character instead.
  const std::string longName = "ABCDEFGHIJKLMNOPQR";
  std::vector<NdxAreaPart> area = {Msg(longName)};
  std::string taken = "2050937p";
  for (int i = 0; i < 6; ++i, taken += "2p") area.push_back(Msg(taken));
  NdxAreaPart again = Msg(longName);
  again.record.entry = NdxEntryForm::kNone;
  area.push_back(again);
  OpenDamaged(Store(area));
  ASSERT_TRUE(opened_);
  const std::vector<std::string>& m = reports_.messages();
  ASSERT_EQ(m.size(), 1u + 2 * 7);
  EXPECT_EQ(m[2], "Trying \"2050937p\".  Please note new name");
  EXPECT_EQ(m[12], "Trying \"2050937p2p2p2p2p2p\".  Please note new name");
  EXPECT_EQ(m.back(), "Trying \"20509370\".  Please note new name");
  ASSERT_EQ(Names().size(), 9u);  // and the renamed record's old slot
  EXPECT_EQ(Names()[7], "20509370");
}

TEST_F(NdxRepairTest, IllegalMarkAnswerYesCutsTheFileThere) {
  NdxImage image = Store({Msg("MSG1"),
                          Damaged("MSG2",
                                  "\xFD"
                                  "Qxyz"),
                          Msg("MSG3")});
  // Built with the default flag; the G set later changes one byte and moves nothing, so offsets
  // found here hold for the damaged file too.
  const std::string before = Build(image);
  const size_t bad = before.find(
      "\xFD"
      "Q");
  OpenDamaged(image, "y\r\n");
  ASSERT_TRUE(opened_);
  // The reported offset lies behind the FDh and the byte after it, since both have been read by
  // the time the mark proves illegal.
  const std::string at = std::to_string(bad + 2);
  EXPECT_EQ(
      reports_.messages(),
      (std::vector<std::string>{kDamaged, "\"Q\": illegal character at " + at,
                                at + "= file offset. This record has been corrupted: \"MSG2\""}));
  EXPECT_EQ(out_, kQuestion);
  // MSG2 is entered as deleted up to the cut, where the index now lies.
  EXPECT_EQ(Names(), (std::vector<std::string>{"MSG1", ""}));
  // The cut falls on the FDh itself, two bytes before the reported offset, so no part of the
  // illegal mark survives.
  EXPECT_EQ(D()->indexOffset, static_cast<int32_t>(bad));
  EXPECT_EQ(Entries()[1].capacity, bad - BuiltEntry("MSG2").offset);
  // Behind the cut come the index mark and the four bytes of indexOffset, 6 together, and two
  // entries of 28 bytes: MSG1 and the deleted one.
  EXPECT_EQ(FileBytes().size(), bad + 6 + 2 * 28);
  // The comparison starts after the state flag, which the repair rewrites; from there to the cut
  // the file must be untouched.
  EXPECT_EQ(FileBytes().substr(0, bad).substr(kStateFlagOffset + 1),
            before.substr(0, bad).substr(kStateFlagOffset + 1));
}

TEST_F(NdxRepairTest, IllegalMarkAnswerNoSkipsToTheNextRecordHead) {
  OpenDamaged(Store({Msg("MSG1"),
                     Damaged("MSG2",
                             "\xFD"
                             "Qxyz"),
                     Msg("MSG3")}),
              "n\r\n");
  ASSERT_TRUE(opened_);
  // Echoed: up to each FDh, then the byte after it is read unshown; a false
  // head ("FD B" of the text "d") costs the bytes of the test.
  EXPECT_EQ(out_, kQuestion + std::string(kSkipping) +
                      "xyz\xFD"
                      "d\0\xFD"
                      "\xFD"
                      "\xFD"s);
  ASSERT_EQ(Names(), (std::vector<std::string>{"MSG3", "MSG1", ""}));
  EXPECT_EQ(Entries()[0].offset, BuiltEntry("MSG3").offset);
  // The space of the corrupted record is kept from its head onward as a deleted entry, so MSG3
  // stays where it was.
  EXPECT_EQ(Entries()[2].offset, BuiltEntry("MSG2").offset);
  EXPECT_EQ(Entries()[2].length, 0);
  EXPECT_EQ(Reopened().size(), 3u);
}

TEST_F(NdxRepairTest, DamageBetweenRecordsKeepsTheWholeRecordBeforeIt) {
  struct Case {
    const char* what;
    std::string junk;
    std::vector<std::string> reports;
  } cases[] = {
      {"illegal mark",
       "\xFD"
       "Q",
       {"\"Q\": illegal character at "}},
      {"extra end mark",
       "\xFD"
       "E",
       {"NdxFile may be irreparably damaged"}},
  };
  for (const Case& c : cases) {
    reports_.clear();
    NdxImage image = Store({Msg("MSG1"), Raw(c.junk), Msg("MSG3")});
    OpenDamaged(image, "n\r\n");
    ASSERT_TRUE(opened_) << c.what;
    ASSERT_EQ(reports_.messages().size(), 3u) << c.what;
    // A match at position 0 tests the beginning of the message, as the illegal mark's report goes
    // on with an offset.
    EXPECT_EQ(reports_.messages()[1].rfind(c.reports[0], 0), 0u) << c.what;
    // The record the damage follows is named, though it keeps its entry.
    EXPECT_NE(reports_.messages()[2].find("This record has been corrupted: \"MSG1\""),
              std::string::npos)
        << reports_.messages()[2];
    ASSERT_EQ(Names(), (std::vector<std::string>{"MSG3", "MSG1"})) << c.what;
    EXPECT_EQ(Entries()[1].length, BuiltEntry("MSG1").length) << c.what;
    // Capacity reaches to the next record head and so takes in the two junk bytes, while the
    // length still stops at MSG1's own end.
    EXPECT_EQ(Entries()[1].capacity, BuiltEntry("MSG1").capacity + 2) << c.what;
    int16_t kind = 0;
    char to[16] = {};
    EXPECT_TRUE(GetField(f_, "MSG1", "TO", kind, to, sizeof to)) << c.what;
    // The next pass writes a new store under the same name and opens it into f_, so this one has
    // to be closed first.
    CloseNdx(f_);
  }
}

TEST_F(NdxRepairTest, StoreWithoutIndexMark) {
  // The last record runs into the end of the file: it is dropped and the
  // index written over it. A last record that closed stays.
  NdxImage cut = Store({Msg("MSG1"), Msg("MSG2")});
  cut.writeIndex = false;
  std::string bytes = Build(cut, &built_);
  // Losing its last three bytes leaves MSG2 without a complete end, so the scan reaches the end of
  // the file inside it.
  bytes.resize(bytes.size() - 3);
  PutFile(bytes);
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  EXPECT_EQ(Names(), (std::vector<std::string>{"MSG1"}));
  EXPECT_EQ(D()->indexOffset, BuiltEntry("MSG2").offset);
  EXPECT_EQ(Reopened().size(), 1u);
  CloseNdx(f_);

  NdxImage whole = Store({Msg("MSG1"), Msg("MSG2")});
  whole.writeIndex = false;
  // With the flag at O, the missing index alone has to set off the repair.
  OpenDamaged(whole, "", 'O');
  EXPECT_EQ(Names(), (std::vector<std::string>{"MSG2", "MSG1"}));
  EXPECT_EQ(Entries()[0].length, BuiltEntry("MSG2").length);
  EXPECT_EQ(Reopened().size(), 2u);
}

TEST_F(NdxRepairTest, SkippingThatRunsToTheEndOfTheFileEndsTheScan) {
  NdxImage image = Store({Msg("MSG1"), Damaged("MSG2",
                                               "\xFD"
                                               "Qno more marks")});
  image.writeIndex = false;
  std::string bytes = Build(image, &built_);
  // The 13 is the length of "no more marks". The file ends right there, so the skip finds no
  // further FDh to stop at.
  bytes.resize(bytes.find("no more marks") + 13);
  PutFile(bytes);
  StdinAnswers in("no\r\n");
  CaptureStdout();
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  EXPECT_EQ(GetCapturedStdout(), kQuestion + std::string(kSkipping) + "no more marks");
  // MSG2 does not even remain as a deleted entry, unlike after a cut: the index is written over it
  // from its first byte.
  EXPECT_EQ(Names(), (std::vector<std::string>{"MSG1"}));
  EXPECT_EQ(D()->indexOffset, BuiltEntry("MSG2").offset);
}

TEST_F(NdxRepairTest, EmptyRecordAreaGetsAnEmptyIndexAtTheMark) {
  NdxImage image = Store({});
  OpenDamaged(image);
  ASSERT_TRUE(opened_);
  EXPECT_EQ(ListLength(D()->index), 0);
  image.fileFlag = 'O';
  // Apart from the flag, the repaired file must equal a freshly built empty store byte for byte.
  EXPECT_EQ(FileBytes(), Build(image));
}

TEST_F(NdxRepairTest, NothingIsWrittenWhenNoRecordOrIndexIsFound) {
  NdxImage image = Store({Raw("neither a record nor an index")});
  image.fileFlag = 'G';
  image.writeIndex = false;
  const std::string bytes = Build(image);
  PutFile(bytes);
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  EXPECT_EQ(KeyReports("NotNdx"), 1);
  EXPECT_EQ(ListLength(D()->index), 0);
  // Packing and closing are the later steps that could write the empty index; the file must come
  // through both unchanged, its G flag included.
  PackNdx(f_);
  CloseNdx(f_);
  EXPECT_EQ(FileBytes(), bytes);

  // A structure length beyond the file: reported, and again nothing found.
  reports_.clear();
  PutFile(Build(Store({Msg("A")})));
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  const std::string sound = FileBytes();
  std::string lying = sound;
  lying[0] = '\xFF';
  // Taken low byte first, the two bytes make 7FFFh, or 32767, far beyond the end of this
  // one-record store.
  lying[1] = '\x7F';
  PutFile(lying);
  // Called directly on the store already open, so the first report is the rebuild's own and not
  // the one made at opening.
  RebuildNdx(f_);
  EXPECT_EQ(reports_.messages().front(), "NdxFile may be irreparably damaged");
  EXPECT_EQ(KeyReports("NotNdx"), 1);
  EXPECT_EQ(FileBytes(), lying);
}

TEST_F(NdxRepairTest, NoMemoryForAReadBufferWritesNothing) {
  std::string bytes = Build(Store({Msg("A")}));
  bytes[kStateFlagOffset] = 'G';
  PutFile(bytes);
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  reports_.clear();
  // Nothing at all: even what the rebuild releases first does not help.
  platform::SetHeapCapacity(0);
  RebuildNdx(f_);
  // Memory is given back before the checks and the close, which should not run with an empty heap.
  platform::SetHeapCapacity(1u << 30);
  EXPECT_EQ(KeyReports("Mem"), 1);
  CloseNdx(f_);
  bytes[kStateFlagOffset] = 'O';  // the rebuild at the open wrote it
  EXPECT_EQ(FileBytes().substr(0, 12), bytes.substr(0, 12));
}

}  // namespace
