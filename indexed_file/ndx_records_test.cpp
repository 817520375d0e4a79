// Reading records and their fields.
#include <string>
#include <vector>

#include "indexed_file/ndx_test_support.h"

namespace {

using namespace std::string_literals;

// TO, ADDRESS (STREET, CITY), FILELIST, SUBJECT.
std::vector<NdxValue> MailStructure() {
  // FindField does not count the list behind ADDRESS as a field: SUBJECT is the fifth element here
  // but field 4.
  return {T("TO"), T("ADDRESS"), L({T("STREET"), T("CITY")}), T("FILELIST"), T("SUBJECT")};
}

NdxAreaPart Mail(const std::string& name, const std::string& to, std::vector<NdxValue> files = {}) {
  return Rec(name, {T(to), L({T("1 Main St"), T("Oxford")}), L(std::move(files)), T("Hello")});
}

std::string Text(const char* value, size_t n) { return std::string(value, strnlen(value, n)); }

class NdxRecordsTest : public NdxTest {
 protected:
  void OpenMail(std::vector<NdxAreaPart> area) {
    ASSERT_TRUE(OpenImage(Store(std::move(area), MailStructure())));
  }
  // The text value of a field, or "<none>".
  std::string Field(const std::string& rec, const std::string& field) {
    int16_t kind = 0;
    char value[100] = {};
    if (!GetField(f_, Z(rec), Z(field), kind, value, sizeof value)) return "<none>";
    return kind == kTextKind ? Text(value, sizeof value) : "<kind " + std::to_string(kind) + ">";
  }
};

TEST_F(NdxRecordsTest, FieldsByNameDottedNameAndRecord) {
  OpenMail({Mail("MSG1", "Ann"),
            Mail("MSG2", "Bob", {NdxValue::Attachment("A.TXT"), NdxValue::Attachment("B.DOC")})});
  struct Case {
    const char* rec;
    const char* field;
    const char* value;
  } cases[] = {
      {"MSG2", "TO", "Bob"},
      {"MSG2", "to", "Bob"},
      {"MSG1", "SUBJECT", "Hello"},
      {"MSG1", "SUBJECT.", "Hello"},  // a trailing dot is dropped
      {"MSG1", "ADDRESS.CITY", "Oxford"},
      {"MSG1", "address.street", "1 Main St"},
      {"MSG1", "ADDRESS", "<kind -1>"},
      {"MSG1", "CITY", "<none>"},  // subfields are not fields of the record
      {"MSG1", "TO.CITY", "<none>"},
      {"MSG1", "NOSUCH", "<none>"},
      {"MSG9", "TO", "<none>"},
      {"", "TO", "<none>"},
      {"  MSG1 ", "TO", "Ann"},
  };
  // The cases share one open store, so going from MSG2 to MSG1 also replaces the current record.
  // MSG9 stops at the index lookup in GetField and leaves MSG1 current.
  for (const Case& c : cases) EXPECT_EQ(Field(c.rec, c.field), c.value) << c.rec << " " << c.field;

  int16_t kind = 0;
  List files = kNilList;
  ASSERT_TRUE(GetField(f_, "MSG2", "FileList", kind, &files, sizeof files));
  EXPECT_EQ(kind, kSubListKind);
  ASSERT_EQ(ListLength(files), 2);
  char item[26];
  GetElmt(files, 2, item, sizeof item, kind);
  EXPECT_EQ(Text(item + 13, 13), "B.DOC");

  for (const std::string record : {"RECORD", "record", "ReCoRd"}) {
    List whole = kNilList;
    kind = 0;
    ASSERT_TRUE(GetField(f_, "MSG2", Z(record), kind, &whole, sizeof whole));
    EXPECT_EQ(kind, kSubListKind);
    EXPECT_EQ(whole, D()->currentRecord);
    // ReadRecord has deleted the name element, which leaves one element per field.
    EXPECT_EQ(ListLength(whole), 4);
  }
  EXPECT_TRUE(reports_.messages().empty());
}

TEST_F(NdxRecordsTest, ValueLargerThanTheBufferIsCutAndRefused) {
  OpenMail({Mail("MSG1", "ABCDEFGHIJ")});
  struct Case {
    uint16_t capacity;
    bool ok;
    // The text is 11 bytes with its NUL and GetField allows a text capacity + 1: 11 <= 12 and 11
    // <= 11 pass, 11 <= 10 fails. The s suffix keeps the NUL in the expected string.
    std::string copied;
  } cases[] = {{11, true, "ABCDEFGHIJ\0"s}, {10, true, "ABCDEFGHIJ"}, {9, false, "ABCDEFGHI"}};
  for (const Case& c : cases) {
    char value[16];
    std::memset(value, '#', sizeof value);
    int16_t kind = 0;
    EXPECT_EQ(GetField(f_, "MSG1", "TO", kind, value, c.capacity), c.ok) << c.capacity;
    EXPECT_EQ(std::string(value, c.capacity), c.copied);
    EXPECT_EQ(value[c.capacity], '#');
  }
  List l = kNilList;
  int16_t kind = 0;
  // Only texts get the extra byte: 4 <= 3 fails. Three bytes of l are overwritten all the same, so
  // it is no usable list afterwards.
  EXPECT_FALSE(GetField(f_, "MSG1", "ADDRESS", kind, &l, 3));  // a list needs 4 bytes
}

TEST_F(NdxRecordsTest, EscapedMarkBytesReadBackAsData) {
  // The literal is split because the hex escape would take the b as another digit.
  OpenMail({Rec("MSG1", {T("a\xFD"
                           "b"),
                         L({T("\xFD\xFD"), T("x")}), L({}), T("\xFD")})});
  EXPECT_EQ(Field("MSG1", "TO"),
            "a\xFD"
            "b");
  EXPECT_EQ(Field("MSG1", "ADDRESS.STREET"), "\xFD\xFD");
  EXPECT_EQ(Field("MSG1", "SUBJECT"), "\xFD");
  // The file holds an R behind each FDh of the data. Unescape drops it, so FDh R FDh R reads back
  // as two FDh bytes.
  EXPECT_NE(FileBytes().find("a\xFDRb"), std::string::npos);
}

TEST_F(NdxRecordsTest, MissingAbandonedAndDamagedRecords) {
  NdxAreaPart abandoned = Mail("OLD", "Ann");
  abandoned.record.flag = 'G';
  NdxAreaPart misnamed = Mail("REAL", "Cy");
  misnamed.record.entryName = "ALIAS";
  NdxAreaPart long20 = Mail("ABCDEFGHIJKLMNOPQRST", "Dee");
  OpenMail({Mail("MSG1", "Ann"), abandoned, misnamed, long20});

  // Not in the index: a template is current under the name.
  EXPECT_FALSE(ReadRecord(f_, "NONE"));
  EXPECT_STREQ(D()->currentName, "NONE");
  ASSERT_EQ(ListLength(D()->currentRecord), 4);
  EXPECT_EQ(ElementKind(D()->currentRecord, 2), kSubListKind);
  // ReadRecord compares the current name before it searches the index, so TRUE does not prove that
  // the record exists; GetField asks the index first.
  EXPECT_TRUE(ReadRecord(f_, "NONE"));  // already current

  // An abandoned copy is loaded but not taken for the record, until asked again.
  EXPECT_FALSE(ReadRecord(f_, "OLD"));
  EXPECT_STREQ(D()->currentName, "OLD");
  EXPECT_EQ(ListLength(D()->currentRecord), 4);
  EXPECT_TRUE(ReadRecord(f_, "OLD"));

  EXPECT_FALSE(ReadRecord(f_, "ALIAS"));  // the record holds another name

  EXPECT_TRUE(reports_.messages().empty());
  // The name element is the flag plus the name, 1 + 20 = 21 characters, which is one over the
  // limit.
  EXPECT_FALSE(ReadRecord(f_, "ABCDEFGHIJKLMNOPQRST"));
  EXPECT_EQ(KeyReports("RecDam"), 1);

  EXPECT_TRUE(ReadRecord(f_, " MSG1  "));
  EXPECT_EQ(Field("MSG1", "TO"), "Ann");
}

TEST_F(NdxRecordsTest, RecordsThatCannotHoldTheirFieldsGiveNoValue) {
  // Written before SUBJECT and with a text where ADDRESS has subfields.
  OpenMail({Rec("SHORT", {T("Ann"), T("no address"), L({})}), Rec("TINY", {}), Rec("EMPTY", {})});
  EXPECT_EQ(Field("SHORT", "TO"), "Ann");
  EXPECT_EQ(Field("SHORT", "SUBJECT"), "<none>");
  // ADDRESS is found at position 2, but the element there is a text, so FindField cannot go down
  // to CITY.
  EXPECT_EQ(Field("SHORT", "ADDRESS.CITY"), "<none>");
  EXPECT_EQ(Field("TINY", "TO"), "<none>");
  EXPECT_TRUE(reports_.messages().empty());
}

TEST_F(NdxRecordsTest, EntryTooShortForARecordIsNotRead) {
  std::vector<NdxImageEntry> entries;
  std::string bytes = Build(Store({Mail("MSG1", "Ann")}, MailStructure()), &entries);
  // Counted back from the end of the image, so this reaches the last index entry, here the only
  // one.
  const size_t lengthAt = bytes.size() - 4 - 28 + 24;
  // Low byte first, the length becomes 3, below the 6 bytes of the smallest block: ReadRecord
  // returns before it allocates a buffer.
  bytes[lengthAt] = 3;
  bytes[lengthAt + 1] = 0;
  PutFile(bytes);
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  EXPECT_FALSE(ReadRecord(f_, "MSG1"));
  EXPECT_EQ(Field("MSG1", "TO"), "<none>");
}

TEST_F(NdxRecordsTest, StructureStartingWithAListIsReportedAtOpen) {
  ASSERT_TRUE(OpenImage(Store({}, {L({T("A")}), T("TO")})));
  EXPECT_EQ(KeyReports("BadStruc"), 1);
  // MakeTemplate reports a list that has no name before it, but still appends its template.
  EXPECT_EQ(ListLength(D()->currentRecord), 2);  // the extra list, then TO
}

TEST_F(NdxRecordsTest, NoMemoryForTheRecord) {
  OpenMail({Mail("MSG1", "Ann")});
  // ReadRecord wants 1000 bytes beyond the record's own length, so 600 are too few whatever that
  // length is.
  platform::SetHeapCapacity(platform::HeapInUse() + 600);
  EXPECT_FALSE(ReadRecord(f_, "MSG1"));
  EXPECT_EQ(KeyReports("Mem"), 1);
  // The old current record was disposed of and its name cleared before the memory check.
  EXPECT_FALSE(IsList(D()->currentRecord));
  EXPECT_EQ(D()->currentName[0], '\0');
}

TEST_F(NdxRecordsTest, RecordOfMoreElementsThanOneNodeBlockHoldsIsRefusedAndReleased) {
  // Taken before the open, so that the last check also covers what the open allocates.
  const uint32_t before = platform::HeapInUse();
  OpenMail({Mail("MSG1", "Ann"),
            Rec("BIG", {T("to"), L({}), L(std::vector<NdxValue>(4000, T(""))), T("s")})});
  for (int again = 0; again < 2; ++again) {
    // Not current after the refusal: the second read is refused the same way.
    EXPECT_FALSE(ReadRecord(f_, "BIG")) << again;
    EXPECT_EQ(D()->currentName[0], '\0');
    EXPECT_EQ(D()->recordBufferSize, 0);
  }
  // One report for each read shows that the second was not answered from the current name.
  EXPECT_EQ(reports_.messages(), std::vector<std::string>(2, "RecSize too small"));
  EXPECT_EQ(Field("MSG1", "TO"), "Ann");
  CloseNdx(f_);
  EXPECT_EQ(platform::HeapInUse(), before) << "the record buffer was kept";
}

}  // namespace
