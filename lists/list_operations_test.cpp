/*
 * Runs the numbered list operations, from reading and inserting to joining, sorting and copying,
 * mostly through tables of cases. Elements are read back with helpers such as Lines and Bytes,
 * while ExpectConsistent walks the raw node chain to catch damage that a plain reading could miss.
 * Ownership of sublists is checked through IsList: disposing or replacing an element must end the
 * lists below it and no others. Refused calls are judged by ListStatus, by the exact messages in
 * Reports() and by what stayed unchanged. Loops that expect messages call ClearReports between
 * cases, because the reports pile up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lists/gen_list.h"
#include "lists/list_nodes.h"
#include "lists/list_test_support.h"

namespace {

using genlist::NodeAt;
using genlist::NodeRef;

using Strings = std::vector<std::string>;

// The chain agrees with itself: count, both directions, and the cursor.
void ExpectConsistent(List l) {
  const genlist::ListHeader* h = genlist::Resolve(l);
  ASSERT_NE(h, nullptr);
  // Wider than the 16-bit count, so that it can pass 65535 and fail the check below instead of
  // wrapping to 0.
  uint32_t n = 0;
  NodeRef previous = genlist::kNilNode;
  // An empty list has no element for the cursor to stand on, so there is nothing to look for.
  bool cursorSeen = h->count == 0;
  for (NodeRef r = h->first; r != genlist::kNilNode; r = NodeAt(r)->next) {
    ++n;
    // An ASSERT, as it also ends the walk when the links form a ring.
    ASSERT_LE(n, +(h->count)) << "chain longer than count";
    // The back link must name the node just left; for the first node that is nil.
    EXPECT_EQ(+(NodeAt(r)->previous), previous);
    if (r == h->cursor) {
      EXPECT_EQ(+(h->position), n);
      cursorSeen = true;
    }
    previous = r;
  }
  EXPECT_EQ(n, +(h->count));
  // After the walk, previous holds the last node visited, or nil for an empty list, and that is
  // what last must be in both cases.
  EXPECT_EQ(+(h->last), previous);
  EXPECT_TRUE(cursorSeen);
  if (h->count == 0) {
    EXPECT_EQ(+(h->position), 0);
    EXPECT_EQ(+(h->cursor), genlist::kNilNode);
  }
}

// The sizes are ignored, so both elements must hold a NUL, as stored texts do. strcmp may return
// any int, so only its sign is passed on; narrowing the value itself to 16 bits could lose that
// sign.
int16_t CompareTexts(const void* a, uint16_t sizeA, const void* b, uint16_t sizeB) {
  const int c = std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
  return static_cast<int16_t>(c > 0 ? 1 : (c < 0 ? -1 : 0));
}

using ListOperationsTest = ListTest;

// Where the table-driven cases below deliver their results.
struct Outputs {
  // The cases are lambdas turned into plain function pointers, which cannot capture, so their
  // results go to an object at namespace scope.
  Address address;
  uint16_t size;
  int16_t kind;
  char buffer[8];
  // Starts as nil so that the final check can tell whether Copy or GetChildList wrote to it.
  List other = kNilList;
  uint16_t offset;
} out;

TEST_F(ListOperationsTest, GetElmtFitsCutsOrOverflowsAsTheElementAndKindSay) {
  struct Case {
    std::string bytes;
    int16_t kind;  // elements are stored as kind 0 and then given this kind
    uint8_t status;
    bool overflow;
    std::string expected;  // the buffer's first bytes
  };
  const std::string x26(26, 'x');
  // The buffer takes 26 bytes. An exact fit gives 0, a shorter element 1 and a longer one 2 with a
  // report. Texts are the exception: 27 bytes ending in NUL still fit, and so do 30 bytes whose
  // text ends after "abcd".
  const Case cases[] = {
      {x26, 0, 0, false, x26},
      {std::string(20, 'y'), 0, 1, false, std::string(20, 'y') + '#'},  // no NUL for kind 0
      {std::string(19, 't') + '\0', kTextKind, 1, false, std::string(19, 't') + '\0' + '\0'},
      {std::string(20, 't'), kTextKind, 1, false, std::string(20, 't') + '\0'},  // NUL added
      {std::string(30, 'z'), 0, 2, true, std::string(26, 'z')},
      {x26 + '\0', kTextKind, 0, false, x26},  // only the terminator left out
      {"abcd" + std::string(1, '\0') + std::string(25, 'q'), kTextKind, 0, false, "abcd"},
      {std::string(30, 't'), kTextKind, 2, true, std::string(26, 't')},
  };
  for (const Case& c : cases) {
    List l = Blobs({c.bytes});
    // The kind is set afterwards because inserting a text stores it only up to its first NUL,
    // which would drop the q bytes of one case.
    SetKind(l, 1, c.kind);
    // One byte more than the size passed to GetElmt; the last one is a guard.
    char buffer[27];
    std::memset(buffer, '#', sizeof buffer);
    int16_t kind = 99;
    GetElmt(l, 1, buffer, 26, kind);
    EXPECT_EQ(ListStatus, c.status) << c.bytes.size();
    EXPECT_EQ(kind, c.kind);
    // Compared by length, since some expected values hold NULs that would end a C string
    // comparison early.
    EXPECT_EQ(std::string(buffer, c.expected.size()), c.expected) << c.bytes.size();
    EXPECT_EQ(buffer[26], '#') << "wrote beyond the buffer";
    EXPECT_EQ(Reports(), c.overflow ? Strings{"GetElmt Overflow"} : Strings{});
    ClearReports();
    DisposeList(l);
  }
}

TEST_F(ListOperationsTest, NextElmtStepsWithinTheListAndCutsTextsToo) {
  List l = Texts({"one", "two", "three", std::string(26, 'w')});
  char buffer[26];
  int16_t kind;
  GetElmt(l, 2, buffer, kind);
  // From element 2, five steps back would lead before the start; the walk stops at element 1.
  NextElmt(l, -5, buffer, kind);
  EXPECT_EQ(CurrentPos(l), 1);
  EXPECT_STREQ(buffer, "one");
  // The step counts from the cursor that the last call left: 1 + 2 = 3. The 6 stored bytes of
  // "three" leave room in the buffer, hence status 1.
  NextElmt(l, 2, buffer, kind);
  EXPECT_STREQ(buffer, "three");
  EXPECT_EQ(ListStatus, 1);
  NextElmt(l, 1, buffer, kind);  // 27 stored bytes: no exception for texts here
  EXPECT_EQ(ListStatus, 2);
  EXPECT_EQ(Reports(), Strings{"Overflow in NextElmt"});
  NextElmt(l, 1, buffer, kind);  // the last element again
  EXPECT_EQ(CurrentPos(l), 4);
  DisposeList(l);
}

TEST_F(ListOperationsTest, InsertPlacesStoresAndRefusesAsNumbered) {
  // Insert sees an 80-byte array, but a text is stored up to its first NUL plus one byte: 10 + 1 =
  // 11.
  char line[80] = "0123456789";
  List l;
  NewList(l);
  Insert(line, kTextKind, l, 1);
  EXPECT_EQ(Bytes(l, 1), std::string("0123456789") + '\0');  // 11 bytes, not 80
  // A number past the end appends. A number within the list puts the new element before the one
  // that had it, so "middle" at 3 pushes "last" to 4.
  Insert("last", kTextKind, l, 65535);
  Insert("first", kTextKind, l, 1);
  Insert("middle", kTextKind, l, 3);
  EXPECT_EQ(CurrentPos(l), 3);
  EXPECT_EQ(Lines(l), (Strings{"first", "0123456789", "middle", "last"}));
  ExpectConsistent(l);

  // Number 0 is refused with status 4, and the four elements stay as they were.
  Insert("never", kTextKind, l, 0);
  EXPECT_EQ(ListStatus, 4);
  EXPECT_EQ(Reports(), Strings{"GenList ref. out of range"});
  EXPECT_EQ(ListLength(l), 4);

  // Kinds other than text keep their bytes as given, NULs included.
  InsertBytes("a\0b", 3, 7, l, 65535);
  // The length is given because the literal would otherwise end at its embedded NUL.
  EXPECT_EQ(Bytes(l, 5), std::string("a\0b", 3));
  EXPECT_EQ(ElementKind(l, 5), 7);
  DisposeList(l);
}

TEST_F(ListOperationsTest, InsertShortOfMemoryForDataOrNodeLeavesNothingBehind) {
  List l = Texts({"kept"});
  // 10 heap bytes hold the 8-byte data block but not the 17-byte node.
  for (uint32_t room : {0u, 10u}) {
    LeaveHeap(room);
    InsertBytes("12345678", 8, 0, l, 65535);
    // With no room the data block is refused, with 10 bytes the node. The caller sees the same
    // either way: status 6, one report and an unchanged list.
    EXPECT_EQ(ListStatus, 6) << room;
    RestoreHeap();
  }
  EXPECT_EQ(Reports(), (Strings{"Lack Memory", "Lack Memory"}));
  EXPECT_EQ(Lines(l), Strings{"kept"});
  DisposeList(l);
}

TEST_F(ListOperationsTest, DeleteRemovesARunAndPlacesTheCursor) {
  struct Case {
    uint16_t from, n;
    Strings left;
    uint16_t position;
  };
  // The cursor goes to the element that takes over the number from, or to the new last one if
  // there is none. Deleting 2 and 3 of five puts "4" at number 2; deleting from 3 on leaves two
  // elements and the cursor on 2. A run longer than the list is cut at its end.
  const Case cases[] = {
      {3, 100, {"1", "2"}, 2},
      {1, 5, {}, 0},
      {2, 2, {"1", "4", "5"}, 2},
      {5, 1, {"1", "2", "3", "4"}, 4},
      {2, 0, {"1", "2", "3", "4", "5"}, 0},  // nothing; cursor not asked
  };
  for (const Case& c : cases) {
    List l = Texts({"1", "2", "3", "4", "5"});
    Delete(l, c.from, c.n);
    EXPECT_EQ(ListStatus, 0);
    if (c.n > 0) {
      EXPECT_EQ(CurrentPos(l), c.position) << c.from << "," << c.n;
    }
    EXPECT_EQ(Lines(l), c.left) << c.from << "," << c.n;
    ExpectConsistent(l);
    DisposeList(l);
  }
  List l = Texts({"1"});
  // A run that starts beyond the end is an error, unlike one that merely reaches past it.
  Delete(l, 2, 1);
  EXPECT_EQ(ListStatus, 5);
  EXPECT_EQ(Reports(), Strings{"GenList ref. out of range"});
  EXPECT_EQ(ListLength(l), 1);
  DisposeList(l);
}

TEST_F(ListOperationsTest, DeletingASublistDisposesItsWholeSubtree) {
  List grandchild = Texts({"g"});
  List child = Texts({"c"});
  InsertBytes(ListAddress(grandchild), 4, kSubListKind, child, 2);
  List l = Texts({"a", "b"});
  // Inserting at 2 moves "b" to number 3, so the deletion takes the sublist alone.
  InsertBytes(ListAddress(child), 4, kSubListKind, l, 2);
  Delete(l, 2, 1);
  EXPECT_FALSE(IsList(child));
  EXPECT_FALSE(IsList(grandchild));
  EXPECT_EQ(Lines(l), (Strings{"a", "b"}));
  // A child is disposed only after its parent link is cleared; otherwise DisposeList would report
  // a sublist disposed before its parent.
  EXPECT_TRUE(Reports().empty());
  DisposeList(l);
}

TEST_F(ListOperationsTest, JoinPutsAsElementsAtTheirNumberInB) {
  struct Case {
    uint16_t n;
    Strings b;
    Strings joined;
  };
  const Strings b4 = {"b1", "b2", "b3", "b4"};
  // The elements of a go before number n of b. 0 counts as 1, anything above the length appends,
  // and an empty b takes them whatever n is.
  const Case cases[] = {
      {2, b4, {"b1", "a1", "a2", "a3", "b2", "b3", "b4"}},
      {0, b4, {"a1", "a2", "a3", "b1", "b2", "b3", "b4"}},
      {1, b4, {"a1", "a2", "a3", "b1", "b2", "b3", "b4"}},
      {4, b4, {"b1", "b2", "b3", "a1", "a2", "a3", "b4"}},
      {5, b4, {"b1", "b2", "b3", "b4", "a1", "a2", "a3"}},
      {65535, b4, {"b1", "b2", "b3", "b4", "a1", "a2", "a3"}},
      {3, {}, {"a1", "a2", "a3"}},
  };
  for (const Case& c : cases) {
    List a = Texts({"a1", "a2", "a3"});
    List b = Texts(c.b);
    Join(a, b, c.n);
    // Join uses a up: its elements now belong to b and the caller's variable becomes nil.
    EXPECT_EQ(a, kNilList);
    // The cursor of b ends on its first element, wherever the new ones went in.
    EXPECT_EQ(CurrentPos(b), 1) << c.n;
    EXPECT_EQ(Lines(b), c.joined) << c.n;
    ExpectConsistent(b);
    DisposeList(b);
  }
}

TEST_F(ListOperationsTest, JoinMovesChildListsAndRefusesTooLongOrDeadLists) {
  List child = Texts({"c"});
  List a;
  NewList(a);
  InsertBytes(ListAddress(child), 4, kSubListKind, a, 1);
  List b = Texts({"b"});
  Join(a, b, 65535);
  // OwnedChild compares the parent link with the owner, so a child still naming a would not be
  // found when b is disposed and would outlive it.
  EXPECT_EQ(+(Header(child)->parent), b);  // so that b's disposal takes it along
  DisposeList(b);
  EXPECT_FALSE(IsList(child));

  // Together 80000 elements, more than the 16-bit count of a header can hold. The join is refused
  // as a whole and both lists keep their 40000.
  List big1 = Blobs(Strings(40000, "x"));
  List big2 = Blobs(Strings(40000, "y"));
  const List before = big1;
  Join(big1, big2, 1);
  EXPECT_EQ(big1, before);
  EXPECT_EQ(ListLength(big1), 40000);
  EXPECT_EQ(ListLength(big2), 40000);
  List dead = kNilList;
  Join(dead, big2, 1);
  EXPECT_EQ(Reports(), (Strings{"Join too long", "Uninit. list passed to Join"}));
  DisposeList(big1);
  DisposeList(big2);
}

TEST_F(ListOperationsTest, ReplaceBytesKeepsReusesOrRenewsTheStorage) {
  List l = Texts({"a longer text", "abc"});
  // "short" needs 6 bytes and the element has 14, so the text is written into the old storage and
  // status 1 tells that it is smaller.
  Replace("short", kTextKind, l, 1);
  EXPECT_EQ(ListStatus, 1);
  EXPECT_EQ(Bytes(l, 1).size(), 14u);  // the element keeps its storage
  EXPECT_EQ(Lines(l)[0], "short");

  // "abc" takes 4 bytes and the new text 18 + 1 = 19, so the element gets new storage of exactly
  // that size.
  ReplaceBytes("a much longer text", 18, kTextKind, l, 2);
  EXPECT_EQ(ListStatus, 0);
  EXPECT_EQ(Bytes(l, 2), std::string("a much longer text") + '\0');  // exactly 19

  ReplaceBytes("wxyz", 4, 5, l, 2);  // other kind, other size
  EXPECT_EQ(Bytes(l, 2), "wxyz");
  EXPECT_EQ(ElementKind(l, 2), 5);
  Address before;
  uint16_t size;
  int16_t kind;
  Get(l, 2, before, size, kind);
  // Comparing the addresses before and after shows that no new block was taken.
  ReplaceBytes("WXYZ", 4, 5, l, 2);  // same size: in place
  Address after;
  Get(l, 2, after, size, kind);
  EXPECT_EQ(before, after);
  EXPECT_EQ(Bytes(l, 2), "WXYZ");
  ExpectConsistent(l);
  DisposeList(l);
}

TEST_F(ListOperationsTest, ReplaceBytesRefusedKeepsTheOldContents) {
  List child = Texts({"child"});
  List l = Texts({"old"});
  InsertBytes(ListAddress(child), 4, kSubListKind, l, 2);
  LeaveHeap(0);
  // Both replacements outgrow their elements, 4 bytes becoming 30 and 12, so each needs a block
  // that the heap refuses. The old bytes and the old child must therefore survive until the new
  // block is there.
  ReplaceBytes("a text that needs a new block", 29, kTextKind, l, 1);
  EXPECT_EQ(ListStatus, 6);
  ReplaceBytes("twelve bytes", 12, 0, l, 2);
  EXPECT_EQ(ListStatus, 6);
  RestoreHeap();
  EXPECT_EQ(Reports(), (Strings{"Lack Memory", "Lack Memory"}));
  EXPECT_EQ(Lines(l)[0], "old");
  EXPECT_TRUE(IsList(child));  // the sublist element still holds its list
  List still;
  GetChildList(l, 2, still);
  EXPECT_EQ(still, child);
  DisposeList(l);
  // Disposing l still takes the child along, so the refused replacement left the parent link whole
  // too.
  EXPECT_FALSE(IsList(child));
}

TEST_F(ListOperationsTest, ReplacingASublistDisposesTheOldChildUnlessItStays) {
  List child = Texts({"c"});
  List l;
  NewList(l);
  InsertBytes(ListAddress(child), 4, kSubListKind, l, 1);
  // The old and new child are the same list here. Disposing the old one as usual would leave the
  // element naming a dead list.
  ReplaceBytes(ListAddress(child), 4, kSubListKind, l, 1);  // the same list
  EXPECT_TRUE(IsList(child));
  List other = Texts({"o"});
  ReplaceBytes(ListAddress(other), 4, kSubListKind, l, 1);
  EXPECT_FALSE(IsList(child));
  // The new child must name l as its parent, or the next replacement would not dispose it.
  EXPECT_EQ(+(Header(other)->parent), l);
  Replace("text", kTextKind, l, 1);
  EXPECT_FALSE(IsList(other));
  EXPECT_TRUE(Reports().empty());
  DisposeList(l);
}

TEST_F(ListOperationsTest, FindInListSearchesInEitherDirectionAndLeavesTheCursor) {
  List l = Texts({"zz", "xabc", "yy", "abcabc", "nothing", "ww"});
  // A value no match here gives, so that the offset 0 below is known to have been written.
  uint16_t offset = 99;
  // From 5 down to 2, "nothing" misses and "abcabc" matches at offset 0, so the search ends before
  // it reaches "xabc".
  EXPECT_EQ(FindInList("abc", l, 5, 2, offset), 4);  // 5, 4: found before 2
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(CurrentPos(l), 4);
  EXPECT_EQ(FindInList("abc", l, 1, 3, offset), 2);
  EXPECT_EQ(offset, 1);

  struct Miss {
    const char* pattern;
    uint16_t from, to, position;
  };
  // A miss leaves the cursor one step beyond to, held within the list: 1..3 ends on 4, 5..2 on 1.
  // With from equal to to the search counts as downward, so 4..4 ends on 3. The result 0 is never
  // an element number.
  const Miss misses[] = {
      {"q", 1, 3, 4},    // just beyond to, upwards
      {"q", 2, 100, 6},  // ran past the end: the last element
      {"q", 5, 2, 1},    // just beyond to, downwards
      {"q", 3, 0, 1},    // ran past the start: the first element
      {"q", 4, 4, 3},    // one element
      {"", 1, 6, 6},     // an empty pattern is never found
  };
  for (const Miss& m : misses) {
    // The pattern is a pointer here, with no array size to take, so its length is passed along.
    EXPECT_EQ(FindInList(ConstStr(m.pattern, std::strlen(m.pattern)), l, m.from, m.to, offset), 0);
    EXPECT_EQ(CurrentPos(l), m.position) << m.from << ".." << m.to;
  }
  EXPECT_EQ(FindInList("abc", l, 7, 1, offset), 0);  // from does not exist
  EXPECT_EQ(FindInList("abc", kNilList, 1, 6, offset), 0);
  EXPECT_TRUE(Reports().empty());
  DisposeList(l);
}

TEST_F(ListOperationsTest, SortListOrdersByTheComparisonAndKeepsTheCursorNumber) {
  List l = Texts({"b", "a", "c"});
  // The cursor keeps its number, not its element: it stands on "a" before the sort and on "b"
  // after it.
  ASSERT_TRUE(genlist::Seek(Header(l), 2));
  SortList(l, CompareTexts);
  EXPECT_EQ(CurrentPos(l), 2);
  EXPECT_EQ(Lines(l), (Strings{"a", "b", "c"}));
  DisposeList(l);

  List one = Texts({"only"});
  SortList(one, CompareTexts);
  EXPECT_EQ(Lines(one), Strings{"only"});
  DisposeList(one);

  // The fixed seed gives the same numbers on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (const char* shape : {"random", "sorted", "reverse", "few values"}) {
    Strings texts;
    for (int i = 0; i < 2000; ++i) {
      const int v = shape == std::string("few values") ? static_cast<int>(random() % 3)
                                                       : static_cast<int>(random() % 100000);
      texts.push_back(std::to_string(v));
    }
    if (shape == std::string("sorted")) std::sort(texts.begin(), texts.end());
    // Sorting through reverse iterators puts the texts in descending order.
    if (shape == std::string("reverse")) std::sort(texts.rbegin(), texts.rend());
    List big = Texts(texts);
    SortList(big, CompareTexts);
    // Strings sort by character here and in CompareTexts alike, so "10" comes before "9" in both
    // results.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(Lines(big), texts) << shape;
    ExpectConsistent(big);
    DisposeList(big);
  }
}

// The comparisons a sort makes grow as n log n for every order of the keys:
// runs of equal keys and keys already in order (either way) cost no more than
// random ones, so a long list of equal dates sorts as quickly as any other.
TEST_F(ListOperationsTest, SortListMakesAtMostNLogNComparisonsWhateverTheOrder) {
  // Static, so that the lambda can count without a capture and still convert to the comparison
  // type SortList takes.
  static uint64_t comparisons = 0;
  const auto compareCounted = [](const void* a, uint16_t, const void* b, uint16_t) -> int16_t {
    ++comparisons;
    uint16_t x, y;
    // Copied out because element bytes may lie at an odd address.
    std::memcpy(&x, a, 2);
    std::memcpy(&y, b, 2);
    return static_cast<int16_t>(x > y ? 1 : (x < y ? -1 : 0));
  };
  constexpr uint32_t n = 20000;
  std::mt19937 random(11);
  for (const char* shape : {"random", "sorted", "reversed", "all equal", "two values"}) {
    const std::string s = shape;
    List l;
    NewList(l);
    std::vector<uint16_t> keys;
    for (uint32_t i = 0; i < n; ++i) {
      uint16_t key = static_cast<uint16_t>(random());
      if (s == "sorted") key = static_cast<uint16_t>(i);
      if (s == "reversed") key = static_cast<uint16_t>(n - i);
      if (s == "all equal") key = 7;
      if (s == "two values") key = static_cast<uint16_t>(random() % 2);
      keys.push_back(key);
      InsertBytes(&key, 2, 0, l, 0xFFFF);
    }
    comparisons = 0;
    SortList(l, compareCounted);
    // n log2 n is about 286,000 here; a sort that scans past equal keys or
    // meets its worst case on ordered input makes n * n / 4 = 100,000,000.
    EXPECT_LE(comparisons, 2 * 286000u) << shape;
    std::sort(keys.begin(), keys.end());
    // Every 997th element is checked, 21 in all. Elements count from 1 and the vector from 0,
    // hence i - 1.
    for (uint32_t i = 1; i <= n; i += 997) {
      uint16_t key;
      std::memcpy(&key, Bytes(l, static_cast<uint16_t>(i)).data(), 2);
      ASSERT_EQ(key, keys[i - 1]) << shape << " " << i;
    }
    DisposeList(l);
  }
}

// Lines loaded in place and lines inserted alone sort together; each node
// keeps its own place while the contents move, so disposing or renewing
// the elements afterwards gives every block back exactly once.
TEST_F(ListOperationsTest, SortListOfInPlaceAndSingleElementsKeepsOwnershipSound) {
  const auto compareBytes = [](const void* a, uint16_t sizeA, const void* b,
                               uint16_t sizeB) -> int16_t {
    // The common length is compared first, then the sizes, so a line that begins another one sorts
    // before it. No NUL is needed, unlike in CompareTexts.
    const int c = std::memcmp(a, b, std::min(sizeA, sizeB));
    return static_cast<int16_t>(c != 0 ? c : sizeA - sizeB);
  };
  for (bool renew : {false, true}) {
    Handle block;
    List l = InPlaceLines("d\r\nb\r\n", block);
    InsertBytes("c", 1, kTextKind, l, 1);
    InsertBytes("a", 1, kTextKind, l, 65535);
    // The list is c, d, b, a, where d and b lie in the node block. Sorted, the third node, in the
    // block, holds c with bytes of its own (BulkFlags gives 2), and the fourth, a node of its own,
    // holds d from the data block (3).
    SortList(l, compareBytes);
    EXPECT_EQ(Lines(l), (Strings{"a", "b", "c", "d"}));
    if (renew) {
      // The new text is longer than any of the four, so each element has to leave its old storage,
      // registered or its own.
      for (uint16_t i = 1; i <= 4; ++i) Replace("a longer line", kTextKind, l, i);
      EXPECT_EQ(Lines(l), Strings(4, "a longer line"));
    }
    ExpectConsistent(l);
    DisposeList(l);
  }
  EXPECT_TRUE(Reports().empty());
}

TEST_F(ListOperationsTest, CopyIsDeepAndIndependent) {
  List child = Texts({"c1", "c2"});
  List l = Blobs({"raw"}, 3);
  InsertBytes(ListAddress(child), 4, kSubListKind, l, 2);
  // Copy reads the source through its own cursor. Starting at 1 makes the move to 2 visible.
  ASSERT_TRUE(genlist::Seek(Header(l), 1));
  List copy;
  Copy(l, copy);
  EXPECT_EQ(ListStatus, 0);
  EXPECT_EQ(CurrentPos(copy), 1);
  EXPECT_EQ(CurrentPos(l), 2);  // read through to its last element
  EXPECT_EQ(Bytes(copy, 1), "raw");
  EXPECT_EQ(ElementKind(copy, 1), 3);
  List copiedChild;
  GetChildList(copy, 2, copiedChild);
  // A shared child would be disposed along with l and leave the copy naming a dead list.
  EXPECT_NE(copiedChild, child);
  EXPECT_EQ(Lines(copiedChild), (Strings{"c1", "c2"}));
  DisposeList(l);
  EXPECT_TRUE(IsList(copiedChild));
  DisposeList(copy);
  EXPECT_FALSE(IsList(copiedChild));

  List empty;
  NewList(empty);
  Copy(empty, copy);
  // An empty source gives status 5, yet copy becomes a real, empty list that has to be disposed.
  EXPECT_EQ(ListStatus, 5);
  EXPECT_EQ(ListLength(copy), 0);
  DisposeList(copy);
  DisposeList(empty);
}

TEST_F(ListOperationsTest, GetChildListRefusesElementsThatAreNotSublists) {
  // Stored with its NUL, "abc" is 4 bytes long, just like a list reference, so only the kind can
  // tell that it is not a sublist.
  List l = Texts({"abc"});
  List child = 0x1234;
  GetChildList(l, 1, child);
  EXPECT_EQ(ListStatus, 8);
  EXPECT_EQ(child, 0x1234u);
  EXPECT_EQ(Reports(), Strings{"Non-list passed to GetChildList"});
  DisposeList(l);
}

// Operations that check their list report with their own name; the others
// stay quiet. None of them touches anything.
TEST_F(ListOperationsTest, DeadListsAreReportedByNameOrQuietly) {
  List dead;
  NewList(dead);
  const List stale = dead;
  DisposeList(dead);
  // DisposeList made dead nil. Putting the old number back tests a stale reference, which names a
  // real slot with an outdated generation.
  dead = stale;
  struct Case {
    const char* name;  // nullptr: no report
    // The list is passed by value, so a case such as DisposeList works on a copy and the next one
    // still gets the stale number.
    void (*run)(List l);
  };
  // Variants report under a shared name: GetElmt as Get, NextElmt as Next, InsertBytes as Insert.
  const Case cases[] = {
      {"ListLength", [](List l) { ListLength(l); }},
      {"Get", [](List l) { Get(l, 1, out.address, out.size, out.kind); }},
      {"Get", [](List l) { GetElmt(l, 1, out.buffer, out.kind); }},
      {"Next", [](List l) { NextElmt(l, 1, out.buffer, out.kind); }},
      {"Insert", [](List l) { Insert("x", kTextKind, l, 1); }},
      {"Insert", [](List l) { InsertBytes("x", 1, 0, l, 1); }},
      {"Replace", [](List l) { Replace("x", kTextKind, l, 1); }},
      {"Replace", [](List l) { ReplaceBytes("x", 1, 0, l, 1); }},
      {"Delete", [](List l) { Delete(l, 1, 1); }},
      {"Copy", [](List l) { Copy(l, out.other); }},
      {nullptr, [](List l) { CurrentPos(l); }},
      {nullptr, [](List l) { DisposeList(l); }},
      {nullptr, [](List l) { FindInList("x", l, 1, 2, out.offset); }},
      {nullptr, [](List l) { SetKind(l, 1, 4); }},
      {nullptr, [](List l) { GetChildList(l, 1, out.other); }},
      {nullptr, [](List l) { SortList(l, CompareTexts); }},
  };
  for (const Case& c : cases) {
    c.run(dead);
    EXPECT_EQ(ListStatus, 3) << (c.name ? c.name : "quiet");
    EXPECT_EQ(Reports(),
              c.name ? Strings{std::string("Uninit. list passed to ") + c.name} : Strings{});
    ClearReports();
  }
  EXPECT_EQ(out.other, kNilList);
}

// On an empty list the reported seek finds no element to go on with: the
// report is made and nothing is touched.
TEST_F(ListOperationsTest, NumberedAccessToAnEmptyListReportsAndTouchesNothing) {
  List l;
  NewList(l);
  Address a = nullptr;
  uint16_t size = 7;
  int16_t kind = 7;
  char buffer[4] = "abc";
  List child = 0x55;
  // The calls use different numbers, so each report below shows which call made it.
  Get(l, 1, a, size, kind);
  // Get sets the size to 0 when it finds no element, so a caller that goes on handles no bytes.
  EXPECT_EQ(size, 0);
  GetElmt(l, 2, buffer, kind);
  ReplaceBytes("x", 1, 0, l, 3);
  SetKind(l, 4, 9);
  GetChildList(l, 5, child);
  Delete(l, 0, 1);
  EXPECT_EQ(ElementKind(l, 6), 0);
  EXPECT_EQ(Reports(), (Strings{"Can't move to list spot 1", "Can't move to list spot 2",
                                "Can't move to list spot 3", "Can't move to list spot 4",
                                "Can't move to list spot 5", "Can't move to list spot 0",
                                "Can't move to list spot 6"}));
  ClearReports();
  // A step is relative to the cursor, not a numbered request, so on an empty list it gives status
  // 5 without a report.
  NextElmt(l, 1, buffer, kind);
  EXPECT_EQ(ListStatus, 5);
  EXPECT_TRUE(Reports().empty());
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(child, 0x55u);
  EXPECT_EQ(ListLength(l), 0);
  ExpectConsistent(l);
  DisposeList(l);
}

}  // namespace
