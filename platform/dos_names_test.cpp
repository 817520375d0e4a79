#include "platform/dos_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// A large directory is not read for a name of few letters: its spellings are
// asked for, and the answer is the one a listing read at the call would give,
// however recently the directory changed.
TEST_F(DosNamesTest, ALargeDirectoryAnswersForItselfAsItIsNow) {
  // Enough entries that asking for the 16 spellings of a four-letter name
  // costs less than reading them, on any file system's directory size.
  for (int i = 0; i < 400; ++i) MakeFile("big/F" + std::to_string(i) + ".ZIP");
  struct Case {
    const char* make;    // made before the look-up ("" nothing)
    const char* remove;  // removed before it
    const char* name;
    NameUse use;
    const char* expected;
  } const cases[] = {
      {"big/ab.cd", "", "big\\AB.CD", NameUse::kExisting, "big/ab.cd"},
      // Of several matches the first by its bytes: capitals before small letters.
      {"big/aB.Cd", "", "big\\ab.cd", NameUse::kExisting, "big/ab.cd"},  // the exact one
      {"", "", "big\\AB.CD", NameUse::kExisting, "big/aB.Cd"},
      {"big/Ab.cd", "", "big\\AB.CD", NameUse::kExisting, "big/Ab.cd"},
      // The winner removed by another program: the next one stands in.
      {"", "big/Ab.cd", "big\\AB.CD", NameUse::kExisting, "big/aB.Cd"},
      {"", "big/aB.Cd", "big\\AB.CD", NameUse::kExisting, "big/ab.cd"},
      {"", "big/ab.cd", "big\\AB.CD", NameUse::kExisting, "error 2"},
      // A name to make is the entry of another case made a moment before, so
      // that a new file never stands beside one DOS takes for the same.
      {"", "", "big\\E-MAIL.JNL", NameUse::kCreate, "big/E-MAIL.JNL"},
      {"big/e-mail.Jnl", "", "big\\E-MAIL.JNL", NameUse::kCreate, "big/e-mail.Jnl"},
      // Only a..z fold; a digit, a mark and a byte above 127 stay as they are.
      {"big/x1-\xe9.q", "", "big\\X1-\xe9.Q", NameUse::kExisting, "big/x1-\xe9.q"},
      {"", "", "big\\X1-\xc9.Q", NameUse::kExisting, "error 2"},
      {"", "", "big\\f7.zip", NameUse::kExisting, "big/F7.ZIP"},
  };
  for (const Case& c : cases) {
    if (*c.make != '\0') MakeFile(c.make);
    if (*c.remove != '\0') std::filesystem::remove(dir_ / c.remove);
    EXPECT_EQ(Resolve(c.name, c.use), c.expected) << c.name;
  }
}

// A listing is trusted again only when the directory's time shows every change
// since it was read: a change within the same step of the clock as the one
// before it leaves the time as it was, so a listing read in that step is
// read again.
TEST_F(DosNamesTest, AChangeInTheStepOfTheReadingIsNotMissed) {
  // The directory's time ahead of the clock: every change seems made in the
  // step of the reading.
  const std::string mail = (dir_ / "Mail").string();
  const timespec ahead[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 60, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, mail.c_str(), ahead, 0), 0);
  EXPECT_EQ(Resolve("mail\\late-arrival.txt", NameUse::kExisting), "error 2");  // read
  MakeFile("Mail/LATE-ARRIVAL.TXT");
  ASSERT_EQ(utimensat(AT_FDCWD, mail.c_str(), ahead, 0), 0);  // the time as it was
  EXPECT_EQ(Resolve("mail\\late-arrival.txt", NameUse::kExisting), "Mail/LATE-ARRIVAL.TXT");
  // The same for the listing handed to a directory's own look-ups.
  MakeFile("Mail/SECOND-ARRIVAL.TXT");
  ASSERT_EQ(utimensat(AT_FDCWD, mail.c_str(), ahead, 0), 0);
  const int fd = open(mail.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto listing = DirectoryListing(mail, fd);
  close(fd);
  EXPECT_TRUE(std::find(listing->begin(), listing->end(),
                        std::make_pair(std::string("SECOND-ARRIVAL.TXT"),
                                       std::string("SECOND-ARRIVAL.TXT"))) != listing->end());
}

// The listing the name look-ups read is handed to a directory's own look-ups
// only while it describes that very directory, unchanged.
TEST_F(DosNamesTest, AListingIsHandedOnOnlyForTheSameUnchangedDirectory) {
  const std::string mail = (dir_ / "Mail").string();
  const timespec past[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 60, 0}};
  auto listed = [&](const std::string& name) {
    const int fd = open(mail.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const auto listing = DirectoryListing(mail, fd);
    close(fd);
    for (const auto& [folded, own] : *listing) {
      if (own == name) return true;
    }
    return false;
  };
  ASSERT_EQ(utimensat(AT_FDCWD, mail.c_str(), past, 0), 0);
  EXPECT_EQ(Resolve("mail\\first-arrival.txt", NameUse::kExisting), "error 2");  // read
  EXPECT_TRUE(listed("E-MAIL.DAT"));
  // Changed since: its time shows it.
  MakeFile("Mail/FIRST-ARRIVAL.TXT");
  EXPECT_TRUE(listed("FIRST-ARRIVAL.TXT"));
  // Another directory put at the same path with the same time.
  ASSERT_EQ(utimensat(AT_FDCWD, mail.c_str(), past, 0), 0);
  EXPECT_EQ(Resolve("mail\\second-arrival.txt", NameUse::kExisting), "error 2");  // read
  std::filesystem::rename(dir_ / "Mail", dir_ / "Old");
  MakeFile("Mail/OTHER.TXT");
  ASSERT_EQ(utimensat(AT_FDCWD, mail.c_str(), past, 0), 0);
  EXPECT_TRUE(listed("OTHER.TXT"));
  EXPECT_FALSE(listed("E-MAIL.DAT"));
}

}  // namespace
}  // namespace platform
