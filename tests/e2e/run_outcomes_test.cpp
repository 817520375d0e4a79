// How a boxsweep run ends, run for real: each cause has its exit code, a
// damaged store is repaired without a person under --preen, and a signal
// stops the run with the record manager it loaded stopped too.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

constexpr char kToday[] = "2024-06-20";

// A store flagged "G" whose middle record holds an illegal mark: the rebuild
// meets the damage and asks whether to cut the file there. Cutting would
// lose C1 behind it.
constexpr char kDamagedStore[] =
    "store flag=G\nstructure\n  TO FILELIST\nend\n"
    "record A1\n  \"a\" { file A.TXT }\nend\n"
    "record B1\n  \"b\" raw FD 51\nend\n"
    "record C1\n  \"c\" { file C.TXT }\nend\n";

class RunOutcomesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeMailDataBase(dir_, "E-mail.dat",
                     {MailRecord("A1", {2024, 6, 19}), MailRecord("C1", {2024, 6, 19})});
  }
  RunResult Boxsweep(const std::vector<std::string>& args,
                     std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("BOXSWEEP_TODAY", kToday);
    env.emplace("BTRCOMMAND", "");
    return RunProgram(Binary("boxsweep"), args, dir_.path(), env);
  }
  RunResult Ndx(const std::vector<std::string>& args) {
    return RunProgram(Binary("ndx"), args, dir_.path());
  }
  TempDir dir_;
  ServerGuard server_;
};

