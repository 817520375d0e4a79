/*
 * Checks the heap's capacity accounting, its limits, the placement and reuse of blocks, its fatal
 * errors and its start-up setting. The fixture tests share the process's one arena, so they
 * measure changes in HeapInUse, record the blocks they take and put the old capacity back
 * afterwards. Tests that end the process, or that need an arena nobody has used, run their body in
 * a child process and report through its exit code and standard error.
 */
#include "platform/heap.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace platform {
namespace {

// Each test starts from the capacity it needs above what is in use now, so
// that blocks of other tests (none are kept) cannot change its figures.
class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = HeapCapacity(); }
  void TearDown() override {
    // Returns what a test still holds, whether it kept the blocks on purpose or a failed ASSERT
    // left it early.
    for (auto [p, n] : blocks_) HeapFree(p, n);
    SetHeapCapacity(saved_);
  }
  void* Alloc(uint16_t n) {
    void* p = HeapAlloc(n);
    // A refused allocation is not recorded, so TearDown passes no null pointer to HeapFree.
    if (p != nullptr) blocks_.push_back({p, n});
    return p;
  }
  void Free(void* p) {
    for (size_t i = 0; i < blocks_.size(); ++i) {
      if (blocks_[i].first == p) {
        HeapFree(p, blocks_[i].second);
        blocks_.erase(blocks_.begin() + static_cast<long>(i));
        return;
      }
    }
    FAIL() << "not a block of this test";
  }
  uint32_t saved_ = 0;
  std::vector<std::pair<void*, uint16_t>> blocks_;
};

