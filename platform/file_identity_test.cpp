/*
 * Checks that identities follow files and not names, using hard links, symbolic links and
 * different spellings inside a temporary directory. One file's identity is taken first and then
 * compared with what other names and an open handle give.
 */
#include "platform/file_identity.h"

#include <filesystem>

#include "platform/dos_files.h"
#include "platform/test_support.h"

namespace platform {
namespace {

using FileIdentityTest = TempDirTest;

// Every way of reaching one file gives its identity; another file, even one
// with the same contents, gives another.
TEST_F(FileIdentityTest, EveryNameOfAFileGivesItsIdentity) {
  MakeFile("MAIL/E-MAIL.DAT", "data");
  MakeFile("MAIL/OTHER.DAT", "data");
  std::filesystem::create_hard_link("MAIL/E-MAIL.DAT", "MAIL/HARD.LNK");
  // A relative link target is resolved from the link's own directory, so this reaches
  // MAIL/E-MAIL.DAT.
  std::filesystem::create_symlink("E-MAIL.DAT", "MAIL/SOFT.LNK");
  std::filesystem::create_symlink("MISSING", "MAIL/DANGLING");

  FileIdentity file, same;
  ASSERT_EQ(DosFileIdentity("mail\\e-mail.dat", file, same), 0);
  EXPECT_EQ(file, same);
  // One name differs in case, separator and drive prefix; the other is a second directory entry
  // for the same inode. Neither is a symbolic link, so entry and target agree.
  for (const char* name : {"C:MAIL/E-mail.DAT", "MAIL\\HARD.LNK"}) {
    FileIdentity entry, target;
    ASSERT_EQ(DosFileIdentity(name, entry, target), 0) << name;
    EXPECT_EQ(entry, file) << name;
    EXPECT_EQ(target, file) << name;
  }
  FileIdentity entry, target;
  ASSERT_EQ(DosFileIdentity("MAIL\\SOFT.LNK", entry, target), 0);
  EXPECT_NE(entry, file);  // the link itself
  EXPECT_EQ(target, file);
  ASSERT_EQ(DosFileIdentity("MAIL\\DANGLING", entry, target), 0);
  EXPECT_EQ(entry, target);
  ASSERT_EQ(DosFileIdentity("MAIL\\OTHER.DAT", entry, target), 0);
  EXPECT_NE(entry, file);

  uint16_t handle = 0;
  ASSERT_EQ(DosOpen("MAIL\\E-MAIL.DAT", 0, handle), 0);
  FileIdentity open;
  EXPECT_EQ(DosHandleIdentity(handle, open), 0);
  EXPECT_EQ(open, file);
  DosClose(handle);
  // The number is no longer an open descriptor, so fstat fails and the DOS code for an invalid
  // handle comes back.
  EXPECT_EQ(DosHandleIdentity(handle, open), 6);

  EXPECT_EQ(DosFileIdentity("MAIL\\NONE.DAT", entry, target), 2);
  EXPECT_EQ(DosFileIdentity("NODIR\\NONE.DAT", entry, target), 3);
  FileIdentity program;
  EXPECT_TRUE(ProgramFileIdentity(program));
}

}  // namespace
}  // namespace platform
