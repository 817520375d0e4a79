#include "lists/list_conversions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "dos/file_handles.h"
#include "lists/gen_list.h"
#include "lists/list_nodes.h"
#include "lists/list_test_support.h"
#include "platform/dos_files.h"
#include "tests/support/test_temp_root.h"
#include "text/text_streams.h"

namespace {

using Strings = std::vector<std::string>;

const char A[] = "\xFD\x42";  // the begin and end marks of the record files
const char B[] = "\xFD\x45";
const std::string kA = "\xFD\x42";
const std::string kB = "\xFD\x45";

// A heap block holding the bytes, as the loaders receive it.
Handle BlockOf(const std::string& bytes) {
  Handle h;
  EXPECT_TRUE(Alloc(h, static_cast<uint16_t>(bytes.size())));
  std::memcpy(HandleAddress(h), bytes.data(), bytes.size());
  return h;
}

std::string Kind(int16_t kind) {
  return std::string{static_cast<char>(kind & 0xFF), static_cast<char>((kind >> 8) & 0xFF)};
}

// A list written out as text, to compare shapes: elements in brackets,
// sublists in braces, each with its kind.
std::string Shape(List l) {
  std::string s = "{";
  const uint16_t count = ListLength(l);
  for (uint32_t i = 1; i <= count; ++i) {
    const auto n = static_cast<uint16_t>(i);
    const int16_t kind = ElementKind(l, n);
    if (kind == kSubListKind) {
      List child;
      GetChildList(l, n, child);
      s += Shape(child);
    } else {
      s += std::to_string(kind) + "[" + ListTest::Bytes(l, n) + "]";
    }
  }
  return s + "}";
}

class ListConversionsTest : public ListTest {
 protected:
  void SetUp() override {
    ListTest::SetUp();
    dir_ = test_support::MakeTestDirectory("lists");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ListTest::TearDown();
  }

  std::string Path(const std::string& name) { return (dir_ / name).string(); }

  void MakeFile(const std::string& name, const std::string& contents) {
    std::ofstream(dir_ / name, std::ios::binary) << contents;
  }

