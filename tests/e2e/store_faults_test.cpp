// A full disk, a file-size limit and failing reads, run for real: while the
// pack writes its journal, moves records and writes the index; while the
// repair rebuilds an index; in the record manager while boxsweep deletes.
// Each time: a clear message, nothing lost, and the next run recovers.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "tests/e2e/store_crash_support.h"

namespace e2e {
namespace {

constexpr char kNoRoom[] = "No room to write.";

int32_t IndexOffset(const std::string& store) {
  int32_t p = 0;
  std::memcpy(&p, store.data() + store.size() - 4, 4);
  return p;
}

// A report as it reaches standard error: boxsweep shows it in a message
// window, whose lines also go there, broken at blanks.
std::string Unwrapped(const std::string& err) {
  std::string text;
  for (char c : err) {
    if (c != '\r' && c != '\n') text += c;
  }
  return text;
}

class StoreFaultsTest : public StoreCrashTest {
 protected:
  // The program run with faults: boxsweep unattended (the first report ends
  // it) or ndx pack (which goes on after every report).
  RunResult Faulty(bool boxsweep, const std::string& faults) {
    return boxsweep ? Boxsweep(faults) : Ndx({"pack", "e-mail.msg"}, faults);
  }
};

TEST_F(StoreFaultsTest, FullDiskAndSizeLimitWhilePacking) {
  MakeMailDirectory(300, 77);
  struct Case {
    const char* what;
    std::string faults;
    bool begun;  // the store is flagged G and its journal finishes the pack
  } cases[] = {
      {"full disk while the journal is written", "path=e-mail.jnl,enospc=2000", false},
      {"size limit on the journal", "path=e-mail.jnl,efbig=100", false},
      {"full disk once the records move", "path=e-mail.msg,enospc=1", true},
      {"size limit while the index is written",
       "path=e-mail.msg,efbig=" + std::to_string(IndexOffset(packed_) + 100), true},
  };
  for (bool boxsweep : {true, false}) {
    for (const Case& c : cases) {
      const std::string what = std::string(boxsweep ? "boxsweep, " : "ndx pack, ") + c.what;
      SCOPED_TRACE(what);
      Restore();
      RunResult run = Faulty(boxsweep, c.faults);
      // boxsweep unattended aborts at the report: the end of its input.
      EXPECT_EQ(run.exit_code, boxsweep ? 5 : 1) << run.err;  // ndx: the pack failed
      EXPECT_NE(run.err.find(kNoRoom), std::string::npos) << run.err;
      if (c.begun) {
        EXPECT_EQ(Flag(), 'G');
        EXPECT_TRUE(JournalExists());
      } else {
        EXPECT_EQ(ReadFile(Store()), pristine_) << "a pack that did not begin changed the store";
      }
      if (!c.begun && !boxsweep) {
        // ndx goes on after the report: the pack gives up and cleans up.
        EXPECT_FALSE(JournalExists());
        EXPECT_NE(run.err.find("Ndx File not packed: cannot write its journal"), std::string::npos)
            << run.err;
      }
      ExpectRecovered(what);
    }
  }
}

TEST_F(StoreFaultsTest, FailingReadsInTheMiddleOfTheStore) {
  MakeMailDirectory(300, 78);
  // A record in the middle that the pack moves.
  const auto before = RecordsOf(pristine_);
  std::string name;
  int32_t at = 0;
  for (const auto& [n, bytes] : before) {
    const int32_t was = static_cast<int32_t>(pristine_.find(bytes));
    if (n > "M0150" && was != static_cast<int32_t>(packed_.find(bytes))) {
      name = n;
      at = was;
      break;
    }
  }
  ASSERT_FALSE(name.empty());
  const std::string faults =
      "path=e-mail.msg,eio_read=" + std::to_string(at + 10) + "-" + std::to_string(at + 20);
  for (bool boxsweep : {true, false}) {
    SCOPED_TRACE(boxsweep ? "boxsweep" : "ndx pack");
    Restore();
    RunResult run = Faulty(boxsweep, faults);
    EXPECT_EQ(run.exit_code, boxsweep ? 5 : 1) << run.err;  // ndx: the pack failed
    EXPECT_NE(Unwrapped(run.err).find("Ndx File not packed: DOS error 30 reading record " + name),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ReadFile(Store()), pristine_);
    // boxsweep ends at the report (unattended) and leaves the journal it had
    // begun; the next opening deletes it.
    EXPECT_EQ(JournalExists(), boxsweep);
    ExpectRecovered(boxsweep ? "boxsweep" : "ndx pack");
  }
}

// A store flagged G, or one whose index offset is wrong, is rebuilt when it
// opens; a full disk or a size limit while the new index is written leaves it
// flagged G (never "O" over a half-written index), with every record where it
// was, and the next rebuild succeeds.
TEST_F(StoreFaultsTest, FullDiskAndSizeLimitWhileRebuilding) {
  std::string description = ManyMessages(200, 79);
  // No deleted record (the rebuild would find its bytes again) and no free
  // space behind the last (the rebuild gives it the whole slot).
  for (size_t at; (at = description.find(" entry=deleted")) != std::string::npos;) {
    description.erase(at, 14);
  }
  description += "record Z0000\n  \"to Z\" \"last\" { }\nend\n";
  WriteFile(dir_.File("sound.desc"), description);
  ASSERT_EQ(Ndx({"create", "sound.msg", "sound.desc"}).exit_code, 0);
  const std::string sound = ReadFile(dir_.File("sound.msg"));
  ASSERT_EQ(RecordsOf(sound).size(), 201u);
  struct Case {
    const char* what;
    std::string head, tail;  // around the description
    std::string faults;      // "": a size limit 100 bytes short of the file
  } cases[] = {
      {"flag G, full disk at once", "store flag=G\n", "", "path=e-mail.msg,enospc=0"},
      {"flag G, full disk in the entries", "store flag=G\n", "", "path=e-mail.msg,enospc=200"},
      {"flag G, size limit in the entries", "store flag=G\n", "", ""},
      {"a wrong index offset, full disk in the entries", "", "index offset=12345\n",
       "path=e-mail.msg,enospc=100"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(Store());
    WriteFile(dir_.File("store.desc"), c.head + description + c.tail);
    ASSERT_EQ(Ndx({"create", "e-mail.msg", "store.desc"}).exit_code, 0);
    const std::string made = ReadFile(Store());
    if (c.faults.empty()) c.faults = "path=e-mail.msg,efbig=" + std::to_string(made.size() - 100);
    const size_t mark = made.rfind("\xFD\x58");
    RunResult faulty = Ndx({"rebuild", "e-mail.msg"}, c.faults);
    EXPECT_NE(faulty.err.find(kNoRoom), std::string::npos) << faulty.err;
    const std::string after = ReadFile(Store());
    EXPECT_EQ(after[10], 'G');
    EXPECT_EQ(after.substr(11, mark - 11), made.substr(11, mark - 11));

    RunResult again = Ndx({"rebuild", "e-mail.msg"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(Ndx({"check", "e-mail.msg"}).exit_code, 0);
    const std::vector<std::string> differences = RecordDifferences(sound, ReadFile(Store()));
    EXPECT_TRUE(differences.empty()) << differences.front();
  }
}

// ---- The record manager -----------------------------------------------------

// A data base of stale and fresh messages, an empty store: the run only
// deletes records.
class DataBaseFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(Mail());
    for (int i = 0; i < kStale; ++i) {
      char id[7];
      std::snprintf(id, sizeof id, "S%04d", i);
      records_.push_back(MailRecord(id, {2020, 1, 1}));
      stale_.insert(id);
    }
    for (const char* id : {"F0001", "F0002", "F0003"})
      records_.push_back(MailRecord(id, {2024, 6, 19}));
    std::sort(records_.begin(), records_.end(),
              [](const std::string& a, const std::string& b) { return MsgIdOf(a) < MsgIdOf(b); });
    MakeMailDataBase(dir_, "mail/E-mail.dat", records_);
    WriteFile(Mail("store.desc"), "structure\n  TO FILELIST\nend\n");
    ASSERT_EQ(RunProgram(Binary("ndx"), {"create", "e-mail.msg", "store.desc"}, Mail()).exit_code,
              0);
  }
  std::string Mail(const std::string& file = "") const { return dir_.File("mail/" + file); }

  RunResult Boxsweep() {
    return RunProgram(Binary("boxsweep"), {}, Mail(),
                      {{"BOXSWEEP_TODAY", kToday}, {"BTRCOMMAND", ""}});
  }
  // The identifiers that a run says it deleted; the failures go to failed.
  std::set<std::string> Deleted(const RunResult& run, std::set<std::string>& failed,
                                std::set<std::string>& statuses) {
    std::set<std::string> deleted;
    for (size_t at = 0; (at = run.out.find("\r\n", at)) != std::string::npos;) {
      at += 2;
      const std::string line = run.out.substr(at, run.out.find("\r\n", at) - at);
      if (line.rfind("Deleting ", 0) == 0) deleted.insert(line.substr(9, 5));
      if (line.rfind("Could not delete ", 0) == 0) {
        failed.insert(line.substr(17, 5));
        statuses.insert(line.substr(line.rfind(' ') + 1));
      }
    }
    return deleted;
  }
  // Both runs together deleted every stale record once, and the data base
  // holds exactly the fresh ones.
  void ExpectNothingLost(const std::set<std::string>& first, const std::set<std::string>& second,
                         const std::vector<std::string>& left) {
    std::set<std::string> all = first;
    for (const std::string& id : second) EXPECT_TRUE(all.insert(id).second) << id << " twice";
    EXPECT_EQ(all, stale_);
    std::vector<std::string> ids;
    for (const std::string& r : left) ids.push_back(MsgIdOf(r));
    EXPECT_EQ(ids, (std::vector<std::string>{"F0001", "F0002", "F0003"}));
  }

  static constexpr int kStale = 2000;
  TempDir dir_;
  ServerGuard server_{ServerGuard::kSingleUser, false};
  std::vector<std::string> records_;
  std::set<std::string> stale_;
};

// A process group started here, killed and reaped at the end of the scope.
class ProcessGroup {
 public:
  explicit ProcessGroup(pid_t pid) : pid_(pid) {}
  ~ProcessGroup() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      Wait();
    }
  }
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;
  int Wait() {
    int status = 0;
    while (pid_ > 0 && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Starts words (a program and its arguments) in a process group of its own,
// with nothing on standard input and output; with a limit, no file of the
// group may grow beyond limit bytes. The programs themselves ignore SIGXFSZ,
// so that a write past the limit fails with EFBIG instead of killing them;
// the group starts with the signal's default action to show it.
pid_t StartGroup(std::vector<std::string> words, rlim_t limit = RLIM_INFINITY) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    if (limit != RLIM_INFINITY) {
      const rlimit r{limit, limit};
      setrlimit(RLIMIT_FSIZE, &r);
      signal(SIGXFSZ, SIG_DFL);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

// The record manager's life on a small disk of its own, in a mount namespace:
// $1 the mail directory (the disk is mounted over it), $2 the data base put
// on it, $3 recmgr, $4 the file whose arrival lets the second server start,
// $5 where the data base is saved at the end.
constexpr char kSmallDisk[] = R"(set -e
# The second run's room is what the filler held: enough for the write-ahead log
# and the redo log of a whole purge, however its groups fall.
mount -t tmpfs -o size=8m tmpfs "$1"
cp "$2" "$1/E-mail.dat"
# Room for the shared-memory file and a few pages of the log, no more.
avail=$(df -k --output=avail "$1" | tail -1)
dd if=/dev/zero of="$1/filler" bs=1024 count=$((avail - 40)) 2>/dev/null
"$3" serve
rm "$1/filler"
# The stop of the first server must see it end before the second begins.
while [ ! -e "$4" ]; do sleep 0.01; done
"$3" serve
"$3" save "$1/E-mail.dat" "$5"
)";

bool AnswersSoon(const std::string& socket) {
  for (int i = 0; i < 500; ++i) {
    if (recmgr::testing::Answers(socket)) return true;
    Pause(10);
  }
  return false;
}

TEST_F(DataBaseFullTest, FileSizeLimitInTheRecordManager) {
  std::set<std::string> failed, statuses, first, second;
  {
    // Room for the shared-memory file and a few pages of the write-ahead log.
    ProcessGroup limited(StartGroup({recmgr::testing::RecmgrPath(), "serve"}, 40 * 1024));
    ASSERT_TRUE(AnswersSoon(server_.socket()));
    RunResult run = Boxsweep();
    first = Deleted(run, failed, statuses);
    // A full disk stops the walk at its first failed delete.
    // Other failed deletes leave the purge incomplete.
    EXPECT_EQ(run.exit_code, statuses.count("18") != 0 ? 7 : 9) << run.err;
    if (statuses.count("18") != 0) EXPECT_EQ(failed.size(), 1u);
  }
  server_.Kill();
  EXPECT_FALSE(failed.empty()) << "the limit was never reached";
  // The engine reports a write past the limit as an I/O error (2) or as a
  // full disk (18), and boxsweep says that the record stays.
  for (const std::string& s : statuses) EXPECT_TRUE(s == "2" || s == "18") << s;
  for (const std::string& id : failed) EXPECT_EQ(first.count(id), 0u) << id;

  ASSERT_TRUE(server_.Start());
  std::set<std::string> none;
  second = Deleted(Boxsweep(), none, statuses);
  EXPECT_TRUE(none.empty());
  ExpectNothingLost(first, second, SavedRecords(dir_, "mail/E-mail.dat"));
}

TEST_F(DataBaseFullTest, FullDiskInTheRecordManager) {
  // A disk of its own that fills up: a small memory file system mounted over
  // the mail directory in a mount namespace of the record manager's own. The
  // data base is copied onto it; boxsweep outside sees the same names.
  const std::string probe = dir_.File("probe");
  std::filesystem::create_directories(probe);
  RunResult can =
      RunProgram("/usr/bin/unshare", {"-rm", "sh", "-c", "mount -t tmpfs tmpfs '" + probe + "'"});
  if (can.exit_code != 0) GTEST_SKIP() << "no mount namespace for a small disk here: " << can.err;

  const std::string recmgr = recmgr::testing::RecmgrPath();
  const std::string mail = Mail(), copy = dir_.File("E-mail.dat"), saved = dir_.File("saved.seq");
  std::filesystem::copy_file(Mail("E-mail.dat"), copy);
  ProcessGroup disk(StartGroup({"/usr/bin/unshare", "-rm", "sh", "-c", kSmallDisk, "sh", mail, copy,
                                recmgr, dir_.File("go"), saved}));
  ASSERT_TRUE(AnswersSoon(server_.socket()));

  std::set<std::string> failed, statuses;
  RunResult full = Boxsweep();
  const std::set<std::string> first = Deleted(full, failed, statuses);
  EXPECT_FALSE(failed.empty()) << "the disk never filled";
  EXPECT_EQ(statuses, std::set<std::string>{"18"}) << "18: disk full";
  // The first delete the full disk refuses stops the walk: its line is the
  // walk's last, the sweep follows, and the run ends with the write-failure
  // code and a line on standard error that says why.
  EXPECT_EQ(full.exit_code, 7);
  EXPECT_EQ(failed.size(), 1u);
  const size_t stop = full.out.find("Could not delete ");
  ASSERT_NE(stop, std::string::npos);
  EXPECT_EQ(full.out.substr(full.out.find("\r\n", stop) + 2), "Packing Ndx File\r\n");
  EXPECT_NE(full.err.find("the disk of the mail data base E-mail.dat is full; the purge stopped"),
            std::string::npos)
      << full.err;

  ASSERT_EQ(RunProgram(recmgr, {"stop"}).exit_code, 0);
  WriteFile(dir_.File("go"), "");
  ASSERT_TRUE(AnswersSoon(server_.socket()));
  std::set<std::string> none;
  RunResult roomy = Boxsweep();
  EXPECT_EQ(roomy.exit_code, 0) << roomy.err;
  const std::set<std::string> second = Deleted(roomy, none, statuses);
  EXPECT_TRUE(none.empty());
  ASSERT_EQ(RunProgram(recmgr, {"stop"}).exit_code, 0);
  ASSERT_EQ(disk.Wait(), 0);
  ExpectNothingLost(first, second, Records(ReadFile(saved)));
}

}  // namespace
}  // namespace e2e
