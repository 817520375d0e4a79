// boxsweep killed with SIGKILL at random points of its pack of a store of a
// few thousand records: after every kill the next run completes unattended,
// asks nothing, and every live record is byte-identical under its own name.
//
// The kill points come from the platform's fault injection
// (kill_after_writes=N, N drawn from all the writes of a pack, some of those
// writes torn), a few from a second kill while the first is being finished,
// and a few from outside after a random delay.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "tests/e2e/store_crash_support.h"

namespace e2e {
namespace {

constexpr int kRecords = 3000;
// Every build runs the full count but the sanitizer build, whose programs run
// several times slower: there a sample of the same kill points keeps the test
// within its time.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kFaultRounds = 50;
#else
constexpr int kFaultRounds = 200;
#endif
constexpr int kSecondKillEvery = 5;  // every fifth round also kills the run that finishes
constexpr int kExternalRounds = 20;

std::string KillAfter(uint32_t writes) {
  return "path=e-mail,kill_after_writes=" + std::to_string(writes);
}

// boxsweep started in dir with nothing on standard input; killed and reaped
// at the end of the scope if it still runs.
class Child {
 public:
  explicit Child(const std::string& dir) {
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      setenv("BOXSWEEP_TODAY", kToday, 1);
      setenv("BTRCOMMAND", "", 1);
      if (chdir(dir.c_str()) != 0) _exit(126);
      const std::string program = Binary("boxsweep");
      execl(program.c_str(), "boxsweep", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // kill -9 now; TRUE when it was still running (the kill landed).
  bool Kill() {
    kill(pid_, SIGKILL);
    return !WIFEXITED(Wait());
  }

 private:
  int Wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }
  pid_t pid_ = -1;
};

class StoreKillTest : public StoreCrashTest {
 protected:
  bool Killed(const RunResult& r) const { return r.exit_code == -1; }

  // The number of writes of a whole pack: the largest N after which the run
  // is still killed.
  uint32_t WritesOfAPack() {
    uint32_t killed = 0, survived = 1u << 16;
    while (survived - killed > 1) {
      const uint32_t n = (killed + survived) / 2;
      Restore();
      (Killed(Boxsweep(KillAfter(n))) ? killed : survived) = n;
    }
    Restore();
    return killed;
  }
};

TEST_F(StoreKillTest, EveryKillDuringAPackIsRecoveredUnattended) {
  MakeMailDirectory(kRecords, 20240620);
  const uint32_t writes = WritesOfAPack();
  ASSERT_GE(writes, 10u) << "a pack of this store writes more than that";
  std::mt19937 random(4711);

  // After a kill the store is flagged G (mid-pack), or flagged O with the
  // journal beside it (the journal not yet whole, or the pack done).
  int recovered = 0, midPack = 0, flaggedO = 0, secondKills = 0;
  for (int round = 0; round < kFaultRounds; ++round) {
    const uint32_t n = 1 + random() % writes;
    std::string faults = KillAfter(n);
    // Half of the kills tear the write they come after.
    if (random() % 2 == 0)
      faults += ",short_write=" + std::to_string(n) + ":" + std::to_string(random() % 70000);
    const std::string what = "round " + std::to_string(round) + ": " + faults;
    Restore();
    ASSERT_TRUE(Killed(Boxsweep(faults))) << what;
    if (Flag() == 'G') {
      ++midPack;
      EXPECT_TRUE(JournalExists()) << what << ": a store flagged G without its journal";
    } else if (JournalExists()) {
      ++flaggedO;
    }
    // The run that finishes the pack is killed too, now and then.
    if (round % kSecondKillEvery == 0 && Killed(Boxsweep(KillAfter(1 + random() % 40)))) {
      ++secondKills;
    }
    ExpectRecovered(what);
    if (HasFailure()) break;
    ++recovered;
  }
  std::printf(
      "[ crash    ] %u writes in a pack; %d of %d rounds killed and recovered "
      "(%d left flagged G, %d flagged O beside a journal, %d killed again while finishing)\n",
      writes, recovered, kFaultRounds, midPack, flaggedO, secondKills);
  EXPECT_GT(midPack, kFaultRounds / 4) << "the kills must land among the moves";
  EXPECT_GT(flaggedO, 0) << "the kills must land while the journal is written";
}

TEST_F(StoreKillTest, KillsFromOutsideAfterARandomDelay) {
  MakeMailDirectory(kRecords, 20240621);
  // How long a whole run takes, to spread the kills over it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Boxsweep().exit_code, 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  std::mt19937 random(1147);
  int landed = 0, recovered = 0;
  for (int round = 0; round < kExternalRounds; ++round) {
    Restore();
    const auto delay = std::chrono::microseconds(random() % (span.count() + 1));
    {
      Child run(dir_.path());
      std::this_thread::sleep_for(delay);
      landed += run.Kill();
    }
    ExpectRecovered("external kill after " + std::to_string(delay.count()) + " us");
    if (HasFailure()) break;
    ++recovered;
  }
  std::printf("[ crash    ] %d of %d external kills landed; %d rounds recovered\n", landed,
              kExternalRounds, recovered);
}

}  // namespace
}  // namespace e2e
