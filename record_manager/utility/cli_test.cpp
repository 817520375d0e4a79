// The recmgr command as users run it: the file utility and the loader.
#include "record_manager/utility/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <thread>

#include "call_path/recmgr_test_support.h"

namespace recmgr {
namespace {

using testing::RecmgrPath;
using testing::RunProgram;
using testing::RunResult;
using testing::ServerGuard;

// Each test has its own temporary directory, which is also the working directory of the program it
// runs. Commands can therefore use bare names such as mail.dat, and the expected messages hold no
// changing path.
class CliTest : public ::testing::Test {
 protected:
  RunResult Recmgr(const std::vector<std::string>& args) {
    return RunProgram(RecmgrPath(), args, dir_.path());
  }
  testing::TempDir dir_;
};

// One unique key of four bytes at positions 3 to 6, so the two bytes before it in each record play
// no part in the order. Records need at least 12 bytes and may be longer.
constexpr char kMailDescription[] =
    "record=12 variable=y key=1\r\n"
    "position=3 length=4 duplicates=n modifiable=n type=string segment=n\r\n";

TEST_F(CliTest, CreateLoadSaveAndStatWorkOnTheFile) {
  testing::WriteFile(dir_.File("mail.desc"), kMailDescription);
  // Out of key order, with CR LF, digits and Ctrl-Z inside the data, one longer.
  const std::string r1 = "..CCCC\r\n12\x1a,.", r2 = std::string("\0\0AAAA\0\0\0\0\0\0", 12),
                    r3 = "..BBBB......and more";
  // Builds the sequential form: decimal length, comma, data, CR LF, and a Ctrl-Z after the last
  // record. The length decides where a record ends, so the CR LF and Ctrl-Z inside r1 have to
  // survive as data.
  auto seq = [](const std::vector<std::string>& records) {
    std::string s;
    for (const std::string& r : records) s += std::to_string(r.size()) + "," + r + "\r\n";
    return s + "\x1a";
  };
  testing::WriteFile(dir_.File("in.seq"), seq({r1, r2, r3}));
  RunResult created = Recmgr({"create", "mail.dat", "mail.desc"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  RunResult loaded = Recmgr({"load", "in.seq", "mail.dat"});
  ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "3 records loaded into mail.dat\n");
  ASSERT_EQ(Recmgr({"save", "mail.dat", "out.seq"}).exit_code, 0);
  // Saving follows key 0, so AAAA, BBBB, CCCC gives r2, r3, r1, whatever the order of loading.
  EXPECT_EQ(testing::ReadFile(dir_.File("out.seq")), seq({r2, r3, r1}));
  RunResult stat = Recmgr({"stat", "mail.dat"});
  EXPECT_EQ(stat.exit_code, 0);
  EXPECT_EQ(stat.out,
            "Record length: 12 (variable: records may be longer)\n"
            "Records: 3\n"
            "Keys: 1\n"
            "Key 0: length 4, duplicates no, modifiable no\n"
            "  segment 1: position 3, length 4, string\n");
}

// All cases work on the same mail.dat, which starts empty and must still be empty after the last
// of them.
TEST_F(CliTest, BadInputIsNamedAndChangesNothing) {
  testing::WriteFile(dir_.File("mail.desc"), kMailDescription);
  testing::WriteFile(dir_.File("bad.desc"), "record=12 variable=y\nkey=1\nposition=3 length=x\n");
  testing::WriteFile(dir_.File("dup.seq"),
                     "12,..AAAA......\r\n12,..BBBB......\r\n12,..AAAA......\r\n\x1a");
  testing::WriteFile(dir_.File("short.seq"), "12,..AAAA......\r\n5,..ZZZ\r\n\x1a");
  // The second record lacks its comma. The first takes 2 + 1 + 12 + 2 = 17 bytes, so the second
  // starts at byte 17 counted from 0, the place the message names.
  testing::WriteFile(dir_.File("broken.seq"), "12,..AAAA......\r\n12..BBBB\r\n");
  ASSERT_EQ(Recmgr({"create", "mail.dat", "mail.desc"}).exit_code, 0);
  // An empty err means that the usage text is expected instead of an exact message.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const Case cases[] = {
      {{"create", "x.dat", "bad.desc"},
       1,
       "recmgr: bad.desc: line 3: \"length=\" needs a number from 1 to 255, not \"x\"\n"},
      {{"create", "mail.dat", "mail.desc"},
       1,
       "recmgr: mail.dat: the file exists already; remove it first to make a new one (status "
       "59)\n"},
      {{"create", "x.dat", "none.desc"},
       1,
       "recmgr: cannot read none.desc: No such file or directory\n"},
      {{"load", "dup.seq", "mail.dat"},
       1,
       "recmgr: dup.seq: record 3 (12 bytes): a record with the same value of a unique key is "
       "there already (status 5); nothing loaded\n"},
      {{"load", "short.seq", "mail.dat"},
       1,
       "recmgr: short.seq: record 2 (5 bytes): the length does not fit the file's records "
       "(status 22): records of this file have at least 12 bytes; nothing loaded\n"},
      {{"load", "broken.seq", "mail.dat"},
       1,
       "recmgr: broken.seq: record 2 (byte 17): expected a comma after the length; nothing "
       "loaded\n"},
      {{"stat", "mail.desc"}, 1, "recmgr: mail.desc: not a record manager file (status 30)\n"},
      {{"save", "none.dat", "-"}, 1, "recmgr: none.dat: no such file (status 12)\n"},
      {{"frobnicate"}, 2, ""},
  };
  for (const Case& c : cases) {
    RunResult r = Recmgr(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_NE(r.err.find("usage: recmgr"), std::string::npos);
    }
  }
  // Two cases name x.dat, one with a faulty description and one with a missing description;
  // neither may leave a file.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("x.dat")));
  // Each of the three failed loads has at least one good record before the bad one, so a count of
  // 0 shows that those were rolled back.
  EXPECT_EQ(Recmgr({"stat", "mail.dat"}).out.find("Records: 0\n") != std::string::npos, true);
}

// A link planted as the file's WAL: every command refuses the file, names
// the link and why, and loads nothing.
TEST_F(CliTest, AFileBesideTheDataFileThatIsNotItsOwnIsNamed) {
  testing::WriteFile(dir_.File("mail.desc"), kMailDescription);
  ASSERT_EQ(Recmgr({"create", "mail.dat", "mail.desc"}).exit_code, 0);
  testing::WriteFile(dir_.File("in.seq"), "12,..AAAA......\r\n\x1a");
  // The link gets a target that exists, so the refusal cannot come from a dangling name.
  testing::WriteFile(dir_.File("elsewhere"), "");
  std::filesystem::create_symlink(dir_.File("elsewhere"), dir_.File("mail.dat-wal"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"stat", "mail.dat"}, {"load", "in.seq", "mail.dat"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = Recmgr(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("(status 46): mail.dat-wal is a symbolic link; mail.dat is not opened"),
              std::string::npos)
        << r.err;
  }
  // With the link gone the same file opens again, and its count of 0 shows that the refused load
  // added nothing.
  std::filesystem::remove(dir_.File("mail.dat-wal"));
  RunResult stat = Recmgr({"stat", "mail.dat"});
  EXPECT_NE(stat.out.find("Records: 0\n"), std::string::npos) << stat.out;
}

TEST_F(CliTest, TheLoaderStartsOneServerQuietlyAndStopEndsIt) {
  ServerGuard guard(ServerGuard::kSingleUser, false);  // cleans up what the loader starts
  RunResult first = Recmgr({});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "");
  // The loader has exited by now, so the answer comes from a server that outlives it.
  EXPECT_TRUE(testing::Answers(guard.socket()));
  struct stat st;
  // The permission bits must match exactly: the socket is for its owner alone, and so is the
  // directory around it.
  ASSERT_EQ(stat(guard.socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((guard.dir() + "/sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second start is no failure: it exits with 0 and only says on stderr that a server is there.
  RunResult again = Recmgr({});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "recmgr: a record manager is already running on " + guard.socket() + "\n");

  RunResult stopped = Recmgr({"stop"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  // Needs no pause beforehand, since the stop command waits for the server's lock to be released
  // before it returns 0.
  EXPECT_FALSE(testing::Answers(guard.socket()));
  EXPECT_EQ(Recmgr({"stop"}).err,
            "recmgr: no record manager is running on " + guard.socket() + "\n");
}

// A server that is stopping holds its lock but answers no more: the loader
// waits for it to let go and then starts a new server, instead of taking the
// stopping one for a running one.
TEST_F(CliTest, TheLoaderWaitsForAServerThatIsStoppingAndStartsANewOne) {
  ServerGuard guard(ServerGuard::kSingleUser, false);
  // The test plays the stopping server: it holds the lock while nothing listens on the socket. The
  // directory needs mode 0700, or the loader would refuse it.
  ASSERT_EQ(mkdir((guard.dir() + "/sock").c_str(), 0700), 0);
  // O_CLOEXEC matters here: a flock lock lasts until every copy of the descriptor is closed, so a
  // copy inherited by a started program would keep it held after the thread's close.
  int lock = open((guard.socket() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  std::thread stopping([lock] {
    testing::Pause(300);
    close(lock);  // the stopping server has closed its files
  });
  RunResult loaded = Recmgr({});
  // Joined before the checks; destroying a thread that is still joinable would end the whole test
  // program.
  stopping.join();
  EXPECT_EQ(loaded.exit_code, 0) << loaded.err;
  EXPECT_EQ(loaded.err, "");
  EXPECT_TRUE(testing::Answers(guard.socket()));
}

TEST_F(CliTest, TheLoaderRefusesASocketDirectoryOthersMayEnter) {
  const std::string open_dir = dir_.File("open");
  ASSERT_EQ(mkdir(open_dir.c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask; chmod makes it 0755 under any umask, so the directory is
  // surely open to others.
  ASSERT_EQ(chmod(open_dir.c_str(), 0755), 0);
  const std::string socket = open_dir + "/socket";
  // The bare command and serve must both refuse, with the same words and without making the
  // socket.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"serve"}}) {
    RunResult r = RunProgram(RecmgrPath(), args, dir_.path(), {{"RECMGR_SOCKET", socket}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "recmgr: the socket directory " + open_dir +
                         " must belong to you and be closed to everyone else (mode 0700)\n");
    EXPECT_FALSE(std::filesystem::exists(socket));
  }
}

}  // namespace
}  // namespace recmgr
