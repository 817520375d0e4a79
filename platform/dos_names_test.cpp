#include "platform/dos_names.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "platform/dos_files.h"
#include "platform/test_support.h"

namespace platform {
namespace {

class DosNamesTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    MakeFile("Mail/E-MAIL.DAT", "db");
    MakeFile("Mail/sub/x.txt");
    MakeFile("plain");
    MakeFile("both/ABC");
    MakeFile("both/Abc");
    MakeFile("both/e.dat");
    MakeFile("both/E.DAT");
  }

  // The host path relative to the test directory, or the error code.
  std::string Resolve(const std::string& name, NameUse use) {
    std::string host;
    uint16_t status = ResolveDosName(name, use, host);
    if (status != 0) return "error " + std::to_string(status);
    std::string base = dir_.string() + "/";
    if (host.compare(0, base.size(), base) == 0) return host.substr(base.size());
    return host;
  }
};

TEST_F(DosNamesTest, ResolvesAsDosDoes) {
  struct Case {
    const char* name;
    NameUse use;
    const char* expected;
  };
  const NameUse kE = NameUse::kExisting, kC = NameUse::kCreate;
  const Case cases[] = {
      {"Mail\\E-MAIL.DAT", kE, "Mail/E-MAIL.DAT"},    // exact
      {"mail\\e-mail.dat", kE, "Mail/E-MAIL.DAT"},    // each component without case
      {"MAIL/Sub/X.TXT", kE, "Mail/sub/x.txt"},       // forward slashes too
      {"Mail\\\\E-mail.dat", kE, "Mail/E-MAIL.DAT"},  // a doubled separator
      {".\\Mail\\sub\\..\\E-MAIL.DAT", kE, "Mail/E-MAIL.DAT"},
      {"both\\Abc", kE, "both/Abc"},  // the exact name before any other
      {"both\\abc", kE, "both/ABC"},  // of several matches, the first by bytes
      {"both\\e.dat", kE, "both/e.dat"},
      {"both\\E.Dat", kE, "both/E.DAT"},
      {"c:Mail\\E-MAIL.DAT", kE, "Mail/E-MAIL.DAT"},  // C: without a root: current dir
      {"Mail\\nofile", kE, "error 2"},
      {"Mail\\NewFile", kC, "Mail/NewFile"},  // a new name keeps its case
      {"MAIL\\e-mail.dat", kC, "Mail/E-MAIL.DAT"},
      {"nodir\\x", kE, "error 3"},
      {"nodir\\x", kC, "error 3"},
      {"plain\\x", kE, "error 3"},  // a file is no directory
      {"Mail\\", kE, "error 2"},
      {"", kE, "error 2"},
      {"C:", kE, "error 2"},
      {"D:plain", kE, "error 15"},
      {"a:\\x", kC, "error 15"},
      {"z:\\", kE, "error 15"},
      {"C:\\", kE, "error 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Resolve(c.name, c.use), c.expected) << c.name;
  }
}

TEST_F(DosNamesTest, AbsoluteNamesAndTheRoot) {
  EXPECT_EQ(Resolve(DosName("MAIL\\e-mail.DAT"), NameUse::kExisting), "Mail/E-MAIL.DAT");
  // Lower-case drive and slashes; ".." above the root stays at the root.
  std::string upper = DosName();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Resolve("c:\\..\\..\\" + upper.substr(3) + "\\PLAIN", NameUse::kExisting), "plain");
  EXPECT_EQ(Resolve("\\", NameUse::kExisting), "error 2");
  std::string root;
  EXPECT_EQ(ResolveDosName("C:\\..", NameUse::kExisting, root), 0);
  EXPECT_EQ(root, "/");
}

TEST_F(DosNamesTest, CurrentDirectoryInDosForm) {
  std::filesystem::current_path(dir_ / "Mail" / "sub");
  std::string expected = DosName("Mail/sub").substr(3);  // without "C:\"
  EXPECT_EQ(CurrentDosDirectory(), expected);
  char area[kCurrentDirectoryArea];
  struct Case {
    uint8_t drive;
    uint16_t status;
  };
  for (Case c : {Case{0, 0}, Case{3, 0}, Case{1, 15}, Case{2, 15}, Case{4, 15}}) {
    EXPECT_EQ(DosCurrentDirectory(c.drive, area), c.status) << int(c.drive);
    if (c.status == 0) {
      EXPECT_EQ(std::string(area), expected);
    }
  }
  EXPECT_EQ(DosCurrentDrive(), 2);
  std::filesystem::current_path("/");
  EXPECT_EQ(CurrentDosDirectory(), "");
  ASSERT_EQ(DosCurrentDirectory(0, area), 0);
  EXPECT_EQ(std::string(area), "");
}

TEST_F(DosNamesTest, DirectoryTooLongOrGoneIsRefused) {
  char area[kCurrentDirectoryArea];
  std::filesystem::path deep = dir_ / std::string(70, 'd');
  std::filesystem::create_directories(deep);
  std::filesystem::current_path(deep);
  EXPECT_EQ(DosCurrentDirectory(0, area), 3);  // never cut to 63 characters

  std::filesystem::path gone = dir_ / "gone";
  std::filesystem::create_directories(gone);
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  EXPECT_EQ(DosCurrentDirectory(0, area), 3);
  std::string host;
  EXPECT_EQ(ResolveDosName("x", NameUse::kCreate, host), 3);
}

// The names of a directory are read once for case-insensitive matches and again
// when it changes; the program's own deletions keep the table current.
TEST_F(DosNamesTest, DirectoryChangesReachTheNameTable) {
  EXPECT_EQ(Resolve("mail\\e-mail.dat", NameUse::kExisting), "Mail/E-MAIL.DAT");
  EXPECT_EQ(Resolve("mail\\late.txt", NameUse::kExisting), "error 2");
  // Another program adds a file; the directory's time shows the change.
  MakeFile("Mail/LATE.TXT");
  timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 5, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "Mail").c_str(), later, 0), 0);
  EXPECT_EQ(Resolve("mail\\late.txt", NameUse::kExisting), "Mail/LATE.TXT");
  // The program deletes it itself: gone at once, the rest still found.
  EXPECT_EQ(DosDelete("mail\\late.txt"), 0);
  EXPECT_EQ(Resolve("mail\\late.txt", NameUse::kExisting), "error 2");
  EXPECT_EQ(Resolve("mail\\e-mail.dat", NameUse::kExisting), "Mail/E-MAIL.DAT");
  // Of two entries with one folded name, deleting the winner leaves the other.
  EXPECT_EQ(Resolve("both\\abc", NameUse::kExisting), "both/ABC");
  EXPECT_EQ(DosDelete("both\\ABC"), 0);
  EXPECT_EQ(Resolve("both\\abc", NameUse::kExisting), "both/Abc");
}

}  // namespace
}  // namespace platform
