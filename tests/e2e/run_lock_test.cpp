// One run per mail directory at a time, and a record manager stopped only
// when nobody else uses it: two runs started together on one mail directory
// each do the whole night's work or stand back with exit code 8, having
// changed nothing; runs on two mail directories that share one record manager
// both do their work. Nothing is lost either way.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

using recmgr::testing::StartedProgram;

// Cheap rounds: the mail directories are tiny, so each round costs a few
// program starts. Fewer under the sanitizers, where each start costs more.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kRounds = 15;
#else
constexpr int kRounds = 100;
#endif
constexpr int kRecords = 12;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The promise after the runs of a round: the data base holds exactly the
// records mailgen says stay, their files are all there, and (once a run did
// the whole night's work) the files of the dropped messages are gone.
void ExpectNightDone(const TempDir& dir, bool purged) {
  std::vector<std::string> ids;
  for (const std::string& r : SavedRecords(dir, "s/mail/E-MAIL.DAT")) ids.push_back(MsgIdOf(r));
  std::vector<std::string> kept = Lines(ReadFile(dir.File("s/kept-ids.txt")));
  std::sort(ids.begin(), ids.end());
  std::sort(kept.begin(), kept.end());
  if (purged) EXPECT_EQ(ids, kept);
  for (const std::string& k : kept)
    EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), k)) << "kept record " << k << " lost";
  for (const std::string& f : Lines(ReadFile(dir.File("s/kept-files.txt"))))
    EXPECT_TRUE(std::filesystem::exists(dir.File("s/mail/" + f))) << "kept file " << f << " lost";
  if (!purged) return;
  for (const std::string& f : Lines(ReadFile(dir.File("s/gone-files.txt"))))
    EXPECT_FALSE(std::filesystem::exists(dir.File("s/mail/" + f))) << f << " not deleted";
}

// The record manager the runs loaded has gone once the last of them ended.
void ExpectRecordManagerGone(const std::string& socket) {
  bool answers = true;
  for (int i = 0; i < 500 && (answers = recmgr::testing::Answers(socket)); ++i) Pause(10);
  EXPECT_FALSE(answers) << "the record manager the runs loaded is still running";
}

// Another run holds the mail directory past the wait: the run ends with exit
// code 8 and one line that names the directory and the holder, before it
// loads a record manager or opens the data base; not a record, not a file,
// not a byte of the store changes.
TEST(RunLockTest, ARunThatFindsItsMailDirectoryHeldChangesNothing) {
  ServerGuard guard;  // a resident record manager that would serve the purge
  TempDir dir;
  MakeSampleMailDirectory(dir, kRecords);
  const std::string mail = std::filesystem::canonical(dir.File("s/mail"));
  const std::map<std::string, std::string> before = MailFiles(mail);
  const std::vector<std::string> records = SavedRecords(dir, "s/mail/E-MAIL.DAT");
  ASSERT_FALSE(Lines(ReadFile(dir.File("s/gone-files.txt"))).empty()) << "nothing to delete";
  const int held = open(mail.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  for (const char* option : {"", "--dry-run"}) {
    SCOPED_TRACE(option);
    std::vector<std::string> args;
    if (option[0] != '\0') args.push_back(option);
    RunResult run = RunProgram(Binary("boxsweep"), args, mail,
                               {{"BOXSWEEP_TODAY", "2024-06-20"}, {"BOXSWEEP_LOCK_WAIT", "0.3"}});
    EXPECT_EQ(run.exit_code, 8) << run.out << run.err;
    EXPECT_EQ(run.err, "BOXSWEEP: the mail directory " + mail + " is held by another run (pid " +
                           std::to_string(getpid()) + "); nothing was done.\n");
    EXPECT_EQ(run.out.find("Deleting"), std::string::npos) << run.out;
  }
  close(held);
  EXPECT_EQ(SavedRecords(dir, "s/mail/E-MAIL.DAT"), records);
  EXPECT_EQ(MailFiles(mail), before);
  // Let go, the same run does the night's work.
  RunResult run = RunProgram(Binary("boxsweep"), {}, mail, {{"BOXSWEEP_TODAY", "2024-06-20"}});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  ExpectNightDone(dir, true);
}

// Two runs at once on one mail directory, each loading the record manager
// itself: the first to hold the directory purges and sweeps it; the other
// waits for it and then finds nothing left to do, or stands back with exit
// code 8 when the wait is short. Neither fails the night for no fault, and
// neither stops the record manager under the other.
TEST(RunLockTest, TwoRunsAtOnceOnOneMailDirectoryEndZeroOrEightAndLoseNothing) {
  ServerGuard guard(ServerGuard::kSingleUser, false);
  std::map<int, int> codes;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    MakeSampleMailDirectory(dir, kRecords);
    const std::string mail = dir.File("s/mail");
    // Every third round the wait is too short for the other run to finish.
    auto env = LoadingRunEnvironment();
    if (round % 3 == 2) env["BOXSWEEP_LOCK_WAIT"] = "0";
    StartedProgram first(Binary("boxsweep"), {}, mail, env);
    StartedProgram second(Binary("boxsweep"), {}, mail, env);
    const RunResult results[] = {first.Wait(), second.Wait()};
    bool done = false;
    for (const RunResult& r : results) {
      ++codes[r.exit_code];
      EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 8) << r.exit_code << "\n" << r.out << r.err;
      done = done || r.exit_code == 0;
    }
    EXPECT_TRUE(done) << "neither run did the night's work";
    ExpectNightDone(dir, done);
    ExpectRecordManagerGone(guard.socket());
    if (HasFailure()) break;
  }
  std::string seen;
  for (auto [code, n] : codes) seen += " exit " + std::to_string(code) + ": " + std::to_string(n);
  RecordProperty("exit_codes", seen);
}

// Runs on two mail directories at once share the one record manager that
// the first of them loaded: when that run ends and stops it, the other still
// has its data base open on it, so the record manager stays until the other
// run has gone. Both do the whole night's work, every round.
TEST(RunLockTest, RunsOnTwoMailDirectoriesSharingOneRecordManagerBothEndZero) {
  ServerGuard guard(ServerGuard::kSingleUser, false);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TempDir one, two;
    MakeSampleMailDirectory(one, kRecords);
    // The second directory is larger, so its run is still at work when the
    // first one ends.
    MakeSampleMailDirectory(two, round % 2 == 0 ? 4 * kRecords : kRecords);
    StartedProgram first(Binary("boxsweep"), {}, one.File("s/mail"), LoadingRunEnvironment());
    StartedProgram second(Binary("boxsweep"), {}, two.File("s/mail"), LoadingRunEnvironment());
    for (StartedProgram* p : {&first, &second}) {
      RunResult r = p->Wait();
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    ExpectNightDone(one, true);
    ExpectNightDone(two, true);
    ExpectRecordManagerGone(guard.socket());
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace e2e
