// Store descriptions: what each line makes, and the refusals with their lines.
#include "tools/ndx_description.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// Expectations here don't stop the test: if the build fails, its error is reported and whatever
// was written to bytes is still returned, so the comparison in the caller runs as well.
std::string Bytes(const NdxImage& image) {
  std::string bytes, error;
  EXPECT_TRUE(BuildNdxImage(image, bytes, error)) << error;
  return bytes;
}

std::string FromText(const std::string& text) {
  NdxImage image;
  std::string error;
  EXPECT_TRUE(ParseNdxDescription(text, image, error)) << error;
  return Bytes(image);
}

// Sets only the name and the fields; flag, capacity, fill, entry form and isRecord keep their
// defaults, and callers change them on the returned part.
NdxAreaPart Record(const std::string& name, std::vector<NdxValue> fields) {
  NdxAreaPart p;
  p.record.name = name;
  p.record.fields = std::move(fields);
  return p;
}

// Each case pairs a description with an image filled in by hand. Both go through the same builder
// and the resulting bytes are compared, so this checks what the parser put in the image, not the
// byte layout itself.
TEST(NdxDescriptionTest, DescriptionsMakeTheStoresTheySay) {
  const NdxValue T1 = NdxValue::Text("Ann Lee");
  struct Case {
    const char* what;
    std::string text;
    NdxImage image;
  } cases[4];

  cases[0].what = "structure with subfields, texts bare and quoted, comments";
  cases[0].text =
      "# a store\n"
      "structure\n"
      "  TO ADDRESS { STREET CITY }   # subfields\n"
      "  FILELIST\n"
      "end\n"
      "record MSG1\n"
      "  \"Ann Lee\" {\"1 Main\" Oxford} {}\n"
      "end\n";
  // Line breaks don't group values, and a braced list is a value of its own after the name it
  // follows: the two lines give four values, TO, ADDRESS, the list and FILELIST.
  cases[0].image.structure = {NdxValue::Text("TO"), NdxValue::Text("ADDRESS"),
                              NdxValue::ListOf({NdxValue::Text("STREET"), NdxValue::Text("CITY")}),
                              NdxValue::Text("FILELIST")};
  // The empty braces in the text still count as a field, hence the empty list in third place.
  cases[0].image.area = {
      Record("MSG1", {T1, NdxValue::ListOf({NdxValue::Text("1 Main"), NdxValue::Text("Oxford")}),
                      NdxValue::ListOf({})})};

  cases[1].what = "escapes, files, raw bytes of a kind, verbatim bytes";
  // Escapes are undone twice, first by C++ and then by the parser, which sees \" around the 1 and
  // \xFD inside the text.
  cases[1].text =
      "structure\nA B\nend\n"
      "record \"M \\\"1\\\"\" flag=G capacity=300 fill=2E entry=deleted\n"
      "  \"x\\xFDy\\\\\" { file A.TXT file \"B C.DOC\" kind=5 }\n"
      "  bytes -7 00FD 01\n"
      "  raw FD 51\n"
      "  pad 3 EE\n"
      "end\n";
  cases[1].image.structure = {NdxValue::Text("A"), NdxValue::Text("B")};
  {
    // The s suffix keeps the leading zero byte, which would end a plain literal. Hex pairs may be
    // joined or spaced, so 00FD 01 is three bytes; raw FD 51 equals "\xFDQ" because Q is 51 in
    // hex.
    NdxAreaPart p = Record(
        "M \"1\"",
        {NdxValue::Text("x\xFDy\\"),
         NdxValue::ListOf({NdxValue::Attachment("A.TXT"), NdxValue::Attachment("B C.DOC", 5)}),
         NdxValue::Bytes(-7, "\0\xFD\x01"s), NdxValue::Verbatim("\xFDQ"),
         NdxValue::Verbatim("\xEE\xEE\xEE")});
    p.record.flag = 'G';
    p.record.capacity = 300;
    // fill is given in hex: 2E is the full stop.
    p.record.fill = '.';
    p.record.entry = NdxEntryForm::kDeleted;
    cases[1].image.area = {p};
  }

  cases[2].what = "store options, bytes in the area, other entry names, index options";
  cases[2].text =
      "store flag=G length=9\n"
      "structure\nend\n"
      "raw 01 02\npad 2\n"
      "record R1 entry=none\nend\n"
      "record R2 entryname=\"X Y\"\nend\n"
      "index offset=-1 extra=3\n";
  cases[2].image.fileFlag = 'G';
  cases[2].image.structureLength = 9;
  {
    // Parts that aren't records carry their bytes directly and keep their place among the records.
    // A pad without a byte value fills with zeros, so pad 2 is two zero bytes.
    NdxAreaPart raw, pad;
    raw.isRecord = pad.isRecord = false;
    raw.bytes = "\x01\x02";
    pad.bytes = "\0\0"s;
    NdxAreaPart r1 = Record("R1", {}), r2 = Record("R2", {});
    r1.record.entry = NdxEntryForm::kNone;
    r2.record.entryName = "X Y";
    cases[2].image.area = {raw, pad, r1, r2};
  }
  cases[2].image.indexOffset = -1;
  cases[2].image.extraIndexBytes = 3;

  cases[3].what = "no structure, no index";
  cases[3].text = "record A\nend\nindex none\n";
  cases[3].image.area = {Record("A", {})};
  cases[3].image.writeIndex = false;

  for (const Case& c : cases) EXPECT_EQ(FromText(c.text), Bytes(c.image)) << c.what;
}

