// The data-base phase of boxsweep, run for real: a mail data base made with
// recmgr and an empty message store made with ndx, boxsweep with today
// pinned, its standard output compared byte for byte after the banner and the
// records left read back with recmgr save.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "call_path/client_channel.h"
#include "call_path/codes.h"
#include "call_path/protocol.h"
#include "record_manager/engine/data_file.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/boxsweep_output.h"

namespace e2e {
namespace {

constexpr char kRetained[] = "Retaining Record on data base \r\n";
using test_support::kUsage;

std::string Deleting(const std::string& id) { return "Deleting " + id + "\r\n"; }

// Standard output after the banner (two empty lines and the two notice lines).
std::string AfterBanner(const std::string& out) {
  size_t at = 0;
  for (int line = 0; line < 4 && at != std::string::npos; ++line) {
    at = out.find("\r\n", at);
    if (at != std::string::npos) at += 2;
  }
  EXPECT_NE(at, std::string::npos) << out;
  return at == std::string::npos ? "" : out.substr(at);
}

// After the banner, standard output is the purge's lines and then the
// sweep's one line for an empty message store.
void ExpectPurgeOutput(const std::string& out, const std::string& expected) {
  EXPECT_EQ(AfterBanner(out), expected + "Packing Ndx File\r\n");
}

// An empty message store, so that the sweep adds only its last line.
void MakeEmptyStore(const TempDir& dir) {
  WriteFile(dir.File("store.desc"), "structure\n  TO SUBJECT FILELIST\nend\n");
  RunResult made = RunProgram(Binary("ndx"), {"create", "e-mail.msg", "store.desc"}, dir.path());
  ASSERT_EQ(made.exit_code, 0) << made.err;
}

std::vector<std::string> Ids(const std::vector<std::string>& records) {
  std::vector<std::string> ids;
  for (const std::string& r : records) ids.push_back(MsgIdOf(r));
  return ids;
}

class DataBasePurgeTest : public ::testing::Test {
 protected:
  RunResult Boxsweep(const std::string& today, const std::vector<std::string>& args = {}) {
    return RunProgram(Binary("boxsweep"), args, dir_.path(),
                      {{"BOXSWEEP_TODAY", today}, {"BTRCOMMAND", ""}});
  }
  void SetUp() override { MakeEmptyStore(dir_); }
  TempDir dir_;
  ServerGuard server_;
};

TEST_F(DataBasePurgeTest, RecordsOlderThanTheirLimitAreDeleted) {
  const MailDate none{0, 0, 0};
  struct Case {
    const char* what;
    const char* today;
    std::vector<std::string> records;  // in key order
    std::string output;                // the purge's lines
    std::vector<std::string> left;     // identifiers left
  };
  const Case cases[] = {
      {"the age limits 3/4 with a second date and 15/16 without",
       "2024-06-20",
       {MailRecord("K03", {2024, 6, 17}, {2024, 6, 17}),
        MailRecord("K04", {2024, 6, 16}, {2024, 6, 16}), MailRecord("L15", {2024, 6, 5}),
        MailRecord("L16", {2024, 6, 4}, none)},
       std::string(kRetained) + Deleting("K04") + kRetained + Deleting("L16"),
       {"K03", "L15"}},
      {"an invalid AgeDate is purged; a second date before AgeDate still means 3 days",
       "2024-06-20",
       {MailRecord("BAD0", none), MailRecord("BAD1", {2024, 2, 30}),
        MailRecord("EARLY", {2024, 6, 10}, {2024, 1, 1}), MailRecord("LONGID", {2024, 6, 10})},
       Deleting("BAD0") + Deleting("BAD1") + Deleting("EARLY") + kRetained,
       {"LONGID"}},
      {"an AgeDate before 1900 lies outside the calendar and is purged as invalid",
       "2024-06-20",
       // A day count that wrapped at 65,536 would age 1845-01-13 one day.
       {MailRecord("Y1845", {1845, 1, 13}, {2024, 6, 19}), MailRecord("Y1899", {1899, 6, 1}),
        MailRecord("Y1900", {1900, 1, 1}), MailRecord("Y2024", {2024, 6, 19})},
       Deleting("Y1845") + Deleting("Y1899") + Deleting("Y1900") + kRetained,
       {"Y2024"}},
      {"a future date counts by its distance",
       "2024-06-20",
       {MailRecord("F02", {2024, 6, 22}, {2024, 6, 1}),
        MailRecord("F05", {2024, 6, 25}, {2024, 6, 1}), MailRecord("F16", {2024, 7, 6})},
       std::string(kRetained) + Deleting("F05") + Deleting("F16"),
       {"F02"}},
      {"31 December of a leap year is a day old on 1 January",
       "2025-01-01",
       {MailRecord("D1", {2024, 12, 31}, {2024, 12, 31}), MailRecord("D2", {2024, 12, 31})},
       std::string(kRetained) + kRetained,
       {"D1", "D2"}},
      {"an empty data base", "2024-06-20", {}, "", {}},
      {"a record longer than the buffer is judged on its first 148 bytes; the walk goes on",
       "2024-06-20",
       {MailRecord("A1", none), MailRecord("B2", {2024, 6, 19}, none, 200),
        MailRecord("C3", {2024, 1, 1}, none, 149), MailRecord("D4", {2024, 6, 19}, none, 4000),
        MailRecord("E5", none)},
       Deleting("A1") + kRetained + Deleting("C3") + kRetained + Deleting("E5"),
       {"B2", "D4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveMailDataBase(dir_, "E-MAIL.DAT");
    MakeMailDataBase(dir_, "E-MAIL.DAT", c.records);
    // The data base is found as "E-mail.dat", without regard to case.
    RunResult run = Boxsweep(c.today);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ExpectPurgeOutput(run.out, c.output);
    EXPECT_EQ(Ids(SavedRecords(dir_, "E-MAIL.DAT")), c.left);
  }
}

TEST_F(DataBasePurgeTest, WordTwelveNamesTheDataBase) {
  std::filesystem::create_directories(dir_.File("sub"));
  MakeMailDataBase(dir_, "sub/MAIL.DAT", {MailRecord("OLD", {2020, 1, 1})});
  RunResult run = Boxsweep(
      "2024-06-20", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "SUB\\mail.dat"});
  EXPECT_EQ(run.exit_code, 0);
  ExpectPurgeOutput(run.out, Deleting("OLD"));
  EXPECT_TRUE(SavedRecords(dir_, "sub/MAIL.DAT").empty());
}

TEST_F(DataBasePurgeTest, AMissingDataBaseGivesTheEightUsageLines) {
  RunResult run = Boxsweep("2024-06-20");
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(AfterBanner(run.out), kUsage);
}

TEST_F(DataBasePurgeTest, AFailedDeleteIsReportedAsSuchAndTheWalkGoesOn) {
  MakeMailDataBase(dir_, "E-MAIL.DAT",
                   {MailRecord("GONE", {2020, 1, 1}), MailRecord("KEEP", {2024, 6, 19})});
  // Another program holds the file's write lock for the whole run: reads go
  // on, the delete times out.
  std::unique_ptr<recmgr::DataFile> other;
  std::string why;
  ASSERT_EQ(recmgr::DataFile::Open(dir_.File("E-MAIL.DAT"), other, why), 0);
  ASSERT_EQ(other->Begin(), 0);
  RunResult run = Boxsweep("2024-06-20");
  other->Rollback();
  EXPECT_EQ(run.exit_code, 9);
  ExpectPurgeOutput(run.out, std::string("Could not delete GONE - status 85\r\n") + kRetained);
  EXPECT_NE(run.err.find("BOXSWEEP: record GONE of the mail data base E-mail.dat was not deleted: "
                         "status 85 (the file is locked by another program"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(Ids(SavedRecords(dir_, "E-MAIL.DAT")), (std::vector<std::string>{"GONE", "KEEP"}));
}

// BtrLoad as a newcomer meets it: no record manager resident.
// A user who may create files in the mail directory leaves a redo log with a
// real killed program's changes: the kept record deleted, a forged one added.
// Root's run must not replay it: the data base is not opened, standard error
// names the file, and nothing is purged or replayed.
TEST_F(DataBasePurgeTest, ARedoLogOfAnotherUserIsNeverReplayed) {
  if (recmgr::testing::OnPostgreSql()) GTEST_SKIP() << "a data file in PostgreSQL has no redo log";
  if (geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  MakeMailDataBase(dir_, "E-MAIL.DAT",
                   {MailRecord("OLD", {2020, 1, 1}), MailRecord("KEEP", {2024, 6, 19})});
  const std::string data = dir_.File("E-MAIL.DAT"), log = data + "-redo";
  const pid_t child = fork();
  if (child == 0) {
    std::unique_ptr<recmgr::DataFile> f;
    std::string why;
    recmgr::Found keep, at;
    const std::string forged = MailRecord("FORGED", {2024, 6, 19});
    int bad = recmgr::DataFile::Open(data, f, why) != 0;
    bad += f->Find(0, recmgr::Seek::kLast, "", 0, keep) != 0;
    bad += f->Delete(keep.id) != 0;
    bad += f->Insert({reinterpret_cast<const uint8_t*>(forged.data()), forged.size()}, 0, at) != 0;
    _exit(bad);  // killed: the changes live only in the log
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(data + side);
  ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
  const std::string planted = ReadFile(log);
  RunResult run = Boxsweep("2024-06-20");
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(AfterBanner(run.out), kUsage);
  EXPECT_NE(run.err.find("BOXSWEEP: the mail data base E-mail.dat was not opened: status 46 (no "
                         "permission; a change to a file opened read-only; an Open beside a side "
                         "file that is not the data file's own); " +
                         log + " belongs to another user (uid 65534)"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(ReadFile(log), planted);
  std::filesystem::remove(log);
  EXPECT_EQ(Ids(SavedRecords(dir_, "E-MAIL.DAT")), (std::vector<std::string>{"KEEP", "OLD"}));
}

TEST(RecordManagerLoadingTest, UnsetLoadsTheRecmgrBesideBoxsweepAndStopsIt) {
  TempDir dir;
  ServerGuard guard(ServerGuard::kSingleUser, false);  // removes what the run starts
  MakeEmptyStore(dir);
  MakeMailDataBase(dir, "E-MAIL.DAT", {MailRecord("OLD", {2020, 1, 1})});
  RunResult run = RunProgram(Binary("boxsweep"), {}, dir.path(),
                             {{"BOXSWEEP_TODAY", "2024-06-20"}, {"BTRCOMMAND", std::nullopt}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ExpectPurgeOutput(run.out, Deleting("OLD"));
  EXPECT_FALSE(recmgr::testing::Answers(guard.socket()));
}

TEST(RecordManagerLoadingTest, EmptyMeansNoLoaderAndTheOpenFails) {
  TempDir dir;
  ServerGuard guard(ServerGuard::kSingleUser, false);
  MakeMailDataBase(dir, "E-MAIL.DAT", {MailRecord("OLD", {2020, 1, 1})});
  // C continues after the report; the open then fails.
  RunResult run = RunProgram(Binary("boxsweep"), {}, dir.path(),
                             {{"BOXSWEEP_TODAY", "2024-06-20"}, {"BTRCOMMAND", ""}}, "C");
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_NE(run.err.find("Could not find \"BTRIEVE.EXE\""), std::string::npos) << run.err;
  EXPECT_EQ(AfterBanner(run.out), kUsage);
  EXPECT_EQ(SavedRecords(dir, "E-MAIL.DAT").size(), 1u);
}

// A boxsweep run whose standard output the test reads as it comes, through a
// small pipe so that the run cannot get far ahead of the reader. Killed at the
// end if it is still running.
class StreamingRun {
 public:
  StreamingRun(const std::string& dir, const std::string& today) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fcntl(fds[0], F_SETPIPE_SZ, 4096);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 2);
      close(fds[0]);
      setenv("BOXSWEEP_TODAY", today.c_str(), 1);
      setenv("BTRCOMMAND", "", 1);
      if (chdir(dir.c_str()) != 0) _exit(126);
      std::string program = Binary("boxsweep");
      execl(program.c_str(), "boxsweep", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~StreamingRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(out_);
  }
  // The next line without its CR LF; FALSE at the end of the output.
  bool Line(std::string& line) {
    for (;;) {
      size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
      }
      char chunk[512];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  int Wait() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A data base of alternately stale and fresh records (so that deletes and
// reads interleave), and what a purge of it acknowledged.
struct KillFixture {
  explicit KillFixture(int records) {
    std::vector<std::string> all;
    for (int i = 0; i < records; ++i) {
      char id[7];
      std::snprintf(id, sizeof id, "M%05d", i);
      bool old = i % 2 == 0;
      all.push_back(MailRecord(id, old ? MailDate{2020, 1, 1} : MailDate{2024, 6, 19}));
      (old ? stale : fresh).insert(id);
    }
    MakeMailDataBase(dir, "E-MAIL.DAT", all);
  }

  // One boxsweep run; the server is killed (kill -9) once the run has
  // announced kill_after more deletes. FALSE when the walk ended first.
  bool RunAndKill(ServerGuard& server, size_t kill_after) {
    StreamingRun run(dir.path(), "2024-06-20");
    size_t deleted_this_round = 0;
    bool killed = false;
    std::string line;
    while (run.Line(line)) {
      if (line.rfind("Deleting ", 0) == 0) {
        deleted.insert(line.substr(9));
        ++deleted_this_round;
      }
      if (line.rfind("Could not delete ", 0) == 0) not_deleted.insert(line.substr(17, 6));
      if (!killed && deleted_this_round == kill_after) {
        server.Kill();  // kill -9 in the middle of the walk
        killed = true;
      }
    }
    // The walk did not reach the end of the file: the purge is incomplete.
    EXPECT_EQ(run.Wait(), 9);
    return killed;
  }

  // The records left hold exactly what was acknowledged: every announced
  // delete is gone, every fresh record stays, and a stale record that is
  // neither gone nor announced had its delete under way at a kill (its run
  // said it could not tell). Returns how many such deletes there were.
  size_t ExpectAcknowledged(const std::set<std::string>& left) {
    for (const std::string& id : deleted) EXPECT_EQ(left.count(id), 0u) << id;
    for (const std::string& id : fresh) EXPECT_EQ(left.count(id), 1u) << id;
    size_t in_flight = 0;
    for (const std::string& id : stale) {
      if (deleted.count(id) || left.count(id)) continue;
      EXPECT_EQ(not_deleted.count(id), 1u) << id;
      ++in_flight;
    }
    return in_flight;
  }

  TempDir dir;
  std::set<std::string> stale, fresh, deleted, not_deleted;
};

std::set<std::string> LeftIds(const std::vector<std::string>& records) {
  std::set<std::string> left;
  for (const std::string& r : records) left.insert(MsgIdOf(r));
  return left;
}

TEST(KillNineTest, EveryAcknowledgedDeleteIsGoneAndEveryOtherRecordStays) {
  ServerGuard server;
  KillFixture data(6000);
  // Rounds: each kills a fresh server after some more deletes; the next
  // round's server opens the file the killed one left.
  for (size_t kill_after : {50u, 333u, 1000u}) {
    SCOPED_TRACE(kill_after);
    if (kill_after != 50u) {
      ASSERT_TRUE(server.Start());
    }
    ASSERT_TRUE(data.RunAndKill(server, kill_after)) << "the walk ended before the kill";
  }
  // The file opens, and holds exactly what was acknowledged. The walk may
  // acknowledge a few more deletes between the line the kill follows and the
  // kill itself; each of them must be gone too.
  EXPECT_GE(data.deleted.size(), 50u + 333u + 1000u);
  EXPECT_LE(data.ExpectAcknowledged(LeftIds(SavedRecords(data.dir, "E-MAIL.DAT"))), 3u);
}

// Forty purges, each cut short by a kill -9 of the server a few deletes in:
// the deletes acknowledged since the last group commit live only in the redo
// log, and the next opening of the file replays them.
TEST(KillNineTest, FortyKillsDuringAPurgeLoseNoAcknowledgedDelete) {
  ServerGuard server(ServerGuard::kSingleUser, false);
  // The run may be a pipe's worth of lines (some 80 deletes) ahead of the
  // kill: room for that in every round.
  KillFixture data(10000);
  constexpr int kRounds = 40;
  std::mt19937 random(1224);
  int replayed_rounds = 0;
  uint64_t replayed = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(server.Start());
    const std::set<std::string> before = data.deleted;
    const size_t kill_after = 1 + random() % 10;
    ASSERT_TRUE(data.RunAndKill(server, kill_after)) << "the walk ended before the kill";
    std::unique_ptr<recmgr::DataFile> file;
    std::string why;
    ASSERT_EQ(recmgr::DataFile::Open(data.dir.File("E-MAIL.DAT"), file, why), 0) << why;
    replayed += file->replayed();
    replayed_rounds += file->replayed() > 0 ? 1 : 0;
    // This round's acknowledged deletes are gone, and no more records than
    // those and the deletes under way at a kill: the last round reads them
    // all.
    recmgr::Found found;
    for (const std::string& id : data.deleted)
      if (before.count(id) == 0)
        EXPECT_EQ(file->Find(0, recmgr::Seek::kEqual, id, 0, found), recmgr::kStatusKeyNotFound)
            << id;
    uint32_t count = 0;
    ASSERT_EQ(file->Count(count), 0);
    EXPECT_LE(count, 10000u - data.deleted.size());
    EXPECT_GE(count, 10000u - data.deleted.size() - data.not_deleted.size());
    if (round + 1 < kRounds) continue;
    std::vector<std::string> left;
    for (uint16_t s = file->Find(0, recmgr::Seek::kFirst, "", 0, found); s == 0;
         s = file->Find(0, recmgr::Seek::kAfter, std::string(found.place), found.seq, found))
      left.push_back(found.data);
    EXPECT_LE(data.ExpectAcknowledged(LeftIds(left)), static_cast<size_t>(kRounds));
  }
  RecordProperty("replayed_rounds", replayed_rounds);
  RecordProperty("replayed_changes", static_cast<int>(replayed));
  std::printf("%d of %d kills left deletes to replay (%llu in all)\n", replayed_rounds, kRounds,
              static_cast<unsigned long long>(replayed));
  // A kill within a group's few milliseconds of its deletes leaves them to
  // the log; at least some of the forty must have been replayed. PostgreSQL
  // commits each delete before it is acknowledged: nothing is left to replay.
  if (recmgr::testing::OnPostgreSql()) {
    EXPECT_EQ(replayed_rounds, 0);
  } else {
    EXPECT_GT(replayed_rounds, 0);
  }
  EXPECT_GE(data.deleted.size(), static_cast<size_t>(kRounds));
}

// A data file kept in PostgreSQL is shared by the record managers of several
// mail hosts at once: each of them answers every call from the database at
// the time of the call and commits each change before it acknowledges it, so
// every answer is what a server alone would give.
class SharedDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!recmgr::testing::OnPostgreSql())
      GTEST_SKIP() << "a data file is shared by several servers only in PostgreSQL";
  }
  // n records M0000.., the odd ones stale; the purge's lines on 2024-06-20.
  static std::vector<std::string> Mail(int n, std::string& lines, std::vector<std::string>& kept) {
    std::vector<std::string> records;
    for (int i = 0; i < n; ++i) {
      char id[7];
      std::snprintf(id, sizeof id, "M%04d", i);
      const bool stale = i % 2 == 1;
      records.push_back(MailRecord(id, stale ? MailDate{2020, 1, 1} : MailDate{2024, 6, 19}));
      lines += stale ? Deleting(id) : kRetained;
      if (!stale) kept.push_back(id);
    }
    return records;
  }
  // The data base of dir, removed from the database at the end of the test,
  // also when it fails.
  struct MadeIn {
    const TempDir& dir;
    ~MadeIn() { RemoveMailDataBase(dir, "E-MAIL.DAT"); }
  };
  // A boxsweep run in dir through the server on socket, started now.
  static std::unique_ptr<recmgr::testing::StartedProgram> Purge(const TempDir& dir,
                                                                const ServerGuard& server) {
    return std::make_unique<recmgr::testing::StartedProgram>(
        Binary("boxsweep"), std::vector<std::string>{}, dir.path(),
        std::map<std::string, std::optional<std::string>>{{"BOXSWEEP_TODAY", "2024-06-20"},
                                                          {"BTRCOMMAND", ""},
                                                          {"RECMGR_SOCKET", server.socket()}});
  }
};

TEST_F(SharedDatabaseTest, TwoServersPurgeTwoFilesAtOnce) {
  TempDir dirs[2];
  std::string lines[2];
  std::vector<std::string> kept[2];
  MadeIn made[2] = {{dirs[0]}, {dirs[1]}};
  for (int i = 0; i < 2; ++i) {
    MakeEmptyStore(dirs[i]);
    MakeMailDataBase(dirs[i], "E-MAIL.DAT", Mail(400 + 100 * i, lines[i], kept[i]));
  }
  ServerGuard first, second;
  auto a = Purge(dirs[0], first);
  auto b = Purge(dirs[1], second);
  RunResult runs[2] = {a->Wait(), b->Wait()};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].exit_code, 0) << runs[i].err;
    ExpectPurgeOutput(runs[i].out, lines[i]);
    EXPECT_EQ(Ids(SavedRecords(dirs[i], "E-MAIL.DAT")), kept[i]);
  }
}

// One call through channel; its status (the position block follows the file).
uint16_t Call(recmgr::ClientChannel& channel, uint16_t op, uint8_t* position,
              const std::string& data, const std::string& name = "") {
  recmgr::wire::Request r;
  r.op = op;
  r.data_length = static_cast<uint16_t>(data.size());
  r.data_capacity = static_cast<uint16_t>(std::max<size_t>(data.size(), 148));
  r.key_capacity = 61;
  r.position = position;
  r.data = {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
  r.name = name;
  std::vector<uint8_t> request, answer;
  recmgr::wire::EncodeRequest(r, request);
  recmgr::wire::Answer a;
  if (channel.Call(request, answer) != recmgr::ClientChannel::Outcome::kAnswered ||
      !recmgr::wire::DecodeAnswer(answer, a))
    return recmgr::kStatusIoError;
  std::memcpy(position, a.position, recmgr::wire::kPositionSize);
  return a.status;
}

TEST_F(SharedDatabaseTest, APurgeBesideAnotherServerInsertingIntoTheSameFile) {
  TempDir dir;
  MadeIn made{dir};
  MakeEmptyStore(dir);
  std::string lines;
  std::vector<std::string> kept;
  MakeMailDataBase(dir, "E-MAIL.DAT", Mail(600, lines, kept));
  ServerGuard purging, inserting;
  // New mail between the records the purge walks (M0000I after M0000), all
  // of it fresh: the purge keeps whatever of it it meets.
  std::vector<std::string> added;
  for (int i = 0; i < 600; i += 3) {
    char id[7];
    std::snprintf(id, sizeof id, "M%04dI", i);
    added.push_back(id);
  }
  recmgr::ClientChannel channel;
  uint8_t al = 0, position[128] = {};
  ASSERT_TRUE(channel.Open(inserting.socket(), recmgr::wire::kKindHello, al));
  ASSERT_EQ(Call(channel, recmgr::kOpOpen, position, "", dir.File("E-MAIL.DAT")), 0);
  std::vector<uint16_t> statuses;
  auto run = Purge(dir, purging);
  std::thread inserter([&] {
    for (const std::string& id : added)
      statuses.push_back(Call(channel, recmgr::kOpInsert, position, MailRecord(id, {2024, 6, 19})));
  });
  RunResult purged = run->Wait();
  inserter.join();
  EXPECT_EQ(statuses, std::vector<uint16_t>(added.size(), 0));
  EXPECT_EQ(Call(channel, recmgr::kOpClose, position, ""), 0);
  channel.Close();
  EXPECT_EQ(purged.exit_code, 0) << purged.err;
  // Every stale record is deleted, each delete succeeds, and nothing else is
  // deleted; of the new mail the purge keeps what it met.
  std::string deleted, expected_deleted;
  size_t retained = 0;
  const std::string out = AfterBanner(purged.out);
  for (size_t at = 0, end; (end = out.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = out.substr(at, end + 2 - at);
    if (line == kRetained)
      ++retained;
    else if (line != "Packing Ndx File\r\n")
      deleted += line;
  }
  for (size_t at = 0, end; (end = lines.find("\r\n", at)) != std::string::npos; at = end + 2)
    if (lines.compare(at, end + 2 - at, kRetained) != 0)
      expected_deleted += lines.substr(at, end + 2 - at);
  EXPECT_EQ(deleted, expected_deleted);
  EXPECT_GE(retained, kept.size());
  EXPECT_LE(retained, kept.size() + added.size());
  std::vector<std::string> left = kept;
  left.insert(left.end(), added.begin(), added.end());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Ids(SavedRecords(dir, "E-MAIL.DAT")), left);
}

}  // namespace
}  // namespace e2e
