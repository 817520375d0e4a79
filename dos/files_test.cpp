/*
 * Checks deleting, path splitting, current-directory lookup and truncation against real files. The
 * services are given DOS names, while std::filesystem looks at the same files through dir_, so a
 * result is confirmed from outside the code under test. The one case that ends the program runs as
 * a death test, in a child process.
 */
#include "dos/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dos/dos_test_support.h"
#include "dos/file_handles.h"

namespace {

namespace fs = std::filesystem;

using FilesTest = DosDirTest;

TEST_F(FilesTest, DeleteFileResults) {
  MakeFile("KEEP.TXT", "x");
  MakeFile("GONE.TXT", "x");
  MakeFile("LOCKED.TXT", "x");
  fs::permissions(dir_ / "LOCKED.TXT", fs::perms::owner_read | fs::perms::group_read);
  struct Case {
    std::string name;
    uint16_t status;
    bool exists_after;  // of the host file named by name, when it names one
  } cases[] = {
      {"GONE.TXT", 0, false},
      {"MISSING.TXT", 2, false},
      {"NODIR\\X.TXT", 3, false},
      {"LOCKED.TXT", 5, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeleteFile(c.name), c.status) << c.name;
    EXPECT_EQ(fs::exists(dir_ / c.name), c.exists_after) << c.name;
  }
  EXPECT_TRUE(fs::exists(dir_ / "KEEP.TXT"));
}

TEST_F(FilesTest, DeleteFileByDirectoryAndDrive) {
  MakeFile("MAIL/ATT1.DOC", "x");
  MakeFile("MAIL/ATT2.DOC", "x");
  EXPECT_EQ(DeleteFile(DosName("MAIL/ATT1.DOC")), 0);
  EXPECT_EQ(DeleteFile("MAIL/ATT2.DOC"), 0);
  EXPECT_FALSE(fs::exists(dir_ / "MAIL/ATT1.DOC"));
  EXPECT_FALSE(fs::exists(dir_ / "MAIL/ATT2.DOC"));
}

// A name that does not fit the 80-character area is refused whole: cut to 79
// characters it would name another file, which must survive.
TEST_F(FilesTest, DeleteFileRefusesNameThatDoesNotFit) {
  // With its NUL, a name of 79 characters fills the area exactly; one more character makes the
  // shortest name that is refused.
  std::string fits(79, 'A');
  std::string too_long = fits + "B";
  MakeFile(fits, "x");
  MakeFile(too_long, "x");
  EXPECT_EQ(DeleteFile(too_long), 3);
  char unterminated[80];  // fills its array: 80 characters, no NUL
  too_long.copy(unterminated, 80);
  EXPECT_EQ(DeleteFile(unterminated), 3);
  EXPECT_TRUE(fs::exists(dir_ / fits));
  EXPECT_TRUE(fs::exists(dir_ / too_long));
  EXPECT_EQ(DeleteFile(fits), 0);
  EXPECT_FALSE(fs::exists(dir_ / fits));
}

TEST_F(FilesTest, SplitPathTable) {
  const std::string here = DosCurrentDir() + "\\";
  struct Case {
    std::string path, dir, file;
    char drive;
  } cases[] = {
      {"C:\\MAIL\\E-MAIL.MSG", "\\MAIL\\", "E-MAIL.MSG", 'C'},
      {"E-MAIL.MSG", here, "E-MAIL.MSG", 'C'},
      {"C:\\MAIL\\*.MSG", "\\MAIL\\", "", 'C'},
      {"C:\\MAIL\\E-MAIL.M?G", "\\MAIL\\", "", 'C'},
      {"*.*", here, "", 'C'},
      {"Z:\\X", "\\", "X", 'C'},
      {"C:/MAIL/SUB/X.MSG", "/MAIL/SUB/", "X.MSG", 'C'},
      {"C:\\MAIL/SUB\\X", "\\MAIL/SUB\\", "X", 'C'},
      {"..\\DATA\\X.DAT", "..\\DATA\\", "X.DAT", 'C'},
      {"C:\\MAIL\\", "\\MAIL\\", "", 'C'},
      {"C:", here, "", 'C'},
      {"", here, "", 'C'},
      {"D:\\X", "\\", "X", 'D'},  // the drive is taken as written
      // No letter before the ":": no drive named, the ":" dropped.
      {":\\X", "\\", "X", 'C'},
      {":X", here, "X", 'C'},
  };
  for (const Case& c : cases) {
    char drive = '?';
    // Both texts start filled, so a path such as C: also shows that old contents are cleared when
    // no file name is found.
    char dir[81] = "garbage";
    char file[81] = "garbage";
    SplitPath(c.path, drive, dir, file);
    EXPECT_EQ(drive, c.drive) << c.path;
    EXPECT_STREQ(dir, c.dir.c_str()) << c.path;
    EXPECT_STREQ(file, c.file.c_str()) << c.path;
  }
}

// At the root CurrentDir gives just \, which already ends in a separator, so nothing is appended.
TEST_F(FilesTest, SplitPathAtRootAddsNoSecondBackslash) {
  fs::current_path("/");
  char drive = 0;
  char dir[81];
  char file[81];
  SplitPath("X.DAT", drive, dir, file);
  EXPECT_STREQ(dir, "\\");
  EXPECT_STREQ(file, "X.DAT");
}

TEST_F(FilesTest, SplitPathCutsAtCapacities) {
  char drive = 0;
  char dir[6];
  char file[4];
  SplitPath("C:\\MAIL\\SUB\\LONGNAME.MSG", drive, dir, file);
  EXPECT_EQ(std::string(dir, 6), "\\MAIL\\");
  EXPECT_EQ(std::string(file, 4), "LONG");
}

// Without a directory in the path, the drive's current directory is needed;
// when DOS cannot give it the program ends at once, silently.
TEST_F(FilesTest, SplitPathHaltsWhenDriveHasNoCurrentDir) {
  // D: without a directory forces the CurrentDir lookup, which D:\X in the table never needs; ^$
  // requires standard error to stay empty.
  EXPECT_EXIT(
      {
        char drive = 0;
        char dir[81];
        char file[81];
        SplitPath("D:X.DAT", drive, dir, file);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(FilesTest, CurrentDriveAndDir) {
  EXPECT_EQ(CurrentDrive(), 'C');
  struct Case {
    char drive;
    uint16_t status;
  } cases[] = {{'C', 0}, {'c', 0}, {'Z', 0}, {'D', 15}};
  // c is folded to C before the drive number is worked out, Z asks for number 0, the current
  // drive, and D asks for number 4, refused with 15.
  for (const Case& c : cases) {
    char dir[81] = "xy";
    EXPECT_EQ(CurrentDir(c.drive, dir), c.status) << c.drive;
    if (c.status == 0) {
      EXPECT_EQ(dir, DosCurrentDir()) << c.drive;
    } else {
      EXPECT_EQ(dir[0], '\\') << c.drive;  // whatever the outcome
    }
  }
}

TEST_F(FilesTest, CurrentDirCutsAtCapacity) {
  char dir[4];
  EXPECT_EQ(CurrentDir('C', dir), 0);
  EXPECT_EQ(std::string(dir, 4), DosCurrentDir().substr(0, 4));
  char one[1];
  EXPECT_EQ(CurrentDir('C', one), 0);
  EXPECT_EQ(one[0], '\\');
}

TEST_F(FilesTest, TruncateAtPositionCutsTheFileAndKeepsItOpen) {
  MakeFile("DATA.BIN", "0123456789");
  uint16_t handle = Open("DATA.BIN");
  SeekFile(handle, 0, 4);
  TruncateAtPosition(handle);
  EXPECT_EQ(fs::file_size(dir_ / "DATA.BIN"), 4u);
  // The zero-byte write leaves the position at 4, so ab lands right behind the kept 0123 and the
  // file grows to six bytes.
  EXPECT_EQ(FilePosition(handle), 4);
  EXPECT_EQ(WriteBytes(handle, "ab", 2), 0);
  EXPECT_EQ(CloseFile(handle), 0);
  EXPECT_EQ(Contents("DATA.BIN"), "0123ab");
}

TEST_F(FilesTest, TruncateAtPositionZeroEmptiesTheFile) {
  MakeFile("DATA.BIN", "0123456789");
  uint16_t handle = Open("DATA.BIN");
  // No seek comes first, so the cut falls at position 0 and all ten bytes go.
  TruncateAtPosition(handle);
  EXPECT_EQ(FileSize(handle), 0);
  EXPECT_EQ(CloseFile(handle), 0);
  EXPECT_EQ(fs::file_size(dir_ / "DATA.BIN"), 0u);
}

}  // namespace