TEST(NdxDescriptionTest, BadDescriptionsNameTheirLine) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"structure\nA\n", "1: structure is not closed with end"},
      {"structure\nend\nrecord MSG1\n\"a\"\n", "3: record MSG1 is not closed with end"},
      {"record A\nend\nrecord A\nend\n", "3: two entries are named A (the first on line 1)"},
      {"record A\n{ \"x\"\nend\n", "3: end inside the list opened on line 2"},
      {"record A\n}\nend\n", "2: } without {"},
      {"record A\n\"unclosed\nend\n", "2: a quoted text is not closed"},
      {"record A\n\"\\q\"\nend\n", "2: unknown escape \\q (use \\\", \\\\ or \\xHH)"},
      {"record A\nbytes x 00\nend\n", "2: bytes takes a kind (-32768..32767) and hex bytes"},
      {"record A\nraw F\nend\n", "2: expected hex bytes (pairs of hex digits), found \"F\""},
      {"record A\nfile ABCDEFGHIJKLM\nend\n",
       "2: the file name ABCDEFGHIJKLM is longer than 12 characters"},
      {"record A capacity=70000\nend\n", "1: capacity must be 0..65535"},
      {"record A flag=OO\nend\n", "1: flag takes one character"},
      {"record A entry=maybe\nend\n", "1: entry is named, deleted or none"},
      {"record A colour=red\nend\n", "1: unknown record option colour"},
      {"record\n", "1: record needs a name"},
      {"record A\nx=1\nend\n", "2: unexpected option x="},
      {"record A\nend extra\n", "2: nothing may follow end on its line"},
      {"record A\nend\nstructure\nend\n", "3: the structure must come before the records"},
      {"structure\nend\nstore flag=G\n", "3: store must be the first line, once"},
      {"index\nrecord A\nend\n", "2: nothing may follow the index line"},
      {"frobnicate\n", "1: unknown keyword \"frobnicate\""},
      {"end\n", "1: end without structure or record"},
      {"pad 2 XYZ\n", "1: pad takes a count and an optional hex byte"},
      {"record \"\"\nend\n", "1: a record with a named entry needs a name"},
      {"record BIG\n\"" + std::string(70000, 'x') + "\"\nend\n",
       "1: record BIG is 70024 bytes long; at most 65535 fit"},
  };
  // A fresh image and error for each case keep one refusal from leaking into the next.
  for (const Case& c : cases) {
    NdxImage image;
    std::string error;
    EXPECT_FALSE(ParseNdxDescription(c.text, image, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace
