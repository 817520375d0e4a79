// Programs that meet on one message store: two packs at once, a run and a
// pack at once, readers beside readers and beside a writer, a store that
// another program holds past the wait; and programs started with standard
// handles closed. Nothing may be lost or changed, and every program either
// does its work or refuses with a code of its own.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/store_crash_support.h"

namespace e2e {
namespace {

using recmgr::testing::StartedProgram;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr int kRecords = 400;
constexpr int kRounds = 16;
constexpr int kLockedOutNdx = 3;
constexpr int kLockedOutRun = 8;  // ExitCode::kStoreLocked
constexpr char kInUse[] = "in use by another program";
constexpr char kRunRefused[] =
    "BOXSWEEP: the message store e-mail.msg is in use by another program; it was not swept or "
    "packed.\n";

// A lock on a file taken as another program would (flock), held while it
// lives.
class HeldLock {
 public:
  HeldLock(const std::string& path, int operation) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_EQ(flock(fd_, operation), 0) << path;
  }
  ~HeldLock() { Release(); }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class StoreLockTest : public StoreCrashTest {
 protected:
  void SetUp() override { MakeMailDirectory(kRecords, 77); }

  std::unique_ptr<StartedProgram> Start(const std::string& program,
                                        const std::vector<std::string>& args, Env env = {},
                                        int closed = 0, const std::string& input = "") {
    if (program == "boxsweep") {
      env["BOXSWEEP_TODAY"] = kToday;
      env["BTRCOMMAND"] = "";
    }
    return std::make_unique<StartedProgram>(Binary(program), args, dir_.path(), env, input, closed);
  }

  // Every record of the store as it was made, under its own name, and a
  // store that ndx check finds consistent.
  void ExpectNothingLost(const std::string& what) {
    const std::vector<std::string> differences = RecordDifferences(pristine_, ReadFile(Store()));
    EXPECT_TRUE(differences.empty()) << what << ": " << differences.size() << " records, first "
                                     << (differences.empty() ? "" : differences.front());
    RunResult check = Ndx({"check", "e-mail.msg"});
    EXPECT_EQ(check.exit_code, 0) << what << "\n" << check.out;
  }

  // A program that overlapped another either did its work or was refused
  // for the lock, never anything else, and never took the other for damage.
  static void ExpectDoneOrRefused(const RunResult& r, const std::string& done, int refused,
                                  const std::string& what) {
    EXPECT_EQ(r.err.find("damaged"), std::string::npos) << what << "\n" << r.err;
    EXPECT_EQ(r.err.find("Damaged"), std::string::npos) << what << "\n" << r.err;
    if (r.exit_code == 0) {
      EXPECT_NE(r.out.find(done), std::string::npos) << what << "\n" << r.out;
    } else {
      EXPECT_EQ(r.exit_code, refused) << what << "\n" << r.out << r.err;
      EXPECT_NE(r.err.find(kInUse), std::string::npos) << what << "\n" << r.err;
    }
  }
};

// The second program starts a random moment after the first; in every other
// round it does not wait at all, so that both outcomes, waiting and refusing,
// are met.
TEST_F(StoreLockTest, TwoPacksAtOnceLoseNothing) {
  std::mt19937 random(2026);
  for (int round = 0; round < kRounds; ++round) {
    const std::string what = "round " + std::to_string(round);
    Restore();
    const Env second = round % 2 == 0 ? Env{} : Env{{"BOXSWEEP_LOCK_WAIT", "0"}};
    auto a = Start("ndx", {"pack", "e-mail.msg"});
    Pause(random() % 12);
    auto b = Start("ndx", {"pack", "e-mail.msg"}, second);
    const RunResult ra = a->Wait(), rb = b->Wait();
    EXPECT_EQ(ra.exit_code, 0) << what << "\n" << ra.err;
    ExpectDoneOrRefused(rb, "packed", kLockedOutNdx, what);
    ExpectNothingLost(what);
    EXPECT_TRUE(ReadFile(Store()) == packed_) << what;
  }
}

TEST_F(StoreLockTest, ARunAndAPackAtOnceLoseNothing) {
  std::mt19937 random(1989);
  for (int round = 0; round < kRounds; ++round) {
    const std::string what = "round " + std::to_string(round);
    Restore();
    const Env wait = round % 4 < 2 ? Env{} : Env{{"BOXSWEEP_LOCK_WAIT", "0"}};
    const bool runFirst = round % 2 == 0;
    std::unique_ptr<StartedProgram> run, pack;
    if (runFirst) run = Start("boxsweep", {}, wait);
    Pause(random() % (runFirst ? 40 : 10));
    pack = Start("ndx", {"pack", "e-mail.msg"}, wait);
    if (!runFirst) {
      Pause(random() % 10);
      run = Start("boxsweep", {}, wait);
    }
    const RunResult rr = run->Wait(), rp = pack->Wait();
    ExpectDoneOrRefused(rr, "Packing Ndx File", kLockedOutRun, what);
    ExpectDoneOrRefused(rp, "packed", kLockedOutNdx, what);
    if (rr.exit_code != 0) EXPECT_EQ(rr.err.rfind(kRunRefused, 0), 0u) << what << "\n" << rr.err;
    ExpectNothingLost(what);
    EXPECT_TRUE(ReadFile(Store()) == packed_) << what;
  }
}

// A store flagged "G" (a pack cut short without its journal) would be rebuilt
// and its attachments judged: held by another program, it is not touched at
// all, and the run says why and ends with its own code.
TEST_F(StoreLockTest, ARunRefusesAStoreHeldByAnotherProgram) {
  WriteFile(dir_.File("held.desc"),
            "structure\n  TO SUBJECT FILELIST\nend\n"
            "record GONE1\n  \"Cy\" \"long gone\" { file G1.TXT }\nend\n");
  std::filesystem::remove(Store());
  ASSERT_EQ(Ndx({"create", "e-mail.msg", "held.desc"}).exit_code, 0);
  WriteFile(dir_.File("G1.TXT"), "attachment");
  const std::string before = ReadFile(Store());
  for (int operation : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(operation == LOCK_EX ? "exclusive" : "shared");
    HeldLock held(Store(), operation);
    RunResult run = Start("boxsweep", {}, {{"BOXSWEEP_LOCK_WAIT", "0.2"}})->Wait();
    EXPECT_EQ(run.exit_code, kLockedOutRun) << run.out << run.err;
    // The refusal comes first; the closing summary may follow it.
    EXPECT_EQ(run.err.rfind(kRunRefused, 0), 0u) << run.err;
    EXPECT_EQ(run.out.find("Processing Record"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Could not open"), std::string::npos) << run.out;
    EXPECT_TRUE(ReadFile(Store()) == before);
    EXPECT_TRUE(std::filesystem::exists(dir_.File("G1.TXT")));
  }
  RunResult free = Start("boxsweep", {})->Wait();
  EXPECT_EQ(free.exit_code, 0) << free.err;
  EXPECT_FALSE(std::filesystem::exists(dir_.File("G1.TXT"))) << "the same run, once it may";
}

// Ctrl-C (SIGINT) ends a run that waits for the store, as it ends any other
// DOS call: at once, through the halt sequence, with the store untouched.
TEST_F(StoreLockTest, ARunWaitingForTheStoreStopsAtCtrlC) {
  const std::string before = ReadFile(Store());
  HeldLock held(Store(), LOCK_EX);
  auto run = Start("boxsweep", {});
  Pause(500);
  kill(run->pid(), SIGINT);
  // Far less than the 30 s wait; the guard only keeps a hung run from
  // holding up the suite.
  for (int i = 0; i < 100 && !run->Ended(); ++i) Pause(100);
  if (!run->Ended()) kill(run->pid(), SIGKILL);
  const RunResult r = run->Wait();
  EXPECT_EQ(r.exit_code, 6) << "killed: the wait did not act on Ctrl-C\n" << r.err;
  EXPECT_EQ(r.out.find("Processing Record"), std::string::npos) << r.out;
  EXPECT_TRUE(ReadFile(Store()) == before);
}

struct CommandCase {
  std::vector<std::string> args;
  bool readsOnly;
};

// Readers share the store with readers; a writer (or an exclusive holder)
// keeps everyone out, and a refused command changes nothing and reports the
// lock, not damage.
TEST_F(StoreLockTest, WhoSharesTheStoreWithWhom) {
  const CommandCase commands[] = {
      {{"info", "e-mail.msg"}, true},          {{"list", "e-mail.msg"}, true},
      {{"show", "e-mail.msg", "M0005"}, true}, {{"check", "e-mail.msg"}, true},
      {{"pack", "e-mail.msg"}, false},         {{"rebuild", "e-mail.msg"}, false},
  };
  const std::string before = ReadFile(Store());
  for (int operation : {LOCK_EX, LOCK_SH}) {
    HeldLock held(Store(), operation);
    for (const CommandCase& c : commands) {
      const std::string what =
          c.args[0] + (operation == LOCK_EX ? " beside a writer" : " beside a reader");
      RunResult r = RunProgram(Binary("ndx"), c.args, dir_.path(), {{"BOXSWEEP_LOCK_WAIT", "0.1"}});
      if (operation == LOCK_SH && c.readsOnly) {
        EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.err;
      } else {
        EXPECT_EQ(r.exit_code, kLockedOutNdx) << what << "\n" << r.out << r.err;
        EXPECT_EQ(r.err,
                  "ndx: e-mail.msg: in use by another program; waited 0.1 s, nothing was done\n")
            << what;
      }
      EXPECT_TRUE(ReadFile(Store()) == before) << what;
    }
  }
}

// A reader started while a writer holds the store waits for it and then
// reads what the writer left, not what was there when it started.
TEST_F(StoreLockTest, AReaderWaitsForTheWriter) {
  auto held = std::make_unique<HeldLock>(Store(), LOCK_EX);
  auto list = Start("ndx", {"list", "e-mail.msg"});
  auto run = Start("boxsweep", {});
  Pause(300);
  WriteFile(Store(), packed_);  // what the holder wrote
  held.reset();
  const RunResult listed = list->Wait(), swept = run->Wait();
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(swept.exit_code, 0) << swept.err;
  // The packed store has no deleted entries: a list of the store as made
  // would show them as empty names.
  EXPECT_EQ(listed.out.find("\"\""), std::string::npos) << listed.out.substr(0, 400);
  EXPECT_TRUE(ReadFile(Store()) == packed_);
}

TEST_F(StoreLockTest, AnUnreadableWaitSettingStopsTheProgram) {
  RunResult r = RunProgram(Binary("ndx"), {"info", "e-mail.msg"}, dir_.path(),
                           {{"BOXSWEEP_LOCK_WAIT", "soon"}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "BOXSWEEP_LOCK_WAIT: cannot read \"soon\"\n");
}

// Two creates of one name at once: one makes the store, the other finds it
// made and writes nothing into it.
TEST_F(StoreLockTest, TwoCreatesAtOnceMakeOneStore) {
  WriteFile(dir_.File("a.desc"), "structure\n  TO\nend\nrecord A\n  \"from a\"\nend\n");
  WriteFile(dir_.File("b.desc"), "structure\n  TO\nend\nrecord B\n  \"from b\"\nend\n");
  for (int round = 0; round < 6; ++round) {
    std::filesystem::remove(dir_.File("new.msg"));
    auto a = Start("ndx", {"create", "new.msg", "a.desc"});
    auto b = Start("ndx", {"create", "new.msg", "b.desc"});
    const RunResult ra = a->Wait(), rb = b->Wait();
    ASSERT_NE(ra.exit_code == 0, rb.exit_code == 0) << ra.err << rb.err;
    const RunResult& made = ra.exit_code == 0 ? ra : rb;
    const RunResult& refused = ra.exit_code == 0 ? rb : ra;
    EXPECT_NE(refused.err.find("exists already"), std::string::npos) << refused.err;
    const std::map<std::string, std::string> records = RecordsOf(ReadFile(dir_.File("new.msg")));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.begin()->first, &made == &ra ? "A" : "B");
    EXPECT_EQ(Ndx({"check", "new.msg"}).exit_code, 0);
  }
}

// A program started with a standard handle closed must not give that number
// to a file it opens: a report would be written into the store, a question
// would read the record manager's socket.
TEST_F(StoreLockTest, ClosedStandardHandles) {
  for (int closed : {1, 2, 4, 7}) {
    SCOPED_TRACE(closed);
    Restore();
    RunResult run = Start("boxsweep", {}, {}, closed)->Wait();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(ReadFile(Store()) == packed_);
  }

  // A rebuild reports on standard error while the store is open.
  const std::string flagged = pristine_.substr(0, 10) + "G" + pristine_.substr(11);
  WriteFile(Store(), flagged);
  RunResult open = Ndx({"rebuild", "e-mail.msg"});
  ASSERT_EQ(open.exit_code, 0) << open.err;
  ASSERT_FALSE(open.err.empty()) << "the case needs a report";
  const std::string rebuilt = ReadFile(Store());
  WriteFile(Store(), flagged);
  RunResult closed = Start("ndx", {"rebuild", "e-mail.msg"}, {}, 4)->Wait();
  EXPECT_EQ(closed.exit_code, 0);
  EXPECT_TRUE(ReadFile(Store()) == rebuilt) << "the report went into the store";

  // A run that asks a question with its input closed reads the end of it and
  // ends (the guard of StartedProgram kills a run that hangs); with standard
  // error closed as well, the window's text goes nowhere, not into the
  // record manager's socket, and the record manager still answers afterwards.
  WriteFile(dir_.File("bad.desc"),
            "store flag=G\nstructure\n  TO\nend\n"
            "record A\n  \"a\"\nend\n"
            "record B\n  \"b\" raw FD 51\nend\n");
  for (int closed : {1, 5}) {
    SCOPED_TRACE(closed);
    std::filesystem::remove(Store());
    ASSERT_EQ(Ndx({"create", "e-mail.msg", "bad.desc"}).exit_code, 0);
    auto asking = Start("boxsweep", {}, {}, closed);
    for (int i = 0; i < 300 && !asking->Ended(); ++i) Pause(100);
    if (!asking->Ended()) kill(asking->pid(), SIGKILL);
    RunResult asked = asking->Wait();
    EXPECT_NE(asked.exit_code, -1) << "killed: the run hung on its question\n" << asked.out;
    if (closed == 1) {
      EXPECT_NE(asked.err.find("Press C to"), std::string::npos) << asked.out << asked.err;
    }
    EXPECT_TRUE(recmgr::testing::Answers(server_.socket()));
  }
}

}  // namespace
}  // namespace e2e
