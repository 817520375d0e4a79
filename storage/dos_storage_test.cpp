/*
 * Checks what the DOS hooks do before and after InitDosStorage binds them to the heap. Two tests
 * call the bound hooks in the test process and look at the bytes of fresh and released blocks. The
 * others end the program, so they run as death tests: a child process does the work, and the
 * parent checks its exit code and what it wrote.
 */
#include "storage/dos_storage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "errors/death_output.h"
#include "errors/termination.h"
#include "platform/heap.h"
#include "storage/vstorage.h"

namespace {

using ::testing::ExitedWithCode;

using DosStorageTest = HaltTest;

bool AllBytesAre(const void* p, uint16_t size, unsigned char value) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (uint16_t i = 0; i < size; ++i)
    if (bytes[i] != value) return false;
  return true;
}

TEST_F(DosStorageTest, FreshBlocksReadAsFFAndReleaseLeavesTheNilAddress) {
  InitDosStorage();
  for (uint16_t size : {uint16_t{1}, uint16_t{2}, uint16_t{9}, uint16_t{10}, uint16_t{300},
                        platform::kLargestHeapBlock}) {
    ASSERT_TRUE(DosAvail(size)) << size;
    Address p = NilAddress();
    DosAlloc(p, size);
    ASSERT_FALSE(IsNilAddress(p));
    EXPECT_TRUE(AllBytesAre(p, size, 0xFF)) << size;
    std::memset(p, 0, size);
    // DosDealloc takes p by reference and sets it to nil, so the old address has to be kept
    // beforehand to tell whether the heap reuses the block.
    Address copy = p;
    DosDealloc(p, size);
    EXPECT_TRUE(IsNilAddress(p));
    // The same block handed out again carries none of the old bytes.
    Address again = NilAddress();
    DosAlloc(again, size);
    if (again == copy) {
      EXPECT_TRUE(AllBytesAre(again, size, 0xFF)) << size;
    }
    DosDealloc(again, size);
  }
  // 65533 still fits DosAlloc's 16-bit size, so a size that can be passed is not necessarily one
  // that can be granted.
  EXPECT_FALSE(DosAvail(65533));
}

TEST_F(DosStorageTest, ReleasedBlocksAreFilledBeforeTheyGoBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the heap poisons released blocks for AddressSanitizer";
#endif
  InitDosStorage();
  Address p = NilAddress();
  DosAlloc(p, 200);
  std::memset(p, 0, 200);
  const auto* bytes = static_cast<const unsigned char*>(p);
  DosDealloc(p, 200);
  EXPECT_TRUE(AllBytesAre(bytes, 200, 0xFF));
}

// With the capacity set 100 bytes above what is in use, 1000 bytes cannot fit. DosAvail is left
// out on purpose, so that HeapDosAlloc itself meets the null block. The lowered capacity ends with
// the child.
TEST_F(DosStorageTest, AllocationTheHeapCannotGrantEndsWithOutOfStorage) {
  EXPECT_EXIT(
      {
        InitDosStorage();
        out_.Redirect(2);
        platform::SetHeapCapacity(platform::HeapInUse() + 100);
        Address p = NilAddress();
        DosAlloc(p, 1000);
      },
      ExitedWithCode(203), "");
  EXPECT_EQ(out_.Read(2), "Runtime error: Out of storage\n");
}

// Written without a line end, so a second run would give "term proc ranterm proc ran", which the
// anchored pattern rejects.
void WriteTermMark() {
  static const char kMark[] = "term proc ran";
  std::fputs(kMark, stderr);
}

TEST_F(DosStorageTest, TerminationProceduresRunAtEveryHalt) {
  EXPECT_EXIT(
      {
        InitDosStorage();
        InitDosStorage();  // a second start registers nothing twice
        AddTermProc(WriteTermMark);
        Halt(3);
      },
      ExitedWithCode(3), "^term proc ran$");
}

// Until InitDosStorage has bound them, the three DOS hooks stop the program
// with a text that names the missing step, written as it stands (no line end).
TEST_F(DosStorageTest, UnboundDosHooksStopWithTheirLine) {
  struct Case {
    int hook;
    const char* line;
  } cases[] = {
      {0, "Please assign VStorage.DosAvail (IMPORT Init...;)."},
      {1, "Please assign a DOS memory allocator to VStorage.DosAlloc (IMPORT Init...;)."},
      {2, "Please assign VStorage.DosDealloc."},
  };
  for (const Case& c : cases) {
    out_.Reset();
    EXPECT_EXIT(
        {
          StartVStorage();
          out_.Redirect(1);
          Address p = NilAddress();
          if (c.hook == 0) DosAvail(10);
          if (c.hook == 1) DosAlloc(p, 10);
          if (c.hook == 2) DosDealloc(p, 10);
        },
        ExitedWithCode(0), "");
    EXPECT_EQ(out_.Read(1), c.line);
  }
}

}  // namespace
