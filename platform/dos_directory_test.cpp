#include "platform/dos_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/fault_file_system.h"
#include "platform/test_support.h"

namespace platform {
namespace {

// Passes everything to POSIX but fails every unlinkat as a read-only disk would.
class NoUnlinks final : public PassThroughFileSystem {
 public:
  int UnlinkAt(int, const std::string&, const std::string&) override {
    errno = EROFS;
    return -1;
  }
};

class DosDirectoryTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* f : {"mail/e-mail.msg", "mail/ABC", "mail/Abc", "mail/x.txt", "mail/Y.TXT",
                          "mail/sub/z.txt", "other/x.txt"}) {
      MakeFile(f, f);
    }
    ASSERT_EQ(dir.Open("MAIL\\"), 0);
  }
  void TearDown() override {
    SetFileSystem(nullptr);
    TempDirTest::TearDown();
  }
  // The entry's own name, or the error code.
  std::string Found(const std::string& name) {
    DosEntry e;
    const uint16_t status = dir.Find(name, e);
    EXPECT_EQ(e.exists, status == 0) << name;
    return status == 0 ? e.name : "error " + std::to_string(status);
  }
  FileIdentity IdentityOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat((dir_ / path).c_str(), &st), 0) << path;
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }

  DosDirectory dir;
};

TEST_F(DosDirectoryTest, NamesResolveWithoutRegardToCase) {
  struct Case {
    const char* name;
    const char* found;
  } const cases[] = {
      {"x.txt", "x.txt"},            // exact
      {"X.TXT", "x.txt"},            // another case
      {"y.txt", "Y.TXT"},            //
      {"E-MAIL.MSG", "e-mail.msg"},  //
      {"Abc", "Abc"},                // the exact name wins over the others
      {"abc", "ABC"},                // of several matches, the first by its bytes
      {"SUB", "sub"},                // a directory is found (and never deleted)
      {"nofile.txt", "error 2"},     //
      {"sub\\z.txt", "error 2"},     // one component only
      {"sub/z.txt", "error 2"},      //
      {"..", "error 2"},             //
      {".", "error 2"},              //
      {"", "error 2"},               //
  };
  for (const Case& c : cases) EXPECT_EQ(Found(c.name), c.found) << c.name;

  // The directory's own name in every form names the same place.
  for (const std::string& form :
       std::vector<std::string>{"mail", "MAIL\\", "Mail/", "C:MAIL", DosName("mail") + "\\"}) {
    DosDirectory other;
    ASSERT_EQ(other.Open(form), 0) << form;
    DosEntry e;
    ASSERT_EQ(other.Find("X.TXT", e), 0) << form;
    EXPECT_EQ(e.entry, IdentityOf("mail/x.txt")) << form;
  }
  DosDirectory current;
  ASSERT_EQ(current.Open(""), 0);
  EXPECT_EQ(current.HostPath(), dir_.string());
  DosDirectory missing;
  EXPECT_EQ(missing.Open("NODIR\\"), 3);
  EXPECT_EQ(missing.Open("mail\\x.txt"), 3);
  EXPECT_FALSE(missing.IsOpen());
}

