/*
 * Checks case folding, the two predefined key sets and the reading of keys. The first two are
 * plain calls, but DosReadKey needs real input, so it runs in a child process fed from a file.
 */
#include "errors/keys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "errors/death_output.h"
#include "storage/dos_storage.h"

namespace {

using ::testing::ExitedWithCode;

// The characters just outside a..z, ` and {, must stay, and so must 256 + 'a', an extended code
// whose low byte alone would look like a letter.
TEST(KeysTest, CapFoldsOnlyLowerCaseLetters) {
  struct Case {
    uint16_t code;
    uint16_t capped;
  } cases[] = {{'a', 'A'},  {'z', 'Z'}, {'c', 'C'},
               {'C', 'C'},  {'`', '`'}, {'{', '{'},
               {0, 0},      {315, 315}, {256 + 'a', 256 + 'a'},
               {0xE4, 0xE4}};
  for (const Case& c : cases) EXPECT_EQ(Cap(c.code), c.capped) << c.code;
}

TEST(KeysTest, TheTwoKeySetsHoldExactlyTheirMembers) {
  InitDosStorage();
  for (uint16_t code = 0; code < 512; ++code) {
    EXPECT_EQ(InSet(code, AnyKey), code <= 400) << code;
    bool yesNo = code == 'y' || code == 'Y' || code == 'n' || code == 'N';
    EXPECT_EQ(InSet(code, YesNoKeys), yesNo) << code;
  }
}

using ReadKeyTest = HaltTest;

// Extended keys arrive as 0 and a scan code; keys outside the set are
// swallowed; at the end of input the keyboard answers N.
TEST_F(ReadKeyTest, DosReadKeyJoinsExtendedKeysAndSwallowsOthers) {
  // The length is given because the text holds NULs. 0 and ; (59) join to 315; 0 and 0xC8 give
  // 456, beyond AnyKey's 400, so x (120) is next; a and b are swallowed before Y (89), and the
  // exhausted input yields 78.
  out_.SetInput(std::string("\0;\0\xC8xabY", 8));
  EXPECT_EXIT(
      {
        InitDosStorage();
        out_.RedirectAll();
        std::fprintf(stderr, "%d ", ReadKey(AnyKey));
        std::fprintf(stderr, "%d ", ReadKey(AnyKey));
        std::fprintf(stderr, "%d ", ReadKey(YesNoKeys));
        std::fprintf(stderr, "%d", ReadKey(YesNoKeys));
        std::exit(0);
      },
      ExitedWithCode(0), "");
  EXPECT_EQ(out_.Read(2), "315 120 89 78");
}

}  // namespace
