#include "dos/file_handles.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "dos/dos_test_support.h"
#include "dos/name_area.h"
#include "errors/file_status.h"
#include "errors/report_capture.h"
#include "platform/dos_files.h"
#include "platform/dos_process.h"
#include "platform/fault_file_system.h"
#include "platform/share_locks.h"
#include "text/text_streams.h"

namespace {

namespace fs = std::filesystem;

using FileHandlesTest = DosDirTest;

// A handle number that no open file has.
constexpr uint16_t kClosedHandle = 999;

std::string Read(uint16_t handle, uint16_t count, uint16_t& status) {
  std::string data(count, '\0');
  status = ReadBytes(handle, data.data(), count);
  return data;
}

TEST_F(FileHandlesTest, OpenFileResults) {
  MakeFile("E-MAIL.MSG", "x");
  uint16_t handle = 77;
  EXPECT_EQ(OpenFile(handle, "MISSING.MSG"), 2);
  EXPECT_EQ(handle, 0);
  EXPECT_EQ(OpenFile(handle, "NODIR\\E-MAIL.MSG"), 3);
  EXPECT_EQ(OpenFile(handle, "e-mail.msg"), 0);  // names match without regard to case
  EXPECT_NE(handle, 0);
  EXPECT_EQ(WriteBytes(handle, "y", 1), 0);  // OpenMode 2: read and write
  EXPECT_EQ(CloseFile(handle), 0);
  EXPECT_EQ(Contents("E-MAIL.MSG"), "y");
  EXPECT_EQ(CloseFile(handle), 6);
}

// Cut to fit the 80-character area, the name would open the 79-character one.
TEST_F(FileHandlesTest, OpenFileRefusesNameThatDoesNotFit) {
  std::string fits(79, 'N');
  MakeFile(fits, "x");
  uint16_t handle = 77;
  EXPECT_EQ(OpenFile(handle, fits + "X"), 3);
  EXPECT_EQ(handle, 0);
  EXPECT_EQ(OpenFile(handle, fits), 0);
  CloseFile(handle);
}

TEST_F(FileHandlesTest, ReadBytesStatuses) {
  MakeFile("DATA.BIN", std::string(60, 'a') + std::string(40, 'b'));
  struct Case {
    int32_t position;
    uint16_t count;
    uint16_t status;
    std::string delivered;
  } cases[] = {
      {0, 10, 0, std::string(10, 'a')},
      {60, 100, 20, std::string(40, 'b')},
      {99, 2, 20, "b"},
      {100, 1, 19, ""},
      {100, 0, 0, ""},
      {5, 0, 0, ""},
  };
  uint16_t handle = Open("DATA.BIN");
  for (const Case& c : cases) {
    SeekFile(handle, 0, c.position);
    uint16_t status = 0;
    std::string data = Read(handle, c.count, status);
    EXPECT_EQ(status, c.status) << c.position << "+" << c.count;
    EXPECT_EQ(data.substr(0, c.delivered.size()), c.delivered) << c.position;
    EXPECT_EQ(FilePosition(handle), c.position + static_cast<int32_t>(c.delivered.size()));
  }
  SeekFile(handle, 2, 0);
  uint16_t status = 0;
  for (int i = 0; i < 2; ++i) {
    Read(handle, 1, status);
    EXPECT_EQ(status, 19);  // and again at the end
  }
  CloseFile(handle);
  Read(kClosedHandle, 1, status);
  EXPECT_EQ(status, 6);
}

TEST_F(FileHandlesTest, SeekFileModes) {
  MakeFile("DATA.BIN", "0123456789");
  struct Case {
    uint16_t mode;
    int32_t from, offset, position;
  } cases[] = {
      {0, 7, 3, 3},  {1, 7, -2, 5},  {1, 2, 3, 5},  {2, 0, -4, 6},
      {2, 3, 0, 10}, {0, 0, 15, 15}, {2, 0, 5, 15},
  };
  uint16_t handle = Open("DATA.BIN");
  ScopedReportCapture capture;
  for (const Case& c : cases) {
    SeekFile(handle, 0, c.from);
    SeekFile(handle, c.mode, c.offset);
    EXPECT_EQ(FilePosition(handle), c.position) << c.mode << " " << c.offset;
  }
  SeekFile(handle, 2, -4);
  uint16_t status = 0;
  EXPECT_EQ(Read(handle, 4, status), "6789");
  EXPECT_TRUE(capture.messages().empty());
  CloseFile(handle);
}

TEST_F(FileHandlesTest, FileSizeKeepsThePosition) {
  MakeFile("EMPTY.BIN");
  MakeFile("DATA.BIN", "0123456789");
  uint16_t empty = Open("EMPTY.BIN");
  EXPECT_EQ(FileSize(empty), 0);
  EXPECT_EQ(FilePosition(empty), 0);
  uint16_t data = Open("DATA.BIN");
  SeekFile(data, 0, 3);
  EXPECT_EQ(FileSize(data), 10);
  EXPECT_EQ(FilePosition(data), 3);
  uint16_t status = 0;
  EXPECT_EQ(Read(data, 2, status), "34");
  CloseFile(empty);
  CloseFile(data);
}

// A failed DOS seek is reported once and the operation goes on; the position
// and size then come back as -1, which no file has.
TEST_F(FileHandlesTest, SeekFailuresAreReportedOnce) {
  struct Case {
    const char* what;
    void (*call)();
  } cases[] = {
      {"SeekFile 0", [] { SeekFile(kClosedHandle, 0, 5); }},
      {"SeekFile 2", [] { SeekFile(kClosedHandle, 2, -4); }},
      {"FilePosition", [] { EXPECT_EQ(FilePosition(kClosedHandle), -1); }},
      {"FileSize", [] { EXPECT_EQ(FileSize(kClosedHandle), -1); }},
  };
  for (const Case& c : cases) {
    ScopedReportCapture capture;
    c.call();
    ASSERT_EQ(capture.messages().size(), 1u) << c.what;
    EXPECT_EQ(capture.messages()[0], "Invalid handle") << c.what;
  }
}

// A seek empties the text reader's read-ahead block, and a close drops it, so
// the next line comes from the new position or the new file.
TEST_F(FileHandlesTest, SeekAndCloseResetTheTextReader) {
  MakeFile("ONE.TXT", "abc\r\ndef\r\n");
  MakeFile("TWO.TXT", "xyz\r\n");
  uint16_t handle = Open("ONE.TXT");
  char line[16];
  ReadStr(handle, line);
  EXPECT_STREQ(line, "abc");
  SeekFile(handle, 0, 0);
  ReadStr(handle, line);
  EXPECT_STREQ(line, "abc");
  SeekFile(handle, 2, -5);
  ReadStr(handle, line);
  EXPECT_STREQ(line, "def");
  SeekFile(handle, 0, 0);
  ReadStr(handle, line);
  EXPECT_EQ(CloseFile(handle), 0);
  uint16_t second = Open("TWO.TXT");
  ASSERT_EQ(second, handle);  // DOS hands out the lowest free handle again
  ReadStr(second, line);
  EXPECT_STREQ(line, "xyz");
  CloseFile(second);
}

TEST_F(FileHandlesTest, DuplicateSharesThePosition) {
  MakeFile("DATA.BIN", "0123456789");
  uint16_t handle = Open("DATA.BIN");
  uint16_t duplicate = 0;
  ASSERT_EQ(DuplicateHandle(handle, duplicate), 0);
  EXPECT_NE(duplicate, handle);
  SeekFile(duplicate, 0, 6);
  EXPECT_EQ(FilePosition(handle), 6);
  EXPECT_EQ(CloseFile(duplicate), 0);
  EXPECT_EQ(DuplicateHandle(kClosedHandle, duplicate), 6);
  CloseFile(handle);
}

TEST_F(FileHandlesTest, CommitFileKeepsTheHandleOpen) {
  MakeFile("DATA.BIN");
  uint16_t handle = Open("DATA.BIN");
  ScopedReportCapture capture;
  EXPECT_EQ(WriteBytes(handle, "abc", 3), 0);
  CommitFile(handle);
  EXPECT_EQ(Contents("DATA.BIN"), "abc");
  EXPECT_EQ(WriteBytes(handle, "de", 2), 0);
  EXPECT_EQ(CloseFile(handle), 0);
  EXPECT_EQ(Contents("DATA.BIN"), "abcde");
  CommitFile(kClosedHandle);  // the duplication fails: nothing happens
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(FileHandlesTest, WriteBytesToAClosedHandle) {
  ScopedReportCapture capture;
  EXPECT_EQ(WriteBytes(kClosedHandle, "abc", 3), 6);
  EXPECT_TRUE(capture.messages().empty());  // the caller reports
}

TEST_F(FileHandlesTest, StripDirectoryTable) {
  struct Case {
    const char* name;
    const char* bare;
  } cases[] = {
      {"C:\\MAIL\\E-MAIL.MSG", "E-MAIL.MSG"},
      {"C:E-MAIL.MSG", "E-MAIL.MSG"},
      {"..\\A\\B.DAT", "B.DAT"},
      {"C:/MAIL/SUB/X", "X"},
      {"\\MAIL/SUB\\X", "X"},
      {"X", "X"},
      {"C:\\MAIL\\", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    char name[81];
    std::strcpy(name, c.name);
    StripDirectory(name);
    EXPECT_STREQ(name, c.bare) << c.name;
  }
}

// Sets an environment variable for one test and rebuilds the environment
// block, as DOS would hand it to a program started now.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
    platform::RefreshEnvironment();
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
    platform::RefreshEnvironment();
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

constexpr char kSearchVar[] = "BOXSWEEPDOSTEST";

class FindAndOpenTest : public DosDirTest {
 protected:
  // FindAndOpen of name along value; returns the status, sets found to the
  // name it leaves and opened to the contents of the file it opened.
  uint16_t Find(const std::string& name, const char* value) {
    ScopedEnv env(kSearchVar, value);
    char buffer[81] = {};
    name.copy(buffer, 80);
    uint16_t handle = 0;
    uint16_t status = FindAndOpen(handle, buffer, kSearchVar);
    found = buffer;
    opened.clear();
    if (status == 0) {
      char data[64] = {};
      ReadBytes(handle, data, sizeof data - 1);
      opened = data;
      EXPECT_EQ(CloseFile(handle), 0);
    } else {
      EXPECT_EQ(handle, 0);
    }
    return status;
  }

  // The search variable's value as GetEnv delivers it: upper-cased.
  std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  std::string found, opened;
};

TEST_F(FindAndOpenTest, AsNamedFirst) {
  MakeFile("SUB/E-MAIL.MSG", "sub");
  MakeFile("E-MAIL.MSG", "here");
  EXPECT_EQ(Find("SUB\\E-MAIL.MSG", nullptr), 0);
  EXPECT_EQ(found, "SUB\\E-MAIL.MSG");
  EXPECT_EQ(opened, "sub");
}

// A store that another program holds is the store asked for: the search
// does not go on to a file of the same name elsewhere.
TEST_F(FindAndOpenTest, AFileHeldByAnotherOpenEndsTheSearch) {
  // Read at its first use, which is this test's in this binary: no waiting.
  ScopedEnv wait("BOXSWEEP_LOCK_WAIT", "0");
  MakeFile("E-MAIL.MSG", "here");
  MakeFile("TWO/E-MAIL.MSG", "two");
  uint16_t holder = 0;
  ASSERT_EQ(platform::DosOpen("E-MAIL.MSG", 2 | platform::kDenyAll, holder), 0);
  const uint8_t mode = OpenMode;
  OpenMode = 2 | platform::kDenyWrite;
  EXPECT_EQ(Find("E-MAIL.MSG", "TWO"), platform::kSharingViolation);
  EXPECT_EQ(opened, "");
  OpenMode = mode;
  EXPECT_EQ(Find("E-MAIL.MSG", "TWO"), 0) << "without a share mode nothing is held up";
  EXPECT_EQ(opened, "here");
  CloseFile(holder);
}

TEST_F(FindAndOpenTest, AlongTheSearchVariable) {
  MakeFile("ONE/OTHER.MSG", "one");
  MakeFile("TWO/E-MAIL.MSG", "two");
  MakeFile("THREE/E-MAIL.MSG", "three");
  const std::string one = DosName("ONE"), two = DosName("TWO"), three = DosName("THREE");
  struct Case {
    std::string name, value, found, opened;
  } cases[] = {
      // Blanks around entries, no trailing backslash, empty entries.
      {"E-MAIL.MSG", "  " + one + " ;;  " + two + "  ;" + three, Upper(two) + "\\E-MAIL.MSG",
       "two"},
      {"E-MAIL.MSG", one + "\\;" + three + "\\", Upper(three) + "\\E-MAIL.MSG", "three"},
      // A directory that does not hold the file does not stop the search.
      {"C:\\NOWHERE\\E-MAIL.MSG", three, Upper(three) + "\\E-MAIL.MSG", "three"},
      {"NOWHERE\\E-MAIL.MSG", three + ";" + two, Upper(three) + "\\E-MAIL.MSG", "three"},
      {"OTHER.MSG", two + ";" + one, Upper(one) + "\\OTHER.MSG", "one"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Find(c.name, c.value.c_str()), 0) << c.value;
    EXPECT_EQ(found, c.found) << c.value;
    EXPECT_EQ(opened, c.opened) << c.value;
  }
}

TEST_F(FindAndOpenTest, CurrentDirectoryBeforeTheSearchVariable) {
  MakeFile("E-MAIL.MSG", "here");
  MakeFile("TWO/E-MAIL.MSG", "two");
  EXPECT_EQ(Find("C:\\NOWHERE\\E-MAIL.MSG", DosName("TWO").c_str()), 0);
  EXPECT_EQ(found, "E-MAIL.MSG");
  EXPECT_EQ(opened, "here");
}

TEST_F(FindAndOpenTest, NotFound) {
  MakeFile("ONE/OTHER.MSG", "one");
  struct Case {
    const char* value;
    uint16_t status;
  } cases[] = {
      {";;", 2},
      {nullptr, 2},
      {"", 2},
      {"   ", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Find("C:\\NOWHERE\\E-MAIL.MSG", c.value), c.status) << (c.value ? c.value : "unset");
    EXPECT_EQ(found, "E-MAIL.MSG");
  }
  std::string missing_dir = DosName("NODIR") + ";" + DosName("ONE");
  EXPECT_EQ(Find("E-MAIL.MSG", missing_dir.c_str()), 2);
  missing_dir = DosName("ONE") + ";" + DosName("NODIR");
  EXPECT_EQ(Find("E-MAIL.MSG", missing_dir.c_str()), 3);  // the last attempt's status
}

// The message store is searched along "path". The host's PATH is in the
// environment as well; the search goes where the user's path points, also when
// that names its directories in DOS form with a drive.
TEST_F(FindAndOpenTest, AlongThePathTheUserSetBesideTheHostsPath) {
  MakeFile("MAIL/E-MAIL.MSG", "mail");
  MakeFile("HOST/E-MAIL.MSG", "host");
  const std::string mail = DosName("MAIL");
  const std::string host = (dir_ / "HOST").string();
  const std::string other = mail + ";" + DosName("HOST");
  const struct {
    std::string hostPath;
    const char* userPath;
    const char* opened;
  } cases[] = {
      {"/usr/bin:" + host, mail.c_str(), "mail"},
      {"/usr/bin:/bin", mail.c_str(), "mail"},
      {host + ":/usr/bin", other.c_str(), "mail"},
      {"/usr/bin:" + host, nullptr, "host"},  // nothing set: the host's own
  };
  for (const auto& c : cases) {
    ScopedEnv hostPath("PATH", c.hostPath.c_str());
    ScopedEnv userPath("path", c.userPath);
    char name[81] = "E-MAIL.MSG";
    uint16_t handle = 0;
    ASSERT_EQ(FindAndOpen(handle, name, "path"), 0) << c.hostPath;
    char data[16] = {};
    ReadBytes(handle, data, sizeof data - 1);
    EXPECT_STREQ(data, c.opened) << c.hostPath;
    EXPECT_EQ(CloseFile(handle), 0);
  }
}

// A candidate that does not fit the 80-character area, or the caller's name,
// is not tried at all: cut, it would open a different file.
TEST_F(FindAndOpenTest, CandidatesThatDoNotFitAreNotTried) {
  const std::string shortdir = DosName("S");
  // deep + "\" + name is exactly 80 characters; cut at 79 it would be "…\E-MAIL.MS".
  std::string deep = "D" + std::string(80 - 1 - 10 - DosName().size() - 2, 'x');
  MakeFile(deep + "/E-MAIL.MSG", "deep");
  MakeFile(deep + "/E-MAIL.MS", "cut");
  MakeFile("S/E-MAIL.MSG", "short");
  ASSERT_EQ((DosName(deep) + "\\E-MAIL.MSG").size(), 80u);
  EXPECT_EQ(Find("E-MAIL.MSG", DosName(deep).c_str()), 3);
  EXPECT_EQ(Find("E-MAIL.MSG", (DosName(deep) + ";" + shortdir).c_str()), 0);
  EXPECT_EQ(opened, "short");

  // 78 characters fit the area but not a 76-character name.
  std::string mid = "M" + std::string(78 - 1 - 10 - DosName().size() - 2, 'y');
  MakeFile(mid + "/E-MAIL.MSG", "mid");
  ASSERT_EQ((DosName(mid) + "\\E-MAIL.MSG").size(), 78u);
  ScopedEnv env(kSearchVar, DosName(mid).c_str());
  char name76[76] = "E-MAIL.MSG";
  uint16_t handle = 0;
  EXPECT_EQ(FindAndOpen(handle, name76, kSearchVar), 3);
  char name81[81] = "E-MAIL.MSG";
  ASSERT_EQ(FindAndOpen(handle, name81, kSearchVar), 0);
  EXPECT_EQ(name81, Upper(DosName(mid)) + "\\E-MAIL.MSG");
  CloseFile(handle);
}

// Runs this test alone in a copy of this program at copy, with its output
// shown; the copy's exit code (-1: it did not end normally).
int RunThisTestFrom(const fs::path& copy) {
  fs::create_directories(copy.parent_path());
  fs::copy_file("/proc/self/exe", copy);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  ScopedEnv copied("BOXSWEEP_TEST_COPY", "1");
  const pid_t pid = fork();
  if (pid == 0) {
    execl(copy.c_str(), copy.c_str(), filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program's own directory comes right after the name as given: before
// the current directory and the search variable.
TEST_F(FindAndOpenTest, ProgramDirectory) {
  const std::string bare = "DT" + dir_.filename().string() + ".TMP";
  const fs::path home = fs::read_symlink("/proc/self/exe").parent_path() / bare;
  // A program in a directory whose DOS name leaves no room for bare within a
  // name's 80 characters is never looked for there (the test below shows
  // that a candidate that does not fit is not tried): the test then runs in a
  // copy of this program in a directory of a short name.
  const size_t candidate = std::string("C:").size() + home.string().size();
  if (candidate >= kNameArea) {
    ASSERT_EQ(std::getenv("BOXSWEEP_TEST_COPY"), nullptr)
        << "the temporary directory's name is too long for a DOS name: " << dir_;
    EXPECT_EQ(RunThisTestFrom(dir_ / "BIN" / "dos_test"), 0);
    return;
  }
  std::ofstream(home, std::ios::binary) << "home";
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove(p); }
  } remove{home};
  MakeFile(bare, "here");
  MakeFile("TWO/" + bare, "two");
  EXPECT_EQ(Find("C:\\NOWHERE\\" + bare, DosName("TWO").c_str()), 0);
  EXPECT_EQ(opened, "home");
  EXPECT_EQ(found.substr(0, 2), "C:");
  EXPECT_EQ(Upper(found.substr(found.size() - bare.size())), Upper(bare));
  EXPECT_NE(found.find(home.parent_path().filename().string()), std::string::npos) << found;
}

// The file services under a failing disk: short writes and failed commits.
class FaultTest : public DosDirTest {
 protected:
  void SetUp() override {
    DosDirTest::SetUp();
    platform::SetFileSystem(&faults_);
  }
  void TearDown() override {
    platform::SetFileSystem(nullptr);
    DosDirTest::TearDown();
  }

  std::string StatusText(uint16_t code) {
    char text[81] = {};
    FileStatusText(code, text);
    return text;
  }

  platform::FaultFileSystem faults_;
};

// A short write is reported, and when the user goes on the caller still sees a
// failure: the data did not all reach the file.
TEST_F(FaultTest, ShortWriteIsReportedAndNotSuccess) {
  struct Case {
    const char* what;
    void (*arrange)(platform::FaultFileSystem&);
    uint16_t first, second;  // statuses of two writes of 10 bytes
    std::string contents;
  } cases[] = {
      {"half written", [](platform::FaultFileSystem& f) { f.ShortWrite(1); }, 29, 0,
       "01234abcdefghij"},
      {"disk full", [](platform::FaultFileSystem& f) { f.FullDiskAfter(4); }, 29, 29, "0123"},
      {"size limit", [](platform::FaultFileSystem& f) { f.FileSizeLimit(12); }, 0, 29,
       "0123456789ab"},
  };
  for (const Case& c : cases) {
    MakeFile("DATA.BIN");
    uint16_t handle = Open("DATA.BIN");
    faults_.Clear();
    c.arrange(faults_);
    ScopedReportCapture capture;
    EXPECT_EQ(WriteBytes(handle, "0123456789", 10), c.first) << c.what;
    EXPECT_EQ(WriteBytes(handle, "abcdefghij", 10), c.second) << c.what;
    faults_.Clear();
    EXPECT_EQ(CloseFile(handle), 0);
    EXPECT_EQ(Contents("DATA.BIN"), c.contents) << c.what;
    size_t shorts = (c.first != 0) + (c.second != 0);
    ASSERT_EQ(capture.messages().size(), shorts) << c.what;
    for (const std::string& m : capture.messages()) EXPECT_EQ(m, "No room to write.") << c.what;
  }
}

// The commit closes a duplicate; when the disk cannot take the flush, that
// close fails and is reported, and the first handle stays usable.
TEST_F(FaultTest, FailedCommitIsReported) {
  MakeFile("DATA.BIN", "0123456789");
  uint16_t handle = Open("DATA.BIN");
  faults_.FailSync(true);
  ScopedReportCapture capture;
  CommitFile(handle);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0], StatusText(29));
  capture.clear();
  SeekFile(handle, 0, 6);
  TruncateAtPosition(handle);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0], StatusText(29));
  faults_.Clear();
  EXPECT_EQ(FileSize(handle), 6);
  EXPECT_EQ(CloseFile(handle), 0);
  EXPECT_EQ(Contents("DATA.BIN"), "012345");
}

}  // namespace
