/*
 * Checks what a failure report writes, which answers end the program and with which exit code. A
 * test whose report may end the program runs it in a child process through EXPECT_EXIT; the parent
 * then reads the redirected output back through out_. A Halt(7) after the report tells a continue
 * from an abort, which ends with 0 or, for FatalError, 1.
 */
#include "errors/report_error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "errors/death_output.h"
#include "errors/termination.h"
#include "storage/dos_storage.h"
#include "text/strings.h"

namespace {

using ::testing::ExitedWithCode;

const std::string kQuestion = ". Press C to continue, anything else to abort.";

// ConsoleAskAbort writes an empty line before the text, hence the line end in front as well.
std::string Prompt(const std::string& message) { return "\r\n" + message + kQuestion + "\r\n"; }

using ReportErrorTest = HaltTest;

// AbortWanted takes an empty message for an abort before it gets to AskAbort, so no key is read.
TEST_F(ReportErrorTest, EmptyMessageEndsTheProgramWithoutAQuestion) {
  EXPECT_EXIT(
      {
        InitDosStorage();
        out_.RedirectAll();
        ReportError(ConstStr(""));
      },
      ExitedWithCode(0), "");
  EXPECT_EQ(out_.Read(1), "");
  EXPECT_EQ(out_.Read(2), "");
}

// The answer decides: C or c continues (the program then ends with 7 of its
// own), every other key - an extended one, a key read at the end of input -
// aborts with exit code 0. Keys above 400 are not answers at all.
TEST_F(ReportErrorTest, TheAnswerKeyDecidesBetweenContinueAndAbort) {
  struct Case {
    // An extended key is a NUL and a second byte, with 256 added to that byte for its code: 256 +
    // 200 = 456 for \xC8. Such strings give their length because the NUL would end them, and the c
    // has a literal of its own because the hex escape would take it in as a digit.
    std::string keys;
    int exitCode;
  } cases[] = {
      {"c", 7},
      {"C", 7},
      {"x", 0},
      {"N", 0},
      {std::string("\0;", 2), 0},  // F1
      {std::string("\0\xC8"
                   "c",
                   3),
       7},      // code 456 swallowed, then c
      {"", 0},  // end of input
  };
  for (const Case& c : cases) {
    out_.Reset();
    out_.SetInput(c.keys);
    EXPECT_EXIT(
        {
          InitDosStorage();
          out_.RedirectAll();
          ReportError(ConstStr("Disk trouble"));
          Halt(7);
        },
        ExitedWithCode(c.exitCode), "")
        << "keys of length " << c.keys.size();
    EXPECT_EQ(out_.Read(2), Prompt("Disk trouble"));
    EXPECT_EQ(out_.Read(1), "");
  }
}

TEST_F(ReportErrorTest, EveryReportAsksAgainAfterAContinue) {
  out_.SetInput("cCx");
  EXPECT_EXIT(
      {
        InitDosStorage();
        out_.RedirectAll();
        ReportError(ConstStr("first"));
        ReportError(ConstStr("second"));
        ReportError(ConstStr("third"));
        Halt(7);
      },
      ExitedWithCode(0), "");
  EXPECT_EQ(out_.Read(2), Prompt("first") + Prompt("second") + Prompt("third"));
}

TEST_F(ReportErrorTest, LongMessageIsCutWithTheQuestionAt256Characters) {
  const std::string message(250, 'm');
  out_.SetInput("c");
  EXPECT_EXIT(
      {
        InitDosStorage();
        out_.RedirectAll();
        ReportError(ConstStr(message.data(), message.size()));
        Halt(7);
      },
      ExitedWithCode(7), "");
  // 250 characters of the message leave 6 of the 256 for the question: ". Pres".
  EXPECT_EQ(out_.Read(2), "\r\n" + message + kQuestion.substr(0, 6) + "\r\n");
}

void ReportFromTermProc() {
  ReportError(ConstStr("from the termination procedure"));
  std::fputs("returned", stderr);
}

TEST_F(ReportErrorTest, ReportDuringTheAbortReturnsWithoutAsking) {
  // The x aborts the outer report, and Reporting stays set while the procedures run. The c would
  // answer the inner report if it did ask.
  out_.SetInput("xc");
  EXPECT_EXIT(
      {
        InitDosStorage();
        out_.RedirectAll();
        AddTermProc(ReportFromTermProc);
        ReportError(ConstStr("outer"));
      },
      ExitedWithCode(0), "");
  EXPECT_EQ(out_.Read(2), Prompt("outer") + "returned");
}

int askCount = 0;
bool NestingAskAbort(std::span<const char> message) {
  ++askCount;
  ReportError(ConstStr("raised while asking"));
  return false;
}

TEST_F(ReportErrorTest, ReportRaisedWhileAskingIsDroppedAndTheFlagClearsOnContinue) {
  InitDosStorage();
  // This test runs in the test process itself, so AskAbort must be put back: StartReportError
  // installs the console question only once in a process.
  auto saved = AskAbort;
  AskAbort = NestingAskAbort;
  askCount = 0;
  ReportError(ConstStr("outer"));
  EXPECT_EQ(askCount, 1);
  EXPECT_FALSE(Reporting);
  ReportError(ConstStr("again"));
  EXPECT_EQ(askCount, 2);
  AskAbort = saved;
}

void WriteTermMark() { std::fputs("[term]", stderr); }

// FatalError: as the standard report, but an abort (or an empty message) ends
// with exit code 1, the termination procedures run first.
TEST_F(ReportErrorTest, FatalErrorEndsWithExitCodeOne) {
  struct Case {
    const char* message;
    std::string keys;
    int exitCode;
    // The mark appears once either way: an abort calls RunTermProcs directly, a continue leaves it
    // to Halt(7).
    std::string error;
  } cases[] = {
      {"broken", "x", 1, Prompt("broken") + "[term]"},
      {"", "", 1, "[term]"},
      {"broken", "c", 7, Prompt("broken") + "[term]"},  // continued; Halt(7) then ends
  };
  for (const Case& c : cases) {
    out_.Reset();
    out_.SetInput(c.keys);
    EXPECT_EXIT(
        {
          InitDosStorage();
          out_.RedirectAll();
          AddTermProc(WriteTermMark);
          FatalError(ConstStr(c.message, std::strlen(c.message)));
          Halt(7);
        },
        ExitedWithCode(c.exitCode), "");
    EXPECT_EQ(out_.Read(2), c.error) << "message '" << c.message << "'";
  }
}

}  // namespace
