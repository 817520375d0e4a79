#include "errors/message_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "errors/report_capture.h"
#include "platform/dos_process.h"
#include "platform/heap.h"
#include "platform/video.h"
#include "screen/screen_test_support.h"
#include "storage/dos_storage.h"
#include "tests/support/test_temp_root.h"

namespace {

namespace fs = std::filesystem;

constexpr char kQuestion[] =
    "Press C if you wish to continue at your own risk, or any other key to abort.";

// Each test runs in a fresh directory that is the current one, so the file
// is found "as named".
class MessageFileTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    InitDosStorage();
    platform::SetVideoTerminal(-1);
    StartMessageFile();
  }

  void SetUp() override {
    previous_ = fs::current_path();
    dir_ = test_support::MakeTestDirectory("msgfile");
    ASSERT_FALSE(dir_.empty());
    fs::current_path(dir_);
    DropMessageFile();
  }
  void TearDown() override {
    DropMessageFile();
    fs::current_path(previous_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void WriteFile(const std::string& contents, const std::string& name = kMessageFileName) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << contents;
  }

  // Reports key with the answer given; returns the window's text as its lines
  // went to standard error (no terminal here), run together.
  static std::string Report(const std::string& key, uint16_t answer = 'c') {
    ScriptedKeys keys({answer});
    testing::internal::CaptureStderr();
    ReportKey(ConstStr(key.c_str(), key.size() + 1));
    std::string echoed = testing::internal::GetCapturedStderr();
    // The lines run together with one blank between words.
    std::string text;
    size_t at = 0, end;
    while ((end = echoed.find('\n', at)) != std::string::npos) {
      if (!text.empty() && text.back() != ' ') text += ' ';
      text += echoed.substr(at, end - at);
      at = end + 1;
    }
    return text;
  }

  fs::path dir_;

 private:
  fs::path previous_;
};

TEST_F(MessageFileTest, EntryShownWithTheQuestion) {
  WriteFile(
      "Mem: Not enough memory\r\n"
      "for the message store.\r\n"
      "Free some memory.\r\n"
      "NdxDam: The index is damaged.\r\n"
      "End:\r\n");
  ScopedReportCapture reports;
  EXPECT_EQ(Report("Mem"), std::string("Mem: Not enough memory for the message store. Free some "
                                       "memory. ") +
                               kQuestion);
  EXPECT_TRUE(reports.messages().empty());
  // A key with its colon in place is looked up with that one colon; an entry
  // that runs to the last line ends there.
  EXPECT_EQ(Report("NdxDam:"), std::string("NdxDam: The index is damaged. ") + kQuestion);
  DropMessageFile();
  WriteFile("Mem: a\r\nb\r\n");
  EXPECT_EQ(Report("Mem"), std::string("Mem: a b ") + kQuestion);
  EXPECT_TRUE(reports.messages().empty());
}

TEST_F(MessageFileTest, OutOfDateFallbacks) {
  WriteFile(
      "Note: the Mem: entry is below.\r\n"
      "Mem: Not enough memory.\r\n"
      "Other: x\r\n"
      "End:\r\n");
  struct Case {
    std::string key;
    std::string message;
  } cases[] = {
      {"Mem", "Mem:  Your TALVERIN.MSG file is out of date.  Please contact developer"},
      {"mem", "mem:  Your TALVERIN.MSG file is out of date.  Please contact developer"},
      {"Missing", "Missing:  Your TALVERIN.MSG file is out of date.  Please contact developer"},
      {"Gone:", "Gone:  Your TALVERIN.MSG file is out of date.  Please contact developer"},
      {"OTHER", "OTHER:  Your TALVERIN.MSG file is out of date.  Please contact developer"},
      // The key is cut to 80 characters, the message to 128.
      {std::string(120, 'K'), std::string(80, 'K') + "  Your TALVERIN.MSG file is out of date."
                                                     "  Please"},
  };
  for (const Case& c : cases) {
    ScopedReportCapture reports;
    EXPECT_EQ(Report(c.key), "") << c.key;
    EXPECT_EQ(reports.messages(), std::vector<std::string>{c.message}) << c.key;
  }
  ScopedReportCapture reports;
  EXPECT_EQ(Report("Other"), std::string("Other: x ") + kQuestion);
}

TEST_F(MessageFileTest, FailedLoadIsTriedAgainLoadedFileIsKept) {
  const std::string cant =
      "Mem:  can't load TALVERIN.MSG file to expand this message.  Please contact developer";
  ScopedReportCapture reports;
  Report("Mem");
  Report("Mem");
  EXPECT_EQ(reports.messages(), (std::vector<std::string>{cant, cant}));
  WriteFile("Mem: Short of memory.\r\nEnd:\r\n");
  EXPECT_EQ(Report("Mem"), std::string("Mem: Short of memory. ") + kQuestion);
  fs::remove(dir_ / kMessageFileName);
  EXPECT_EQ(Report("Mem"), std::string("Mem: Short of memory. ") + kQuestion);
  EXPECT_EQ(reports.messages().size(), 2u);
}