TEST_F(HeapTest, EachBlockCostsItsSizeWordRoundedUpToEvenAndAtLeastTen) {
  struct Case {
    uint16_t size;
    uint32_t cost;
  };
  // The cost is (n + 3) with its low bit cleared, at least 10: 8 gives 10, 9 gives 12, and 65531
  // and 65532 both give 65534.
  const Case cases[] = {{1, 10},  {7, 10},    {8, 10},    {9, 12},        {10, 12},
                        {11, 14}, {100, 102}, {101, 104}, {65531, 65534}, {65532, 65534}};
  for (const Case& c : cases) {
    uint32_t before = HeapInUse();
    void* p = Alloc(c.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(HeapInUse() - before, c.cost) << c.size;
    Free(p);
    EXPECT_EQ(HeapInUse(), before) << c.size;
  }
}

TEST_F(HeapTest, AvailIsExactForTheNextAllocation) {
  struct Case {
    uint16_t size;
    uint32_t cost;
  };
  for (Case c : {Case{1, 10}, Case{9, 12}, Case{1000, 1002}, Case{65532, 65534}}) {
    SetHeapCapacity(HeapInUse() + c.cost);  // exactly fits
    EXPECT_TRUE(HeapAvail(c.size)) << c.size;
    void* p = Alloc(c.size);
    ASSERT_NE(p, nullptr) << c.size;
    EXPECT_FALSE(HeapAvail(1)) << "nothing left after " << c.size;
    EXPECT_EQ(Alloc(1), nullptr);
    Free(p);
    SetHeapCapacity(HeapInUse() + c.cost - 1);  // one byte short
    EXPECT_FALSE(HeapAvail(c.size)) << c.size;
    EXPECT_EQ(Alloc(c.size), nullptr) << c.size;
    // With 9 bytes the capacity left is 11, and 7 bytes cost only 10. Size 1 is left out because
    // it already has the lowest cost, and 1 - 2 would wrap round.
    if (c.size > 8) {
      EXPECT_TRUE(HeapAvail(static_cast<uint16_t>(c.size - 2))) << c.size;
    }
  }
}

TEST_F(HeapTest, SizesOutsideOneTo65532AreNeverAvailable) {
  // With the capacity out of the way, a refusal here can only come from the size limits.
  SetHeapCapacity(UINT32_MAX);
  EXPECT_FALSE(HeapAvail(0));
  EXPECT_TRUE(HeapAvail(1));
  EXPECT_TRUE(HeapAvail(kLargestHeapBlock));
  EXPECT_FALSE(HeapAvail(kLargestHeapBlock + 1u));
  EXPECT_FALSE(HeapAvail(65535));
  EXPECT_FALSE(HeapAvail(100000));
  EXPECT_EQ(HeapAlloc(0), nullptr);
  EXPECT_EQ(HeapAlloc(65535), nullptr);
}

TEST_F(HeapTest, BlocksAreStableEvenOffsetsThatNeverLookNil) {
  SetHeapCapacity(UINT32_MAX);
  std::vector<std::pair<uint8_t*, uint16_t>> live;
  uint32_t seed = 1;
  for (int i = 0; i < 2000; ++i) {
    // A fixed seed and wrapping unsigned arithmetic give the same sizes and frees on each run.
    seed = seed * 1103515245u + 12345u;
    uint16_t n = static_cast<uint16_t>(1 + (seed >> 8) % 3000);
    auto* p = static_cast<uint8_t*>(Alloc(n));
    ASSERT_NE(p, nullptr);
    uint32_t off = HeapOffset(p);
    EXPECT_EQ(off % 2, 0u);
    EXPECT_NE(off & 0xFFFF, 0xFFFFu);
    EXPECT_GE(off, 0x10000u) << "never near nil";
    EXPECT_EQ(HeapAddress(off), p);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    std::memset(p, static_cast<int>(i & 0xFF), n);
    live.push_back({p, n});
    if (seed % 3 == 0) {  // free one of the older blocks: reuse in between
      size_t k = (seed >> 4) % live.size();
      Free(live[k].first);
      // The entry must leave this list too, or the final check would read a released block.
      live.erase(live.begin() + static_cast<long>(k));
    }
  }
  // Every block still holds its own bytes: no two overlap.
  for (auto [p, n] : live) {
    for (uint16_t j = 0; j < n; ++j) ASSERT_EQ(p[j], p[0]);
  }
  std::set<uint8_t*> distinct;
  for (auto [p, n] : live) distinct.insert(p);
  EXPECT_EQ(distinct.size(), live.size());
}

// In a fresh process, so that no free block of another test is chosen instead.
TEST(HeapReuseTest, FreedBlocksAreReused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [&] {
    auto at = [](void* p) { return static_cast<char*>(p); };
    void* a = HeapAlloc(500);
    HeapFree(a, 500);
    if (HeapAlloc(500) != a) _exit(1);  // the same size again
    void* big = HeapAlloc(4000);
    HeapFree(big, 4000);
    // The 500-byte block is in use again, so the 4000-byte one is the only free block. 100 bytes
    // take a span of 112, and the remaining 3888 become a header and a free block of 3872.
    void* small = HeapAlloc(100);
    if (small != big) _exit(2);  // cut from the larger free block
    void* rest = HeapAlloc(3000);
    if (at(rest) <= at(small) || at(rest) >= at(big) + 4000) _exit(3);  // and the rest
    // The second 3000 bytes (span 3008) no longer fit the 848 bytes left over, so they come from
    // the top of the arena, past the big block.
    void* fresh = HeapAlloc(3000);
    if (at(fresh) < at(big) + 4000) _exit(4);
    _exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST(HeapDeathTest, DisposingAFreeBlockEndsTheProgram) {
  auto body = [&] {
    void* p = HeapAlloc(40);
    HeapFree(p, 40);
    HeapFree(p, 40);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(204), "^Runtime error: Dispose of a free block\n$");
  // A stack address lies outside the arena, so the range check refuses it before any header is
  // read.
  int local = 0;
  EXPECT_EXIT(HeapFree(&local, 4), ::testing::ExitedWithCode(204),
              "Runtime error: Invalid pointer operation");
}

#if defined(__SANITIZE_ADDRESS__)
TEST(HeapDeathTest, FreeBlocksArePoisoned) {
  auto body = [&] {
    auto* p = static_cast<volatile char*>(HeapAlloc(64));
    HeapFree(const_cast<char*>(p), 64);
    p[3] = 1;
  };
  EXPECT_DEATH(body(), "use-after-poison");
}
#endif

TEST(HeapSettingTest, CapacityComesFromTheEnvironmentAtFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, heap unused
  struct Case {
    const char* value;
    uint32_t capacity;
  };
  for (Case c : {Case{"1000", 1000}, Case{"64K", 65536}, Case{"2m", 2u << 20}}) {
    auto body1 = [&] {
      // The variable must be set before the first heap call, because the arena reads it only once,
      // when it is set up.
      setenv("BOXSWEEP_HEAP_CAPACITY", c.value, 1);
      // For 1000, a request of 990 costs 992 and fits, while 1000 costs 1002 and does not. For the
      // two larger capacities the second request is refused by the block size limit.
      _exit(HeapCapacity() == c.capacity && HeapAvail(990) && !HeapAvail(c.capacity) ? 0 : 1);
    };
    EXPECT_EXIT(body1(), ::testing::ExitedWithCode(0), "") << c.value;
  }
  auto body2 = [&] {
    setenv("BOXSWEEP_HEAP_CAPACITY", "lots", 1);
    HeapAvail(1);
  };
  EXPECT_EXIT(body2(), ::testing::ExitedWithCode(2),
              "BOXSWEEP_HEAP_CAPACITY: cannot read \"lots\"");
}

}  // namespace
}  // namespace platform