// The listing is read once; what it names is believed only after a look at
// the exact name, so that a change by another program since the listing is
// seen as it is now.
TEST_F(DosDirectoryTest, AChangeAfterTheListingIsSeenAsItIsNow) {
  MakeFile("mail/LIST.TXT");
  MakeFile("mail/list.txt");
  ASSERT_EQ(Found("ABC.TXT"), "error 2");  // a miss: the directory is listed
  // The first match of the listing removed since by another program: the
  // next one still there stands in for it, and only it.
  std::filesystem::remove(dir_ / "mail/LIST.TXT");
  EXPECT_EQ(Found("List.txt"), "list.txt");
  std::filesystem::remove(dir_ / "mail/list.txt");
  EXPECT_EQ(Found("List.txt"), "error 2");
  // Removed since: gone, and no other entry stands in for it.
  std::filesystem::remove(dir_ / "mail/Y.TXT");
  EXPECT_EQ(Found("y.txt"), "error 2");
  // Made since under another case only: not found, so nothing is deleted.
  MakeFile("mail/NEW.TXT");
  EXPECT_EQ(Found("new.txt"), "error 2");
  EXPECT_EQ(Found("NEW.TXT"), "NEW.TXT");
  // Replaced by a link since: the entry and its target are the link's and
  // the file's it leads to, not the identity of the file listed.
  std::filesystem::remove(dir_ / "mail/e-mail.msg");
  std::filesystem::create_symlink("../other/x.txt", dir_ / "mail/e-mail.msg");
  DosEntry e;
  ASSERT_EQ(dir.Find("E-MAIL.MSG", e), 0);
  EXPECT_TRUE(S_ISLNK(e.st.st_mode));
  EXPECT_EQ(e.entry, IdentityOf("mail/e-mail.msg"));
  EXPECT_EQ(e.target, IdentityOf("other/x.txt"));
  // Deleting it removes the link, never what it leads to.
  EXPECT_EQ(dir.Delete(e), 0);
  EXPECT_FALSE(Exists("mail/e-mail.msg"));
  EXPECT_TRUE(Exists("other/x.txt"));
  EXPECT_EQ(Found("e-mail.msg"), "error 2");
  // Of two entries of one folded name, deleting the winner leaves the other.
  ASSERT_EQ(dir.Find("abc", e), 0);
  EXPECT_EQ(dir.Delete(e), 0);
  EXPECT_EQ(Found("abc"), "Abc");
}

// Every refusal leaves the file where it is.
TEST_F(DosDirectoryTest, WhatIsNotDeleted) {
  DosEntry sub, file, gone;
  ASSERT_EQ(dir.Find("SUB", sub), 0);
  EXPECT_EQ(DosDirectory::DeleteAnswer(sub), 5);
  EXPECT_EQ(dir.Delete(sub), 5);
  EXPECT_TRUE(Exists("mail/sub/z.txt"));

  ASSERT_EQ(chmod((dir_ / "mail/x.txt").c_str(), 0444), 0);
  ASSERT_EQ(dir.Find("X.TXT", file), 0);
  EXPECT_EQ(DosDirectory::DeleteAnswer(file), 5);  // read-only, also for root
  EXPECT_EQ(dir.Delete(file), 5);
  EXPECT_TRUE(Exists("mail/x.txt"));
  ASSERT_EQ(chmod((dir_ / "mail/x.txt").c_str(), 0644), 0);

  // An entry found and then removed by another program: nothing else goes.
  ASSERT_EQ(dir.Find("y.txt", gone), 0);
  std::filesystem::remove(dir_ / "mail/Y.TXT");
  EXPECT_EQ(dir.Delete(gone), 2);
  EXPECT_EQ(dir.Delete(DosEntry{}), 2);

  // The file system in use does the unlinkat, so a test can fail it.
  NoUnlinks readOnly;
  SetFileSystem(&readOnly);
  ASSERT_EQ(dir.Find("X.TXT", file), 0);
  EXPECT_EQ(dir.Delete(file), 5);
  EXPECT_TRUE(Exists("mail/x.txt"));
  SetFileSystem(nullptr);
  EXPECT_EQ(dir.Delete(file), 0);
  EXPECT_FALSE(Exists("mail/x.txt"));
}

// A delete by the directory's handle is a name change the crash mode sees:
// until the directory is synced, a power cut may bring the name back.
TEST_F(DosDirectoryTest, TheCrashModeSeesADeleteByHandle) {
  FaultFileSystem faults;
  faults.TraceCrashes();
  SetFileSystem(&faults);
  DosEntry e;
  ASSERT_EQ(dir.Find("x.txt", e), 0);
  ASSERT_EQ(dir.Delete(e), 0);
  ASSERT_EQ(faults.SyncDirectory(dir.HostPath()), 0);
  CrashTrace& trace = *faults.Trace();
  ASSERT_EQ(trace.Points(), 2u);
  ASSERT_TRUE(trace.Write(1, 0));
  EXPECT_EQ(Contents("mail/x.txt"), "mail/x.txt");
  ASSERT_TRUE(trace.Write(2, 0));
  EXPECT_FALSE(Exists("mail/x.txt"));
}

}  // namespace
}  // namespace platform