TEST_F(RunOutcomesTest, PreenRepairsADamagedStoreWithoutAPerson) {
  MakeStore(dir_, "e-mail.msg", kDamagedStore);
  const std::string damaged = ReadFile(dir_.File("e-mail.msg"));

  // Unattended without --preen: the end of input aborts at the first
  // question, before the repair writes anything.
  RunResult plain = Boxsweep({});
  EXPECT_EQ(plain.exit_code, 5) << plain.err;
  EXPECT_EQ(ReadFile(dir_.File("e-mail.msg")), damaged);

  enum class Form { kOption, kSetting, kInputClosed };
  for (Form form : {Form::kOption, Form::kSetting, Form::kInputClosed}) {
    SCOPED_TRACE(static_cast<int>(form));
    WriteFile(dir_.File("e-mail.msg"), damaged);
    RunResult run;
    if (form == Form::kOption) run = Boxsweep({"--preen"});
    if (form == Form::kSetting) run = Boxsweep({}, {{"BOXSWEEP_PREEN", "1"}});
    if (form == Form::kInputClosed) {
      // Standard input not at its end but closed altogether.
      run = RunProgram("/bin/sh", {"-c", "exec 0<&-; exec \"$0\" --preen", Binary("boxsweep")},
                       dir_.path(), {{"BOXSWEEP_TODAY", kToday}, {"BTRCOMMAND", ""}});
    }
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(
        run.err.find("BOXSWEEP --preen: Damaged file. Will attempt to rebuild it - continued"),
        std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("Do you want to truncate the file here? N\r\nSkipping over this data:"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Processing Record C1\r\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Packing Ndx File\r\n"), std::string::npos) << run.out;
    RunResult check = Ndx({"check", "e-mail.msg"});
    EXPECT_EQ(check.exit_code, 0) << check.out;
    // The records on both sides of the damage are kept.
    RunResult list = Ndx({"list", "e-mail.msg"});
    EXPECT_NE(list.out.find("A1"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("C1"), std::string::npos) << list.out;
  }
}

// Opening a damaged store would rebuild its index: a dry run leaves it as it
// is, says why it cannot tell more, and its exit code says the store was not
// swept.
TEST_F(RunOutcomesTest, ADryRunDoesNotRepairTheStore) {
  MakeStore(dir_, "e-mail.msg", kDamagedStore);
  const std::string damaged = ReadFile(dir_.File("e-mail.msg"));
  RunResult run = Boxsweep({"--dry-run", "--preen"});
  EXPECT_EQ(run.exit_code, 4) << run.err;
  EXPECT_NE(run.out.find("Would first rebuild the index of the damaged message store"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(ReadFile(dir_.File("e-mail.msg")), damaged);
}

// Opening a store whose pack was cut short would finish that pack (or delete
// a journal that is done with): a dry run touches neither file, and a file at
// the journal's name that is not the store's journal is not taken for one.
TEST_F(RunOutcomesTest, ADryRunDoesNotFinishAPackCutShort) {
  MakeStore(dir_, "e-mail.msg",
            "structure\n  TO FILELIST\nend\n"
            "record A1 capacity=400\n  \"a\" { }\nend\n"
            "record C1\n  \"c\" { }\nend\n");
  const std::string pristine = ReadFile(dir_.File("e-mail.msg"));
  WriteFile(dir_.File("e-mail.jnl"), "not a whole journal");
  RunResult notOne = Boxsweep({"--dry-run"});
  EXPECT_EQ(notOne.out.find("Would first finish the pack"), std::string::npos) << notOne.out;
  EXPECT_EQ(ReadFile(dir_.File("e-mail.msg")), pristine);
  EXPECT_EQ(ReadFile(dir_.File("e-mail.jnl")), "not a whole journal");

  // A pack killed once the flag "G" is written: its journal waits.
  std::filesystem::remove(dir_.File("e-mail.jnl"));
  RunResult cut = RunProgram(Binary("ndx"), {"pack", "e-mail.msg"}, dir_.path(),
                             {{"BOXSWEEP_FAULTS", "path=e-mail.msg,kill_after_writes=1"}});
  ASSERT_NE(cut.exit_code, 0);
  const std::string store = ReadFile(dir_.File("e-mail.msg"));
  const std::string journal = ReadFile(dir_.File("e-mail.jnl"));
  ASSERT_EQ(store[10], 'G');
  RunResult run = Boxsweep({"--dry-run"});
  EXPECT_EQ(run.exit_code, 4) << run.err;
  EXPECT_NE(run.out.find("Would first finish the pack of the message store that was cut short"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(ReadFile(dir_.File("e-mail.msg")), store);
  EXPECT_EQ(ReadFile(dir_.File("e-mail.jnl")), journal);
}

// A pack that fails is not a night's work done, also when the person at the
// keyboard continues after its report: the journal cannot be written (the
// store stays as it was), or the disk fills once the records move (the next
// opening finishes the pack).
TEST_F(RunOutcomesTest, AFailedPackLeavesTheStoreNotSwept) {
  MakeStore(dir_, "e-mail.msg",
            "structure\n  TO FILELIST\nend\n"
            "record A1 capacity=400\n  \"a\"\nend\n"
            "record GONE entry=deleted\n  \"g\"\nend\n"
            "record C1\n  \"c\"\nend\n");
  const std::string store = ReadFile(dir_.File("e-mail.msg"));
  for (const char* faults : {"path=e-mail.jnl,efbig=10", "path=e-mail.msg,enospc=1"}) {
    SCOPED_TRACE(faults);
    WriteFile(dir_.File("e-mail.msg"), store);
    RunResult run =
        RunProgram(Binary("boxsweep"), {"--report", "r.json"}, dir_.path(),
                   {{"BOXSWEEP_TODAY", kToday}, {"BTRCOMMAND", ""}, {"BOXSWEEP_FAULTS", faults}},
                   std::string(20, 'C'));
    EXPECT_EQ(run.exit_code, 4) << run.err;
    EXPECT_NE(run.out.find("Packing Ndx File\r\n"), std::string::npos) << run.out;
    EXPECT_NE(ReadFile(dir_.File("r.json")).find("\n  \"exit_code\": 4,\n"), std::string::npos);
  }
  // The next run finishes or makes the pack and is done.
  RunResult next = Boxsweep({});
  EXPECT_EQ(next.exit_code, 0) << next.err;
}

// Outside the repair no answer is known: --preen aborts at the question.
TEST_F(RunOutcomesTest, PreenAbortsAtAQuestionWithoutASafeAnswer) {
  MakeStore(dir_, "e-mail.msg",
            "structure\n  TO FILELIST\nend\n"
            "record A1 capacity=400\n  \"a\" { file A.TXT }\nend\n"
            "record OLD\n  \"o\" { file O.TXT }\nend\n"
            "record C1\n  \"c\" { file C.TXT }\nend\n");
  const std::string store = ReadFile(dir_.File("e-mail.msg"));
  // Every read beyond the structure block fails.
  RunResult run =
      Boxsweep({"--preen"}, {{"BOXSWEEP_FAULTS", "path=e-mail.msg,eio_read=60-100000"}});
  EXPECT_EQ(run.exit_code, 5) << run.err;
  EXPECT_NE(run.err.find(" - aborted: no safe answer without a person"), std::string::npos)
      << run.err;
  EXPECT_EQ(ReadFile(dir_.File("e-mail.msg")), store);
}

// A run waiting at a question is stopped by each of the three signals: it
// ends with the stop's exit code and stops the record manager it loaded.
TEST(RunStopTest, SignalsStopTheRunAndTheRecordManagerItLoaded) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    ServerGuard guard(ServerGuard::kSingleUser, false);  // removes what the run starts
    MakeMailDataBase(dir, "E-mail.dat", {MailRecord("A1", {2024, 6, 19})});
    MakeStore(dir, "e-mail.msg", kDamagedStore);
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(input[0], 0);
      close(input[1]);
      const int out = open(dir.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      if (chdir(dir.path().c_str()) != 0) _exit(99);
      setenv("BOXSWEEP_TODAY", kToday, 1);
      unsetenv("BTRCOMMAND");
      const std::string program = Binary("boxsweep");
      execl(program.c_str(), program.c_str(), "--report", "stopped.json",
            static_cast<char*>(nullptr));
      _exit(98);
    }
    close(input[0]);
    // The damaged store's question: the run waits for a key that never comes.
    bool asked = false;
    for (int i = 0; i < 1000 && !asked; ++i) {
      asked = ReadFile(dir.File("out")).find("Damaged file") != std::string::npos;
      if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(asked) << ReadFile(dir.File("out"));
    // Standard output, a file here and so held, is out before the question
    // on standard error, in its place.
    const std::string atQuestion = ReadFile(dir.File("out"));
    const size_t retained = atQuestion.find("Retaining Record on data base \r\n");
    EXPECT_NE(retained, std::string::npos) << atQuestion;
    EXPECT_LT(retained, atQuestion.find("Damaged file")) << atQuestion;
    EXPECT_TRUE(recmgr::testing::Answers(guard.socket()));
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(input[1]);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 6) << ReadFile(dir.File("out"));
    // Nothing written before the signal is lost; the end's summary follows it.
    const std::string stopped = ReadFile(dir.File("out"));
    EXPECT_EQ(stopped.compare(0, atQuestion.size(), atQuestion), 0) << stopped;
    EXPECT_NE(stopped.find("BOXSWEEP: ", atQuestion.size()), std::string::npos) << stopped;
    EXPECT_FALSE(recmgr::testing::Answers(guard.socket()));
    // The stopped run still reports, with its exit code.
    EXPECT_NE(ReadFile(dir.File("stopped.json")).find("\n  \"exit_code\": 6,\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace e2e
