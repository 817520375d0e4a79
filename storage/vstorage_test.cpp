/*
 * These tests drive the storage hooks through their public table, partly on the real heap and
 * partly with DosAvail replaced by a stub that grants sizes up to a chosen limit. The hooks and
 * LockCount are globals shared by the tests, so the fixture saves and restores them around each
 * one.
 */
#include "storage/vstorage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "errors/report_capture.h"
#include "storage/dos_storage.h"

namespace {

// DosAvail answering TRUE exactly for sizes up to limit.
uint32_t limit = 0;
// The hook is a plain function pointer and cannot carry a capture, so the limit has to live at
// file level.
bool LimitedAvail(uint32_t size) { return size <= limit; }

class VStorageTest : public ::testing::Test {
 protected:
  // Runs before the first SetUp, so the DosAvail saved there is the heap's own and not the
  // start-up placeholder.
  static void SetUpTestSuite() { InitDosStorage(); }
  void SetUp() override {
    savedAvail_ = DosAvail;
    LockCount = 0;
  }
  void TearDown() override {
    DosAvail = savedAvail_;
    // A test that stops at a failed ASSERT may leave locks counted; clearing them keeps the next
    // test's totals right.
    LockCount = 0;
  }
  bool (*savedAvail_)(uint32_t) = nullptr;
};

TEST_F(VStorageTest, MaxAvailFindsTheLargestGrantedSizeToWithinFiftyBytes) {
  DosAvail = LimitedAvail;
  struct Case {
    uint32_t limit;
    uint32_t expected;
  } cases[] = {{1000, 991}, {70, 67}, {31, 31}, {45, 31}, {62, 31}, {30, 0}, {16, 0}, {0, 0}};
  for (const Case& c : cases) {
    limit = c.limit;
    EXPECT_EQ(MaxAvail(), c.expected) << "limit " << c.limit;
  }
}

// The loop counter is the stub's own limit, so each pass changes what DosAvail grants. Above 65535
// the expected ceiling stays at 65535; at 1000 any result from 950 to 1000 passes.
TEST_F(VStorageTest, MaxAvailNeverExceedsTheLimitNorFallsFiftyBelowIt) {
  DosAvail = LimitedAvail;
  for (limit = 0; limit <= 70000; ++limit) {
    uint32_t found = MaxAvail();
    ASSERT_LE(found, limit < 65535 ? limit : 65535u) << "limit " << limit;
    if (limit > 62) {
      ASSERT_GE(found + 50, limit < 65535 ? limit : 65535u) << "limit " << limit;
    }
  }
}

// Precision 0 is held to the same bound as 1: for a limit of 1000, both 999 and 1000 pass.
TEST_F(VStorageTest, LargestDosBlockHonoursItsPrecisionDownToTheExactSize) {
  DosAvail = LimitedAvail;
  struct Case {
    uint32_t limit;
    uint16_t precision;
  } cases[] = {{1000, 0}, {1000, 1}, {40000, 1000}, {100, 0}, {65535, 0}, {12345, 7}};
  for (const Case& c : cases) {
    limit = c.limit;
    uint32_t found = LargestDosBlock(c.precision);
    EXPECT_LE(found, c.limit) << c.limit << "/" << c.precision;
    EXPECT_GE(found + std::max<uint32_t>(c.precision, 1), c.limit) << c.limit << "/" << c.precision;
  }
}

TEST_F(VStorageTest, FiveLocksReportTheDangerAndStillDeliverTheAddress) {
  Address p = NilAddress();
  DosAlloc(p, 16);
  Handle h = AddressHandle(p);
  ScopedReportCapture capture;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Lock(h), p);
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(Lock(h), p);
  EXPECT_EQ(Lock(h), p);  // every lock above four reports again
  EXPECT_EQ(capture.messages(), std::vector<std::string>(2, "Danger. More than 4 handles locked"));
  EXPECT_EQ(LockCount, 6);
  for (int i = 0; i < 5; ++i) Unlock(h);
  EXPECT_EQ(LockCount, 1);
  EXPECT_EQ(capture.messages().size(), 2u);
  Unlock(h);
  DosDealloc(p, 16);
}

// The count is unsigned, so stepping below zero would wrap to 65535. The nil handle will do here
// because locks are not counted per handle.
TEST_F(VStorageTest, UnlockWithoutALockReportsAndKeepsTheCountAtZero) {
  ScopedReportCapture capture;
  Unlock(kNilHandle);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Handle not locked"});
  EXPECT_EQ(LockCount, 0);
}

TEST_F(VStorageTest, RefusedAllocLeavesTheHandleVariableAlone) {
  DosAvail = LimitedAvail;
  limit = 99;
  Handle h = 0x12345678;
  EXPECT_FALSE(Alloc(h, 100));
  EXPECT_EQ(h, 0x12345678u);
  EXPECT_FALSE(Avail(100));
  EXPECT_TRUE(Avail(99));
}

// sizeof text includes the terminator, so six bytes land at offsets 10 to 15 and byte 9 shows that
// nothing was written before them.
TEST_F(VStorageTest, HandleBlocksCopyInAndOutAtAnOffset) {
  Handle h = kNilHandle;
  ASSERT_TRUE(Alloc(h, 32));
  EXPECT_FALSE(IsNilHandle(h));
  EXPECT_FALSE(NeedsLock(h));
  EXPECT_FALSE(UsesExpanded());
  const char text[] = "hello";
  PutBytes(h, 10, text, sizeof text);
  char back[sizeof text] = {};
  GetBytes(h, 10, back, sizeof back);
  EXPECT_STREQ(back, "hello");
  auto* bytes = static_cast<unsigned char*>(HandleAddress(h));
  EXPECT_EQ(bytes[9], 0xFF);  // untouched bytes keep the fill of a fresh block
  EXPECT_EQ(bytes[10], 'h');
  Dealloc(h, 32);
}

// 0x0001FFFF is nil yet differs from kNilHandle in its segment word, so a nil check needs
// IsNilHandle, not SameHandle.
TEST_F(VStorageTest, HandlesCompareByBothWordsAndNilByTheOffsetWord) {
  Handle a = kNilHandle;
  Handle b = kNilHandle;
  ASSERT_TRUE(Alloc(a, 10));
  ASSERT_TRUE(Alloc(b, 10));
  EXPECT_TRUE(SameHandle(a, a));
  EXPECT_FALSE(SameHandle(a, b));
  EXPECT_FALSE(SameHandle(0x0001FFFF, 0x0000FFFF));
  EXPECT_TRUE(IsNilHandle(0x0001FFFF));
  Handle n = a;
  NilHandle(n);
  EXPECT_EQ(n, kNilHandle);
  EXPECT_TRUE(IsNilAddress(HandleAddress(n)));
  EXPECT_EQ(AddressHandle(NilAddress()), kNilHandle);
  EXPECT_EQ(AddressHandle(HandleAddress(a)), a);
  Dealloc(a, 10);
  Dealloc(b, 10);
}

}  // namespace