  std::string Contents(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // ListToFile into a new file; the file's bytes.
  std::string WriteOut(List l, ConstStr a, ConstStr b, uint16_t& status, int32_t& written) {
    uint16_t handle;
    EXPECT_EQ(platform::DosCreate(Path("out").c_str(), handle), 0);
    status = ListToFile(l, handle, a, b, 0, written);
    CloseFile(handle);
    return Contents("out");
  }

  // A nested list with every kind of element.
  static List Sample() {
    List inner = ListTest::Texts({"deep"});
    List empty;
    NewList(empty);
    List middle = ListTest::Blobs({"m1"}, 5);
    InsertBytes(ListAddress(inner), 4, kSubListKind, middle, 65535);
    List top = ListTest::Texts({"a", "bc"});
    InsertBytes(ListAddress(middle), 4, kSubListKind, top, 65535);
    InsertBytes(ListAddress(empty), 4, kSubListKind, top, 65535);
    InsertBytes("\x01\x02\x03", 3, 300, top, 65535);
    return top;
  }

  std::filesystem::path dir_;
};

TEST_F(ListConversionsTest, BlockToListBuildsBulkNodesInPlace) {
  const std::string bytes = kA + "\xFF\xFF" + kA + "\xFE\xFF" + "x" + '\0' + kB + kB;
  ASSERT_EQ(bytes.size(), 14u);
  const Handle block = BlockOf(bytes);
  List l;
  NewList(l);
  BlockToList(block, 14, A, B, 0, 0, l);
  EXPECT_EQ(ListStatus, 0);
  EXPECT_EQ(Shape(l), "{{-2[x" + std::string(1, '\0') + "]}}");
  List child;
  GetChildList(l, 1, child);
  // The child's reference overwrites the 4 bytes that start 2 before the
  // sublist's kind field.
  EXPECT_EQ(std::memcmp(HandleAddress(block), &child, 4), 0);
  Address text;
  uint16_t size;
  int16_t kind;
  Get(child, 1, text, size, kind);
  EXPECT_EQ(text, static_cast<char*>(HandleAddress(block)) + 8);  // not a copy
  // Two nodes, one registry entry naming the node block and the data block.
  genlist::BlockEntry entry;
  const genlist::ListHeader* registry = Header(Header(l)->blocks);
  ASSERT_NE(registry, nullptr);
  ASSERT_EQ(+(registry->count), 1);
  std::memcpy(&entry, genlist::ElementBytes(genlist::NodeAt(registry->first)), sizeof entry);
  EXPECT_EQ(+(entry.nodeBlockSize), sizeof(genlist::BlockEntry) + 3 * sizeof(genlist::ListNode));
  EXPECT_EQ(+(entry.dataBlock), block);
  EXPECT_EQ(+(entry.dataBlockSize), 14);
  DisposeList(l);  // releases the block too
}

TEST_F(ListConversionsTest, HandleToListCopiesTheSameShapeAndReleasesTheBlock) {
  const std::string bytes = kA + "\xFF\xFF" + kA + "\xFE\xFF" + "x" + '\0' + kB + kB;
  List l;
  NewList(l);
  HandleToList(BlockOf(bytes), 14, A, B, 0, 0, l);
  EXPECT_EQ(ListStatus, 0);
  EXPECT_EQ(Shape(l), "{{-2[x" + std::string(1, '\0') + "]}}");
  List child;
  GetChildList(l, 1, child);
  EXPECT_FALSE(genlist::NodeAt(+(Header(child)->first))->bulk);
  DisposeList(l);
}

TEST_F(ListConversionsTest, LinesAndRecordsTakeWhatEachLoaderTakes) {
  struct Case {
    std::string bytes;
    uint16_t recordSize;
    bool inPlace;
    std::string shape;
    uint8_t status;
    Strings reports;
  };
  const std::string nul(1, '\0');
  const std::string hundred(100, 'r');
  const std::string r28(28, 'r');
  const Case cases[] = {
      // In place the lines keep no terminator and a last line without CR LF is
      // left out; copied, the lines gain a NUL and the rest becomes a line.
      {"ab\r\nc\r\nd", 0, true, "{-2[ab]-2[c]}", 0, {}},
      {"ab\r\nc\r\nd", 0, false, "{-2[ab" + nul + "]-2[c" + nul + "]-2[d" + nul + "]}", 0, {}},
      {hundred, 28, true, "{-3[" + r28 + "]-3[" + r28 + "]-3[" + r28 + "]}", 1, {"Bad Recsize"}},
      {hundred, 28, false, "{}", 0, {"Bad Recsize"}},
      {hundred.substr(0, 84), 28, false, "{-3[" + r28 + "]-3[" + r28 + "]-3[" + r28 + "]}", 0, {}},
  };
  for (const Case& c : cases) {
    const bool lines = c.recordSize == 0;
    List l;
    NewList(l);
    const Handle block = BlockOf(c.bytes);
    const auto size = static_cast<uint16_t>(c.bytes.size());
    const ConstStr delimiter = lines ? ConstStr(CrLf) : ConstStr("");
    const int16_t kind = lines ? kTextKind : kIndexEntryKind;
    if (c.inPlace) {
      BlockToList(block, size, delimiter, delimiter, c.recordSize, kind, l);
    } else {
      HandleToList(block, size, delimiter, delimiter, c.recordSize, kind, l);
    }
    EXPECT_EQ(ListStatus, c.status) << c.shape;
    EXPECT_EQ(Shape(l), c.shape);
    EXPECT_EQ(Reports(), c.reports) << c.shape;
    ClearReports();
    // Refused before reading, the block is still the caller's.
    if (!c.inPlace && !c.reports.empty()) Dealloc(block, size);
    DisposeList(l);
  }
}

TEST_F(ListConversionsTest, LoadersRefuseConflictsAndOversizedNodeBlocks) {
  List l;
  NewList(l);
  const Handle block = BlockOf(std::string(56, 'q'));
  BlockToList(block, 56, "", B, 28, 0, l);
  HandleToList(block, 56, A, "", 28, 0, l);
  EXPECT_EQ(Reports(), (Strings{"Delim-RecSize conflict", "Delim-RecSize conflict"}));
  ClearReports();

  // More nodes than one node block holds.
  std::string many;
  for (int i = 0; i < 4000; ++i) many += "l\r\n";
  const Handle big = BlockOf(many);
  ListStatus = 0;
  BlockToList(big, static_cast<uint16_t>(many.size()), CrLf, CrLf, 0, kTextKind, l);
  EXPECT_EQ(Reports(), Strings{"RecSize too small"});
  EXPECT_EQ(ListStatus, 6);  // the caller can tell that the block is still its own
  // No memory for the node block: quietly status 6.
  LeaveHeap(100);
  BlockToList(block, 56, "", "", 7, 0, l);
  EXPECT_EQ(ListStatus, 6);
  RestoreHeap();
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_EQ(ListLength(l), 0);
  // The blocks are still the caller's.
  Dealloc(block, 56);
  Dealloc(big, static_cast<uint16_t>(many.size()));
  DisposeList(l);
}

// A node block holds as many nodes as the largest heap block has room for;
// one line more is refused with a report, never quietly.
TEST_F(ListConversionsTest, BlockToListBuildsAsManyLinesAsOneNodeBlockHolds) {
  const struct {
    int lines;
    bool built;
  } cases[] = {{3852, true}, {3853, true}, {3854, true}, {3855, false}, {3856, false}};
  for (const auto& c : cases) {
    std::string text;
    for (int i = 0; i < c.lines; ++i) text += "l\r\n";
    const auto size = static_cast<uint16_t>(text.size());
    const Handle block = BlockOf(text);
    List l;
    NewList(l);
    BlockToList(block, size, CrLf, CrLf, 0, kTextKind, l);
    if (c.built) {
      EXPECT_EQ(ListStatus, 0) << c.lines;
      EXPECT_TRUE(Reports().empty()) << c.lines;
      ASSERT_EQ(ListLength(l), c.lines);
      EXPECT_EQ(Bytes(l, static_cast<uint16_t>(c.lines)), "l");
    } else {
      EXPECT_EQ(ListStatus, 6) << c.lines;
      EXPECT_EQ(Reports(), Strings{"RecSize too small"}) << c.lines;
      EXPECT_EQ(ListLength(l), 0);
      Dealloc(block, size);
    }
    ClearReports();
    DisposeList(l);  // the fixture checks that every block came back
  }

  // Short of memory for the node block or for the registry entry beside it,
  // the block stays the caller's and nothing is left behind.
  std::string full;
  for (int i = 0; i < 3854; ++i) full += "l\r\n";
  const auto fullSize = static_cast<uint16_t>(full.size());
  int built = 0, refused = 0;
  for (uint32_t room = 65400; room <= 65800; ++room) {
    const Handle block = BlockOf(full);
    List l;
    NewList(l);
    LeaveHeap(room);
    BlockToList(block, fullSize, CrLf, CrLf, 0, kTextKind, l);
    const uint8_t status = ListStatus;
    RestoreHeap();
    if (status == 0) {
      ++built;
      EXPECT_EQ(ListLength(l), 3854) << room;
    } else {
      ++refused;
      EXPECT_EQ(status, 6) << room;
      EXPECT_EQ(ListLength(l), 0) << room;
      Dealloc(block, fullSize);
    }
    DisposeList(l);
  }
  EXPECT_GT(built, 0);
  EXPECT_GT(refused, 0);
  ClearReports();

  // A file of that many lines loads whole, also next to a chunk of its own.
  std::string most, more;
  for (int i = 0; i < 3854; ++i) most += "m\r\n";
  MakeFile("most.txt", most);
  MakeFile("more.txt", most + "x\r\n");
  List l = Texts({"first"});
  EXPECT_EQ(TextFileToList(Path("most.txt"), l), 0);
  EXPECT_EQ(TextFileToList(Path("most.txt"), l), 0);
  EXPECT_EQ(ListLength(l), 1 + 2 * 3854);
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(TextFileToList(Path("more.txt"), l), 8);
  EXPECT_EQ(Reports(), Strings{"RecSize too small"});
  DisposeList(l);
}

TEST_F(ListConversionsTest, BlockToListOfAWholeChunkTakesTwoAllocationsAndCopiesNothing) {
  std::string text;
  while (text.size() < 65000 - 20) text += "a line of some text\r\n";  // 21 bytes
  text.resize(65000, 'z');
  const Handle block = BlockOf(text);
  List l;
  NewList(l);
  {
    AllocationCounter counter;
    BlockToList(block, 65000, CrLf, CrLf, 0, kTextKind, l);
    EXPECT_EQ(counter.count(), 2);  // the registry and the node block
  }
  EXPECT_EQ(ListLength(l), 3095);
  const auto* base = static_cast<const char*>(HandleAddress(block));
  for (uint16_t i = 1; i <= ListLength(l); ++i) {
    Address a;
    uint16_t size;
    int16_t kind;
    Get(l, i, a, size, kind);
    ASSERT_EQ(a, base + (i - 1) * 21) << i;
    ASSERT_EQ(size, 19);
  }
  DisposeList(l);
}

TEST_F(ListConversionsTest, ListToBlockRoundTripsThroughBothLoaders) {
  List top = Sample();
  const std::string shape = Shape(top);
  Address block;
  uint16_t size;
  uint16_t recordSize;
  ListToBlock(top, A, B, block, size, recordSize);
  ASSERT_EQ(ListStatus, 0);
  const std::string bytes(static_cast<char*>(block), size);
  EXPECT_EQ(bytes.substr(0, 8), kA + Kind(kTextKind) + "a" + '\0' + kB);

  List inPlace;
  NewList(inPlace);
  BlockToList(AddressHandle(block), size, A, B, 0, 0, inPlace);
  EXPECT_EQ(Shape(inPlace), shape);
  List copied;
  NewList(copied);
  HandleToList(BlockOf(bytes), size, A, B, 0, 0, copied);
  EXPECT_EQ(Shape(copied), shape);
  EXPECT_TRUE(Reports().empty());
  DisposeList(inPlace);
  DisposeList(copied);
  DisposeList(top);
}

TEST_F(ListConversionsTest, ListToBlockSizesRecordsAndRefusesTooMuch) {
  List l = Blobs({std::string(28, 'a'), std::string(28, 'b'), std::string(28, 'c')}, -3);
  Address block;
  uint16_t size;
  uint16_t recordSize;
  ListToBlock(l, "", "", block, size, recordSize);
  EXPECT_EQ(size, 84);
  EXPECT_EQ(recordSize, 28);
  EXPECT_EQ(std::string(static_cast<char*>(block), size),
            std::string(28, 'a') + std::string(28, 'b') + std::string(28, 'c'));
  DosDealloc(block, size);
  InsertBytes("odd", 3, 0, l, 1);
  ListToBlock(l, CrLf, CrLf, block, size, recordSize);
  EXPECT_EQ(size, 87 + 8);
  EXPECT_EQ(recordSize, 0);
  DosDealloc(block, size);
  DisposeList(l);

  List big = Blobs({std::string(40000, 'x'), std::string(40000, 'y')});
  ListToBlock(big, "", "", block, size, recordSize);
  EXPECT_EQ(ListStatus, 6);
  EXPECT_TRUE(Reports().empty());  // too large: no report
  DisposeList(big);
}

TEST_F(ListConversionsTest, ListToFileWritesTheListAsOneElement) {
  List l = Texts({"a", "bc"});
  uint16_t status;
  int32_t written;
  std::string file = WriteOut(l, A, B, status, written);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(written, 23);
  EXPECT_EQ(file, kA + "\xFF\xFF" + kA + "\xFE\xFF" + "a" + '\0' + kB + kA + "\xFE\xFF" + "bc" +
                      '\0' + kB + kB);
  file = WriteOut(l, "", "", status, written);
  EXPECT_EQ(file, std::string("a\0bc\0", 5));
  EXPECT_EQ(written, 5);
  DisposeList(l);

  List empty;
  NewList(empty);
  file = WriteOut(empty, "", "", status, written);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(file, "");
  DisposeList(empty);
}

// Short of memory for the block, the elements go out one by one: the file
// must not differ.
TEST_F(ListConversionsTest, ListToFileElementByElementWritesTheSameBytes) {
  List top = Sample();
  uint16_t status;
  int32_t written;
  const std::string whole = WriteOut(top, A, B, status, written);
  ASSERT_EQ(status, 0);
  // Room for the measure's first test but not for the block with its marks.
  LeaveHeap(40);
  const std::string pieces = WriteOut(top, A, B, status, written);
  RestoreHeap();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(pieces, whole);
  EXPECT_EQ(written, static_cast<int32_t>(whole.size()));
  EXPECT_FALSE(Reports().empty());
  for (const std::string& r : Reports()) EXPECT_EQ(r, "Lack Memory");
  DisposeList(top);
}

TEST_F(ListConversionsTest, ListToFileStopsAtTheFirstFailedWrite) {
  MakeFile("readonly", "");
  uint16_t handle;
  ASSERT_EQ(platform::DosOpen(Path("readonly").c_str(), 0, handle), 0);
  List l = Texts({"a", "b"});
  int32_t written = -1;
  EXPECT_NE(ListToFile(l, handle, A, B, 0, written), 0);
  EXPECT_EQ(written, 0);
  CloseFile(handle);
  DisposeList(l);
}

TEST_F(ListConversionsTest, TextFileToListLoadsLinesInChunksEndingAtALineEnd) {
  std::string text;
  Strings expected;
  for (int i = 0; text.size() < 70000; ++i) {
    std::string line = "line " + std::to_string(i) + std::string(i % 37, '.');
    expected.push_back(line);
    text += line + "\r\n";
  }
  MakeFile("big.txt", text);
  MakeFile("empty.txt", "");
  List l = Texts({"before"});
  EXPECT_EQ(TextFileToList(Path("empty.txt"), l), 0);
  EXPECT_EQ(ListLength(l), 1);
  EXPECT_EQ(TextFileToList(Path("missing.txt"), l), 2);
  EXPECT_EQ(TextFileToList(Path("big.txt"), l), 0);
  expected.insert(expected.begin(), "before");
  EXPECT_EQ(Lines(l), expected);
  // The first chunk is 65000 bytes; the second starts after its last LF.
  const size_t lastLf = text.rfind('\n', 64999);
  const genlist::ListHeader* registry = Header(Header(l)->blocks);
  ASSERT_EQ(+(registry->count), 2);
  uint16_t sizes[2];
  genlist::NodeRef r = registry->first;
  for (uint16_t& s : sizes) {
    genlist::BlockEntry entry;
    std::memcpy(&entry, genlist::ElementBytes(genlist::NodeAt(r)), sizeof entry);
    s = entry.dataBlockSize;
    r = genlist::NodeAt(r)->next;
  }
  EXPECT_EQ(sizes[0], 65000);
  EXPECT_EQ(sizes[1], text.size() - lastLf - 1);
  EXPECT_TRUE(Reports().empty());
  DisposeList(l);
}

// A chunk ends after its last CR LF, so that an LF inside a line neither
// ends the chunk nor loses the bytes before the next line end: the file loads
// as it would in one piece.
TEST_F(ListConversionsTest, TextFileToListCutsChunksOnlyAfterACrLf) {
  const struct {
    const char* name;
    size_t lfAt;  // where a lone LF stands, counted back from the chunk's end
  } cases[] = {{"lf near the end", 5}, {"lf at the end", 1}, {"lf far back", 20000}};
  for (const auto& c : cases) {
    std::string text;
    Strings expected;
    for (int i = 0; text.size() < 65000 - c.lfAt - 200; ++i) {
      std::string line = "line " + std::to_string(i) + std::string(30, '.');
      expected.push_back(line);
      text += line + "\r\n";
    }
    // One long line holds an LF at the given distance before the cut.
    std::string odd(65000 - text.size() + 300, 'o');
    odd[odd.size() - 300 - c.lfAt] = '\n';
    expected.push_back(odd);
    text += odd + "\r\n";
    for (int i = 0; i < 500; ++i) {
      expected.push_back("tail " + std::to_string(i));
      text += expected.back() + "\r\n";
    }
    MakeFile("odd.txt", text);
    List l;
    NewList(l);
    EXPECT_EQ(TextFileToList(Path("odd.txt"), l), 0) << c.name;
    EXPECT_EQ(Lines(l), expected) << c.name;
    EXPECT_EQ(Reports(), Strings{}) << c.name;
    DisposeList(l);
  }
}

// Lines ending at LF, with or without a CR, load alike, also across chunks.
TEST_F(ListConversionsTest, LfTextFileToListReadsLinesOfEitherEnd) {
  std::string text;
  Strings expected;
  for (int i = 0; text.size() < 70000; ++i) {
    expected.push_back("line " + std::to_string(i) + std::string(i % 41, '-'));
    text += expected.back() + (i % 3 == 0 ? "\r\n" : "\n");
  }
  MakeFile("mixed.txt", text + "no line end");
  List l;
  NewList(l);
  EXPECT_EQ(LfTextFileToList(Path("mixed.txt"), l), 0);
  EXPECT_EQ(Lines(l), expected);
  EXPECT_TRUE(Reports().empty());
  DisposeList(l);
}

TEST_F(ListConversionsTest, TextFileToListFailuresReleaseWhatTheyTook) {
  MakeFile("nolf.txt", std::string(70000, 'n'));
  MakeFile("small.txt", std::string(10000, 's') + "\r\n");
  List l;
  NewList(l);
  EXPECT_EQ(TextFileToList(Path("nolf.txt"), l), 13);
  EXPECT_EQ(ListLength(l), 0);
  LeaveHeap(5000);  // less than the file: the list is given up
  EXPECT_EQ(TextFileToList(Path("small.txt"), l), 8);
  RestoreHeap();
  EXPECT_EQ(l, kNilList);
  List dead = kNilList;
  EXPECT_EQ(TextFileToList(Path("small.txt"), dead), 9);
  EXPECT_EQ(Reports(), Strings{"Uninit. list passed to TextFileToList"});
}

// Whatever the bytes, the loaders stay within the block and leave a list that
// can be read, written and disposed.
TEST_F(ListConversionsTest, MalformedBlocksAreLoadedWithinBounds) {
  const std::string pieces[] = {kA,     kB,  "\xFF\xFF", "\xFE\xFF",          "\xFD",
                                "\x42", "x", "",         std::string(1, '\0')};
  std::mt19937 random(1);
  for (int round = 0; round < 400; ++round) {
    std::string bytes;
    const int n = static_cast<int>(random() % 24);
    for (int i = 0; i < n; ++i) bytes += pieces[random() % std::size(pieces)];
    if (bytes.empty()) bytes = "x";
    const auto size = static_cast<uint16_t>(bytes.size());
    const bool twoMarks = random() % 4 != 0;
    const ConstStr a = twoMarks ? ConstStr(A) : ConstStr(B);
    const int16_t kinds[] = {0, kTextKind, kSubListKind, 7};
    const int16_t kind = kinds[random() % 4];
    for (bool inPlace : {true, false}) {
      List l;
      NewList(l);
      if (inPlace) {
        BlockToList(BlockOf(bytes), size, a, B, 0, kind, l);
      } else {
        HandleToList(BlockOf(bytes), size, a, B, 0, kind, l);
      }
      Shape(l);
      Address out;
      uint16_t outSize;
      uint16_t recordSize;
      ListToBlock(l, A, B, out, outSize, recordSize);
      if (ListStatus == 0 && outSize > 0) DosDealloc(out, outSize);
      List copy;
      Copy(l, copy);
      DisposeList(copy);
      DisposeList(l);
    }
    ClearReports();
  }
}

TEST_F(ListConversionsTest, JoinedListsOwnTheBlocksOfBoth) {
  List a;
  NewList(a);
  BlockToList(BlockOf("one\r\n"), 5, CrLf, CrLf, 0, kTextKind, a);
  List b;
  NewList(b);
  BlockToList(BlockOf("two\r\n"), 5, CrLf, CrLf, 0, kTextKind, b);
  List c = Texts({"three"});
  Join(a, b, 65535);
  Join(b, c, 1);
  EXPECT_EQ(Lines(c), (Strings{"two", "one", "three"}));
  EXPECT_EQ(+(Header(Header(c)->blocks)->count), 2);
  DisposeList(c);  // the heap check sees both blocks back
}

}  // namespace

namespace {

// A block may nest deeper than any list can: the copy keeps to the depth a
// list loaded in place can have, and stays usable.
TEST_F(ListConversionsTest, DeepNestingIsKeptToTheDepthOfOneNodeBlock) {
  std::string bytes;
  while (bytes.size() + 4 <= 65532) bytes += kA + "\xFF\xFF";
  List l;
  NewList(l);
  HandleToList(BlockOf(bytes), static_cast<uint16_t>(bytes.size()), A, B, 0, 0, l);
  // Each level holds one sublist; below the last one lies one plain element
  // holding the rest of the bytes.
  int depth = 0;
  List level = l;
  while (ListLength(level) == 1 && ElementKind(level, 1) == kSubListKind) {
    List child;
    GetChildList(level, 1, child);
    if (ListStatus != 0) break;
    level = child;
    ++depth;
  }
  EXPECT_EQ(depth, 3855);
  EXPECT_EQ(Reports(), std::vector<std::string>{"Non-list passed to GetChildList"});
  ClearReports();
  List copy;
  Copy(l, copy);
  uint16_t status;
  int32_t written;
  LeaveHeap(1000);  // element by element, through every level
  WriteOut(copy, A, B, status, written);
  RestoreHeap();
  EXPECT_EQ(status, 0);
  DisposeList(copy);
  DisposeList(l);
}

}  // namespace
