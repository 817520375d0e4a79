/*
 * Raises real signals and marks breaks by hand, then checks when the handlers run and how the
 * process ends. Bodies that end the process run in the child of EXPECT_EXIT, where the exit code
 * names the path taken: 42 from the break handler, 1 when the body ran on to its last line. The
 * other tests share the counter and handlers of this process, so they put the default handler back
 * with nullptr.
 */
#include "platform/interrupts.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/dos_files.h"
#include "platform/dos_process.h"

namespace platform {
namespace {

void BreakExits42() { _exit(42); }
int breaks = 0;
void CountBreak() { ++breaks; }

TEST(InterruptsDeathTest, SignalActsAsCtrlCAtTheNextService) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    auto body = [&] {
      SetBreakHandler(&BreakExits42);
      raise(sig);
      write(2, "still running;", 14);  // nothing happens at the signal itself
      DosCurrentDrive();
      _exit(1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(42), "^still running;$") << sig;
  }
}

TEST(InterruptsTest, PendingBreakIsActedOnOnce) {
  SetBreakHandler(&CountBreak);
  breaks = 0;
  CheckBreak();
  EXPECT_EQ(breaks, 0);
  RaiseBreak();
  // Two breaks before one service call count as one: the pending state is a flag, not a queue.
  RaiseBreak();
  uint16_t h;
  DosOpen("no such file", 0, h);
  EXPECT_EQ(breaks, 1);
  DosOpen("no such file", 0, h);
  EXPECT_EQ(breaks, 1);
  // Taken, a Ctrl-C waits no more until it is put back.
  RaiseBreak();
  EXPECT_TRUE(BreakPending());
  EXPECT_TRUE(TakeBreak());
  EXPECT_FALSE(BreakPending());
  EXPECT_FALSE(TakeBreak());
  // The count stays at 1 because TakeBreak cleared the break without calling the handler.
  DosOpen("no such file", 0, h);
  EXPECT_EQ(breaks, 1);
  RaiseBreak();
  DosOpen("no such file", 0, h);
  EXPECT_EQ(breaks, 2);
  SetBreakHandler(nullptr);
}

TEST(InterruptsDeathTest, DefaultBreakRunsTheExitProcsAndEndsWithZero) {
  auto body = [&] {
    AddExitProc([] { write(2, "exit procs", 10); });
    SetBreakHandler(nullptr);
    RaiseBreak();
    CheckBreak();
    _exit(1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "^exit procs$");
}

TEST(InterruptsDeathTest, BlockingReadEndsAtASignal) {
  // The signal may come before the read starts; it is repeated until the
  // read is interrupted and the break handler ends the process.
  auto body = [&] {
    SetBreakHandler(&BreakExits42);
    // The write end stays open, so the read blocks instead of finding the end of input.
    int fds[2];
    if (pipe(fds) != 0) _exit(3);
    // Taken before the thread starts, so that the signal goes to the thread that reads.
    pthread_t reader = pthread_self();
    std::thread([reader] {
      for (;;) {
        pthread_kill(reader, SIGTERM);
        usleep(10000);
      }
    }).detach();
    char c;
    uint16_t read;
    DosRead(static_cast<uint16_t>(fds[0]), &c, 1, read);
    _exit(1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(42), "");
}

void DivideByZeroMessage() {
  // 18 bytes: 2 + 14 + 2.
  write(2, "\r\nDivide by zero\r\n", 18);
  _exit(255);
}
void DivideReturns() {}

TEST(InterruptsDeathTest, SigfpeIsTheDivideError) {
  auto body1 = [&] {
    SetDivideErrorHandler(&DivideByZeroMessage);
    raise(SIGFPE);
    _exit(1);
  };
  EXPECT_EXIT(body1(), ::testing::ExitedWithCode(255), "^\r\nDivide by zero\r\n$");
  auto body2 = [&] {
    SetDivideErrorHandler(&DivideReturns);  // a divide error cannot be resumed
    raise(SIGFPE);
    _exit(1);
  };
  EXPECT_EXIT(body2(), ::testing::ExitedWithCode(255), "");
  SetDivideErrorHandler(&DivideReturns);
  EXPECT_EQ(DivideErrorHandler(), &DivideReturns);
  SetDivideErrorHandler(nullptr);
  // After nullptr the getter yields a default handler, not null.
  EXPECT_NE(DivideErrorHandler(), nullptr);
}

}  // namespace
}  // namespace platform
