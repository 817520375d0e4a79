/*
 * Exercises a list's life from NewList to DisposeList, and the seek beneath the numbered
 * operations. References are copied before disposal, so the tests can show that a slot's
 * generation, not the variable, decides whether a list is alive. The seek tests call genlist::Seek
 * directly and bend node links to reveal where a walk began. Results are read from ListStatus,
 * which the next list operation overwrites, and from the messages gathered by Reports().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lists/gen_list.h"
#include "lists/list_nodes.h"
#include "lists/list_test_support.h"

namespace {

using genlist::NodeAt;

using ListModelTest = ListTest;

TEST_F(ListModelTest, NewListIsEmptyAndNilOrDisposedValuesAreNotLists) {
  List l;
  NewList(l);
  EXPECT_EQ(ListStatus, 0);
  EXPECT_TRUE(IsList(l));
  EXPECT_EQ(ListLength(l), 0);
  EXPECT_EQ(CurrentPos(l), 0);

  // DisposeList sets only the variable it is given to nil. l keeps the old number, but the slot's
  // generation has moved on, so Resolve refuses it.
  List other = l;
  DisposeList(other);
  EXPECT_EQ(other, kNilList);
  EXPECT_FALSE(IsList(l));  // disposed through another variable
  EXPECT_EQ(ListStatus, 3);

  // The low word FFFFh is refused before the slot table is looked at. Zero names slot 0 with
  // generation 0, which no slot has, as generations start at 1.
  List nil;
  NilList(nil);
  EXPECT_EQ(nil, 0x0000FFFFu);
  EXPECT_FALSE(IsList(nil));
  EXPECT_EQ(ListStatus, 3);
  EXPECT_EQ(CurrentPos(nil), 0);
  EXPECT_EQ(ListStatus, 3);
  EXPECT_FALSE(IsList(0));           // a zeroed variable
  EXPECT_FALSE(IsList(0xFFFFFFFF));  // fresh memory

  // DisposeList resolves the list without CheckList, so a dead one gives status 3 and no message.
  // The one report below comes from ListLength.
  DisposeList(nil);  // quietly nothing
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(ListLength(nil), 0);
  EXPECT_EQ(Reports(), std::vector<std::string>{"Uninit. list passed to ListLength"});
}

TEST_F(ListModelTest, StaleReferenceNeverResolvesAgainWhenItsSlotIsReused) {
  List old;
  NewList(old);
  const List stale = old;
  DisposeList(old);
  List fresh = kNilList;
  // 70000 passes exceed the 65535 slots of the table. New slots are taken until it is full, then
  // the free queue is served from its front, so the old slot must come up before the loop ends.
  for (int i = 0; i < 70000; ++i) {
    NewList(fresh);
    if ((fresh & 0xFFFF) == (stale & 0xFFFF)) break;
    DisposeList(fresh);
  }
  // Same low word, other high word: the slot is shared and the generation tells the two lists
  // apart.
  ASSERT_EQ(fresh & 0xFFFF, stale & 0xFFFF) << "slot never reused";
  EXPECT_NE(fresh, stale);
  EXPECT_TRUE(IsList(fresh));
  EXPECT_FALSE(IsList(stale));
  DisposeList(fresh);
}

// A sweep makes and disposes lists by the hundred thousand: a disposed list
// stays disposed through all of them, whether the lists come one at a time
// or several are live together.
TEST_F(ListModelTest, StaleReferenceStaysDeadThroughManyListCycles) {
  for (int together : {1, 3}) {
    List old;
    NewList(old);
    const List stale = old;
    DisposeList(old);
    int resolved = 0, equal = 0;
    // One list at a time, 140000 passes go through the 65535 slots more than twice; three at a
    // time make 420000 lists, more than six rounds.
    for (int i = 0; i < 140000; ++i) {
      List fresh[3];
      for (int k = 0; k < together; ++k) {
        NewList(fresh[k]);
        if (fresh[k] == stale) ++equal;
      }
      if (IsList(stale)) ++resolved;
      for (int k = 0; k < together; ++k) DisposeList(fresh[k]);
    }
    EXPECT_EQ(resolved, 0) << together;
    EXPECT_EQ(equal, 0) << together;
  }
}

// NewList asks for memory before it takes a slot and assigns l last, so a refusal uses up no slot
// and leaves the caller's value alone.
TEST_F(ListModelTest, NewListWithoutMemoryReportsAndKeepsTheVariable) {
  LeaveHeap(0);
  List l = 0x12345678;
  NewList(l);
  EXPECT_EQ(ListStatus, 6);
  EXPECT_EQ(l, 0x12345678u);
  EXPECT_EQ(Reports(), std::vector<std::string>{"Lack Memory"});
}

// Each element's text is its own number, so the bytes under the cursor show where a walk really
// ended.
class SeekTest : public ListTest {
 protected:
  void SetUp() override {
    ListTest::SetUp();
    l_ = Blobs({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"});
  }
  void TearDown() override {
    DisposeList(l_);
    ListTest::TearDown();
  }
  List l_;
};

TEST_F(SeekTest, OutOfRangeSeeksFailAndLeaveTheCursorAsDescribed) {
  ASSERT_TRUE(genlist::Seek(Header(l_), 7));
  EXPECT_FALSE(genlist::Seek(Header(l_), 0));
  EXPECT_EQ(ListStatus, 4);
  EXPECT_EQ(CurrentPos(l_), 7);
  EXPECT_FALSE(genlist::Seek(Header(l_), 11));
  EXPECT_EQ(ListStatus, 5);
  EXPECT_EQ(CurrentPos(l_), 10);
  // The unary plus makes a copy, so the macro's reference parameters do not bind to a packed,
  // possibly misaligned field.
  EXPECT_EQ(+(Header(l_)->cursor), +(Header(l_)->last));

  List empty;
  NewList(empty);
  EXPECT_FALSE(genlist::Seek(Header(empty), 1));
  EXPECT_EQ(ListStatus, 5);
  EXPECT_EQ(CurrentPos(empty), 0);
  DisposeList(empty);
}

// The walk starts from the nearest of first element, last element and cursor.
// Each case breaks the link a walk from a wrong start would follow, so a
// wrong choice reads a wrong element.
TEST_F(SeekTest, StartsFromTheNearestOfFirstLastAndCursor) {
  struct Case {
    uint16_t target;
    uint16_t brokenNode;  // its link is bent to element 3
    bool brokenNext;      // which link: next or previous
    const char* why;
  };
  // The cursor stands on 7 of 10. A walk from a wrong start would read "4" for target 9 (7, 3, 4),
  // "6" for target 5 (1, 3, 4, 5, 6) and "1" for target 4 (7, 3, 2, 1).
  const Case cases[] = {
      {9, 7, true, "|b| = 1 < |c| = 2: from the last element"},
      {5, 1, true, "|c| = 2 < |a| = 4: from the cursor"},
      {4, 7, false, "|a| = 3 = |c|: a tie goes to the first element"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(genlist::Seek(Header(l_), 7));
    ASSERT_TRUE(genlist::Seek(Header(l_), 3));
    const genlist::NodeRef three = Header(l_)->cursor;
    ASSERT_TRUE(genlist::Seek(Header(l_), c.brokenNode));
    genlist::ListNode* broken = NodeAt(Header(l_)->cursor);
    // The seeks that prepare a case need whole links, so the cursor returns to 7 before the link
    // is bent.
    ASSERT_TRUE(genlist::Seek(Header(l_), 7));
    // The link is put back before the checks, so the next case and the disposal in TearDown walk a
    // sound chain.
    const genlist::NodeRef saved = c.brokenNext ? broken->next : broken->previous;
    (c.brokenNext ? broken->next : broken->previous) = three;
    const bool found = genlist::Seek(Header(l_), c.target);
    const std::string element(
        reinterpret_cast<const char*>(genlist::ElementBytes(NodeAt(Header(l_)->cursor))),
        NodeAt(Header(l_)->cursor)->size);
    (c.brokenNext ? broken->next : broken->previous) = saved;
    EXPECT_TRUE(found) << c.why;
    EXPECT_EQ(element, std::to_string(c.target)) << c.why;
    EXPECT_EQ(CurrentPos(l_), c.target) << c.why;
  }
}

TEST_F(SeekTest, ReportedSeekNamesTheNumberAndGoesOnAtTheCursor) {
  int16_t kind;
  char buffer[4] = {};
  GetElmt(l_, 12, buffer, kind);
  EXPECT_STREQ(buffer, "10");  // went on with the last element
  EXPECT_EQ(ListStatus, 5);    // but the element asked for is missing
  ASSERT_TRUE(genlist::Seek(Header(l_), 6));
  // Without clearing, "6" written over "10" would read as "60", since these elements carry no NUL.
  std::fill(std::begin(buffer), std::end(buffer), 0);
  GetElmt(l_, 0, buffer, kind);
  EXPECT_STREQ(buffer, "6");
  EXPECT_EQ(ListStatus, 4);
  EXPECT_EQ(Reports(),
            (std::vector<std::string>{"Can't move to list spot 12", "Can't move to list spot 0"}));
}

TEST_F(ListModelTest, DisposingANestedListReleasesEveryHeaderDeepestFirst) {
  // top: element 2 is a sublist whose element 1 is a sublist.
  List inner = Texts({"deep"});
  List middle;
  NewList(middle);
  InsertBytes(ListAddress(inner), 4, kSubListKind, middle, 1);
  InsertBytes("m2", 2, 0, middle, 2);
  List top = Texts({"t1"});
  InsertBytes(ListAddress(middle), 4, kSubListKind, top, 2);
  ASSERT_EQ(ListLength(top), 2);

  // Taken before the disposal, because a disposed list no longer resolves to its header.
  const std::vector<void*> headers = {Header(inner), Header(middle), Header(top)};
  // Static, because DosDealloc is a plain function pointer and a lambda assigned to it can capture
  // nothing.
  static std::vector<void*> released;
  static void (*original)(Address&, uint16_t);
  released.clear();
  original = DosDealloc;
  DosDealloc = [](Address& p, uint16_t size) {
    // A header takes 26 bytes and a node 17, so the size picks out the headers.
    if (size == sizeof(genlist::ListHeader)) released.push_back(p);
    original(p, size);
  };
  DisposeList(top);
  DosDealloc = original;

  EXPECT_EQ(released, headers);
  EXPECT_FALSE(IsList(inner));
  EXPECT_FALSE(IsList(middle));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(ListModelTest, ChildDisposedDirectlyIsReportedAndSkippedByItsFormerParent) {
  List child = Texts({"c1", "c2"});
  List parent = Texts({"p1"});
  InsertBytes(ListAddress(child), 4, kSubListKind, parent, 2);
  List alias;
  GetChildList(parent, 2, alias);
  ASSERT_EQ(alias, child);

  DisposeList(alias);
  EXPECT_EQ(Reports(), std::vector<std::string>{"Disposal of sublist before parent"});
  EXPECT_FALSE(IsList(child));

  // A new list may take the freed slot: the parent must not reach it.
  List bystander = Texts({"b"});
  // Element 2 still holds the four bytes naming child. They no longer resolve, so OwnedChild
  // answers nil for them.
  Delete(parent, 2, 1);
  EXPECT_TRUE(IsList(bystander));
  EXPECT_EQ(Lines(bystander), std::vector<std::string>{"b"});
  EXPECT_EQ(Lines(parent), std::vector<std::string>{"p1"});
  DisposeList(parent);
  DisposeList(bystander);
  EXPECT_EQ(Reports().size(), 1u);
}

}  // namespace
