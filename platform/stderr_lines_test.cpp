/*
 * Checks the prefix and the line ending with an ordinary file standing in for the journal: fd 2 is
 * redirected to it, and JOURNAL_STREAM is built from its device and inode. The fixture prepares
 * both numbers, and each test then sets the variable itself before making lines.
 */
#include "platform/stderr_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/test_support.h"

namespace platform {
namespace {

// Standard error pointed at a file of the test directory for the test's
// length, and JOURNAL_STREAM set as a case asks; both put back at the end.
class StderrLinesTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    const char* old = getenv("JOURNAL_STREAM");
    had_stream_ = old != nullptr;
    // Copied into a string, because the pointer from getenv may not survive the setenv and
    // unsetenv calls of a test.
    if (had_stream_) old_stream_ = old;
    // This duplicate keeps the original standard error open, since dup2 below closes fd 2 before
    // reusing its number.
    saved_ = dup(2);
    ASSERT_GE(saved_, 0);
    const int fd = open("err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, 2), 2);
    close(fd);
    // Read from fd 2 after the redirection, so these are the numbers StandardErrorIsJournal will
    // compare against.
    struct stat st {};
    ASSERT_EQ(fstat(2, &st), 0);
    device_ = std::to_string(st.st_dev);
    inode_ = std::to_string(st.st_ino);
  }
  void TearDown() override {
    dup2(saved_, 2);
    close(saved_);
    if (had_stream_) {
      setenv("JOURNAL_STREAM", old_stream_.c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    TempDirTest::TearDown();
  }
  std::string Written() { return Contents("err"); }

  std::string device_, inode_;

 private:
  int saved_ = -1;
  bool had_stream_ = false;
  std::string old_stream_;
};

TEST_F(StderrLinesTest, ThePrefixOnlyWhenStandardErrorIsTheNamedStream) {
  struct Case {
    std::string stream;  // "-": unset
    bool journal;
  };
  const Case cases[] = {
      {device_ + ":" + inode_, true},
      {"-", false},
      {"", false},
      {device_ + ":" + std::to_string(std::stoull(inode_) + 1), false},  // another stream
      {std::to_string(std::stoull(device_) + 1) + ":" + inode_, false},
      {device_ + ":" + inode_ + "x", false},
      {device_ + ":" + inode_ + ":1", false},
      {":" + inode_, false},
      {device_ + ":", false},
      {inode_, false},
      {"-" + device_ + ":" + inode_, false},
  };
  for (const Case& c : cases) {
    // Only a lone "-" means unset; the last case merely begins with one, and is refused because
    // from_chars takes no minus sign for an unsigned number.
    if (c.stream == "-") {
      unsetenv("JOURNAL_STREAM");
    } else {
      setenv("JOURNAL_STREAM", c.stream.c_str(), 1);
    }
    EXPECT_EQ(StandardErrorIsJournal(), c.journal) << c.stream;
    EXPECT_EQ(StderrLine(LinePriority::kFailure, "BOXSWEEP: x"),
              c.journal ? "<3>BOXSWEEP: x\n" : "BOXSWEEP: x\n")
        << c.stream;
  }
}

TEST_F(StderrLinesTest, EachPriorityHasItsNumberAndEveryLineEndsInLfAlone) {
  setenv("JOURNAL_STREAM", (device_ + ":" + inode_).c_str(), 1);
  WriteStderrLine(LinePriority::kFailure, "a");
  WriteStderrLine(LinePriority::kWarning, "b");
  WriteStderrLine(LinePriority::kNotice, "c");
  WriteStderrLine(LinePriority::kInfo, "d");
  // The stream is looked up for each line, so the same fd now gets plain ones; the empty text
  // leaves a bare LF, hence the two at the end.
  unsetenv("JOURNAL_STREAM");
  WriteStderrLine(LinePriority::kInfo, "e");
  WriteStderrLine(LinePriority::kInfo, "");
  EXPECT_EQ(Written(), "<3>a\n<4>b\n<5>c\n<6>d\ne\n\n");
}

}  // namespace
}  // namespace platform
