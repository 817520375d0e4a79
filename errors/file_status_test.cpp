/*
 * Checks the text given for a status code and the three ways a report can go: silence,
 * ReportError, or a plain write to standard error. Reported errors are collected in-process by
 * ScopedReportCapture, while the plain writes are made in a child process and read back from a
 * file.
 */
#include "errors/file_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/death_output.h"
#include "errors/report_capture.h"
#include "errors/termination.h"
#include "storage/dos_storage.h"

namespace {

using ::testing::ExitedWithCode;

class FileStatusTest : public HaltTest {
 protected:
  static void SetUpTestSuite() { InitDosStorage(); }
};

std::string TextOf(uint16_t code) {
  char text[80];
  FileStatusText(code, text);
  return std::string(text);
}

TEST_F(FileStatusTest, TextsOfTheCodes) {
  struct Case {
    uint16_t code;
    const char* text;
  } cases[] = {
      {0, ""},
      {1, "Invalid function number"},
      {2, "File not found"},
      {5, "Access denied"},
      {7, "Memory control blocks destroyed"},
      {14, "Missing message 14"},
      {15, "Invalid drive was specified"},
      {16, "Attempt to remove current dir"},
      {18, "No more files"},
      {19, "End of file"},
      {20, "Partial read"},
      {21, "DOS error 21"},
      {255, "DOS error 255"},
      {0x0102, "File not found"},  // only the low byte counts
  };
  for (const Case& c : cases) EXPECT_EQ(TextOf(c.code), c.text) << c.code;
}

TEST_F(FileStatusTest, ErrorCodesAreReportedAndSuccessIsNot) {
  ScopedReportCapture capture;
  ReportFileStatus(0);
  // The low byte of 0x0100 is 0, so it counts as success.
  ReportFileStatus(0x0100);
  EXPECT_TRUE(capture.messages().empty());
  std::vector<std::string> expected;
  // 29 lies past the last table entry, 20, so its text is the generic "DOS error 29"; 19 and 20
  // are left out because they bypass ReportError.
  for (uint16_t code : {1, 3, 4, 6, 8, 9, 10, 11, 12, 13, 17, 18, 29}) {
    ReportFileStatus(code);
    expected.push_back(TextOf(code));
  }
  EXPECT_EQ(capture.messages(), expected);
}

TEST_F(FileStatusTest, EndOfFileAndPartialReadAreWrittenWithoutQuestionOrLineEnd) {
  // Exit code 5 shows that both reports returned and Halt was reached.
  EXPECT_EXIT(
      {
        out_.RedirectAll();
        ReportFileStatus(19);
        ReportFileStatus(20);
        Halt(5);
      },
      ExitedWithCode(5), "");
  EXPECT_EQ(out_.Read(2), "End of filePartial read");
}

}  // namespace
