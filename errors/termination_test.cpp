/*
 * Checks how a program ends: the order of the termination procedures, the exit code, and the ends
 * that come from a signal, a failed write or a division by zero. Each end happens in a child
 * process under EXPECT_EXIT, which first starts the modules, then redirects its output and
 * registers procedures that leave marks on standard error. The parent compares the exit code and
 * reads the marks back. Where an end should come before the last statement, a Halt(9) there gives
 * the test away if it does not.
 */
#include "errors/termination.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "errors/death_output.h"
#include "errors/report_error.h"
#include "platform/interrupts.h"
#include "storage/dos_storage.h"
#include "text/strings.h"
#include "text/text_streams.h"

namespace {

using ::testing::ExitedWithCode;

using TerminationTest = HaltTest;

// A TermProc takes no arguments, so the number is a template argument and each N makes a procedure
// of its own.
template <int N>
void WriteNumber() {
  std::fprintf(stderr, "%d ", N);
}

// Ten is more than the eight slots hold: 9 and 10 go on the overflow list, whose newest node comes
// first. RunTermProcs walks that list, which brings count from 10 down to 8, and then runs slots 8
// to 1.
void RegisterOneToTen() {
  AddTermProc(WriteNumber<1>);
  AddTermProc(WriteNumber<2>);
  AddTermProc(WriteNumber<3>);
  AddTermProc(WriteNumber<4>);
  AddTermProc(WriteNumber<5>);
  AddTermProc(WriteNumber<6>);
  AddTermProc(WriteNumber<7>);
  AddTermProc(WriteNumber<8>);
  AddTermProc(WriteNumber<9>);
  AddTermProc(WriteNumber<10>);
}

// The second call finds the terminating flag set and returns, and the procedures do not run again
// during Halt either.
TEST_F(TerminationTest, TenProceduresRunNewestFirstAndOnlyOnce) {
  EXPECT_EXIT(
      {
        InitDosStorage();
        out_.Redirect(2);
        RegisterOneToTen();
        RunTermProcs();
        RunTermProcs();
        Halt(4);
      },
      ExitedWithCode(4), "");
  EXPECT_EQ(out_.Read(2), "10 9 8 7 6 5 4 3 2 1 ");
}

// The first Halt has cleared exitHook by now, so this one goes straight to DosExit with 6 and the
// procedure registered before it never runs.
void HaltAgain() {
  std::fputs("again ", stderr);
  Halt(6);
}

// A second halt while the first one runs the procedures (a second Ctrl-C, a
// halt from inside a procedure) ends the process at once with its own code.
TEST_F(TerminationTest, HaltFromATerminationProcedureEndsAtOnce) {
  EXPECT_EXIT(
      {
        InitDosStorage();
        out_.Redirect(2);
        AddTermProc(WriteNumber<1>);
        AddTermProc(HaltAgain);
        AddTermProc(WriteNumber<3>);
        Halt(0);
      },
      ExitedWithCode(6), "");
  EXPECT_EQ(out_.Read(2), "3 again ");
}

TEST_F(TerminationTest, ExitCodeIsTheLowByte) {
  // The last two have bits above the low byte: 0x0107 ends with 7 and 0xFF00 with 0.
  for (uint16_t code : {0, 1, 200, 255, 0x0107, 0xFF00}) {
    EXPECT_EXIT(
        {
          InitDosStorage();
          Halt(code);
        },
        ExitedWithCode(code & 0xFF), "")
        << code;
  }
}

TEST_F(TerminationTest, CtrlCEndsWithZeroAfterTheTerminationProcedures) {
  EXPECT_EXIT(
      {
        InitDosStorage();
        out_.Redirect(2);
        AddTermProc(WriteNumber<1>);
        std::raise(SIGINT);
        platform::CheckBreak();
        std::fputs("not ended", stderr);
        Halt(9);
      },
      ExitedWithCode(0), "");
  EXPECT_EQ(out_.Read(2), "1 ");
}

// A program that installs its own halt codes gets them from every end the
// library chooses itself, after the termination procedures; a normal Halt
// keeps its own code.
TEST_F(TerminationTest, InstalledHaltCodesEndTheLibrarysOwnEnds) {
  enum class End { kAbortKey, kEndOfInput, kCtrlC, kWriteFailure, kHalt };
  struct Case {
    End end;
    int exitCode;
  } cases[] = {{End::kAbortKey, 5},
               {End::kEndOfInput, 5},
               {End::kCtrlC, 6},
               {End::kWriteFailure, 7},
               {End::kHalt, 9}};
  for (const Case& c : cases) {
    out_.Reset();
    // The two question cases differ only in their input: an x, or nothing to read, which counts as
    // an abort too.
    out_.SetInput(c.end == End::kAbortKey ? "x" : "");
    EXPECT_EXIT(
        {
          InitDosStorage();
          StartReportError();
          out_.RedirectAll();
          SetHaltCodes(HaltCodes{.aborted = 5, .stopped = 6, .writeFailed = 7});
          AddTermProc(WriteNumber<1>);
          switch (c.end) {
            case End::kAbortKey:
            case End::kEndOfInput:
              ReportError(ConstStr("Disk trouble"));
              break;
            case End::kCtrlC:
              std::raise(SIGTERM);
              platform::CheckBreak();
              break;
            case End::kWriteFailure:
              WriteStr(99, "lost");
              break;
            case End::kHalt:
              break;
          }
          Halt(9);
        },
        ExitedWithCode(c.exitCode), "")
        << static_cast<int>(c.end);
    // A search rather than a comparison, because the question cases write their prompt to standard
    // error before the mark.
    EXPECT_NE(out_.Read(2).find("1 "), std::string::npos) << static_cast<int>(c.end);
  }
}

void RaiseTheEndingCode() {
  std::fprintf(stderr, "ending %d ", EndingCode());
  // Halt stores its code before the exit procedures run and reads it again afterwards, so 3
  // becomes 13.
  SetEndingCode(static_cast<uint8_t>(EndingCode() + 10));
}

// A termination procedure sees the code the program ends with and may change
// it (a report it could not write).
TEST_F(TerminationTest, ATerminationProcedureMayChangeTheEndingCode) {
  EXPECT_EXIT(
      {
        InitDosStorage();
        out_.Redirect(2);
        AddTermProc(RaiseTheEndingCode);
        Halt(3);
      },
      ExitedWithCode(13), "");
  EXPECT_EQ(out_.Read(2), "ending 3 ");
}

// Taken before InitDosStorage, since StartTermination puts its own handler in place. It is a
// global because a termination procedure can be handed nothing.
platform::InterruptHandler vectorBeforeStart = nullptr;
void CheckVectorRestored() {
  std::fputs(platform::DivideErrorHandler() == vectorBeforeStart ? "restored" : "not restored",
             stderr);
}

// A real integer division by zero, which the machine traps; kept out of the
// optimiser's and the sanitizer's reach.
#if defined(__GNUC__)
__attribute__((noinline, no_sanitize("undefined")))
#endif
int Divide(int a, int b) {
  volatile int dividend = a;
  volatile int divisor = b;
  return dividend / divisor;
}

TEST_F(TerminationTest, DivisionByZeroWritesItsTextAndEndsWith255) {
  for (bool real : {false, true}) {
    out_.Reset();
    EXPECT_EXIT(
        {
          platform::InstallInterrupts();
          vectorBeforeStart = platform::DivideErrorHandler();
          InitDosStorage();
          out_.Redirect(2);
          AddTermProc(CheckVectorRestored);
          if (real) {
            // Printing the quotient gives the division a use.
            std::fprintf(stderr, "%d", Divide(7, 0));
          } else {
            std::raise(SIGFPE);
          }
          std::fputs("not ended", stderr);
          Halt(9);
        },
        ExitedWithCode(255), "");
    // The handler writes its text before it calls Halt, and Halt puts the earlier handler back
    // before the procedures run, hence this order.
    EXPECT_EQ(out_.Read(2), "\r\nDivide by zero\r\nrestored") << (real ? "real" : "raised");
  }
}

}  // namespace