TEST_F(MessageFileTest, FoundAlongPath) {
  WriteFile("RecDam: A record is damaged.\r\nEnd:\r\n", "msgs/talverin.msg");
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  setenv("PATH", ("/nowhere:" + (dir_ / "msgs").string()).c_str(), 1);
  platform::RefreshEnvironment();
  ScopedReportCapture reports;
  const std::string shown = Report("RecDam");
  setenv("PATH", saved.c_str(), 1);
  platform::RefreshEnvironment();
  EXPECT_EQ(shown, std::string("RecDam: A record is damaged. ") + kQuestion);
  EXPECT_TRUE(reports.messages().empty());
}

TEST_F(MessageFileTest, AnyOtherKeyEndsTheProgram) {
  WriteFile("Mem: Short of memory.\r\nEnd:\r\n");
  for (uint16_t answer : {uint16_t{'x'}, uint16_t{315}}) {
    EXPECT_EXIT(
        {
          ScriptedKeys keys({answer});
          ReportKey(ConstStr("Mem"));
        },
        testing::ExitedWithCode(0), "")
        << answer;
  }
}

// The message file installed beside the programs explains every key the purge
// reports, in CR LF lines, and each window shows its whole question.
TEST_F(MessageFileTest, ShippedFileHasEveryKey) {
  const char* bin = std::getenv("BOXSWEEP_BIN");
  ASSERT_NE(bin, nullptr);
  std::ifstream in(fs::path(bin) / "talverin.msg", std::ios::binary);
  const std::string contents{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(contents.empty());
  EXPECT_EQ(contents.substr(contents.size() - 2), "\r\n");
  for (size_t i = 0; i < contents.size(); ++i) {
    if (contents[i] == '\n') {
      EXPECT_EQ(contents[i - 1], '\r') << "at " << i;
    }
  }
  WriteFile(contents);
  for (const char* key :
       {"FRead", "Mem", "RecLim", "BadStruc", "NdxDam", "RecDam", "NotNdx", "NdxWrt", "BadNdx"}) {
    ScopedReportCapture reports;
    ScriptedKeys keys({'c'});
    testing::internal::CaptureStderr();
    ReportKey(ConstStr(key, std::strlen(key) + 1));
    const std::string echoed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reports.messages().empty()) << key;
    EXPECT_EQ(echoed.rfind(std::string(key) + ": ", 0), 0u) << key;
    // Cut at the window's last line, the question would lose its end.
    EXPECT_EQ(echoed.substr(echoed.size() - 7), "abort.\n") << key << "\n" << echoed;
  }
}

// A message file written with LF line ends, or with both kinds, is read as
// one written with CR LF.
TEST_F(MessageFileTest, LineEndsOfEitherKindAreRead) {
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"CR LF", "Mem: Short of\r\nmemory.\r\nEnd:\r\n"},
      {"LF", "Mem: Short of\nmemory.\nEnd:\n"},
      {"both", "Mem: Short of\nmemory.\r\nEnd:\n"},
  };
  for (const auto& c : cases) {
    DropMessageFile();
    WriteFile(c.file);
    ScopedReportCapture reports;
    EXPECT_EQ(Report("Mem"), std::string("Mem: Short of memory. ") + kQuestion) << c.name;
    EXPECT_TRUE(reports.messages().empty()) << c.name;
  }
}

// Explaining "Mem" must not itself end the program with the storage's "Out
// of storage" (exit code 203), whatever memory is left once the message file
// is loaded: the layout of the window is refused ("Lack Memory", answered
// with C) and the text shown as it stands. Where even the window finds no
// room, it ends as every window does then: "Too little memory", exit code 0.
// Each amount runs in a process of its own.
TEST_F(MessageFileTest, MemNeverRunsOutOfStorage) {
  const char* bin = std::getenv("BOXSWEEP_BIN");
  ASSERT_NE(bin, nullptr);
  std::ifstream in(fs::path(bin) / "talverin.msg", std::ios::binary);
  WriteFile({std::istreambuf_iterator<char>(in), {}});
  const auto endedAsAWindowMay = [](int status) {
    return testing::ExitedWithCode(42)(status) || testing::ExitedWithCode(0)(status);
  };
  for (uint32_t room = 0; room <= 1200; ++room) {
    EXPECT_EXIT(
        {
          ScriptedKeys keys(std::vector<uint16_t>(20, 'c'));
          ReportKey(ConstStr("Mem"));  // loads the file
          platform::SetHeapCapacity(platform::HeapInUse() + room);
          ReportKey(ConstStr("Mem"));
          std::exit(42);
        },
        endedAsAWindowMay, "")
        << room;
  }
}

}  // namespace
