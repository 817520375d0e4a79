// The message window on a real terminal: tmux runs window_demo in a pane of
// its own server (its own socket, in a temporary directory), and the pane's
// text is read back with capture-pane.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tmux_test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::HaveTmux;
using platform::ReadAll;
using platform::TmuxServer;

std::string At(const std::vector<std::string>& pane, size_t row) {
  return row < pane.size() ? pane[row] : "";
}

// By video memory, and by ANSI sequences, whose cursor-position request the
// terminal answers on the keyboard's input.
TEST(WindowTerminalTest, WindowOverTheScreenThenRestored) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  const char* bin = std::getenv("BOXSWEEP_BIN");
  ASSERT_NE(bin, nullptr);
  for (const char* method : {"", "ANSI"}) {
    SCOPED_TRACE(*method ? method : "DMA");
    const bool ansi = *method != '\0';
    TmuxServer tmux;
    const fs::path rc = tmux.dir() / "rc";
    const std::string program = (fs::path(bin) / "window_demo").string();
    const std::string variable = ansi ? std::string(" VideoMethod=") + method : "";
    const std::string shell = "cd '" + tmux.dir().string() +
                              "' && env -u VideoMethod -u BOXSWEEP_VIDEO_MODE LANG=C.UTF-8" +
                              variable + " '" + program + "'; echo $? >'" + rc.string() + "'";
    tmux.Run("new-session -d -s demo -x 80 -y 25 \"" + shell + "\"");
    ASSERT_EQ(tmux.last_status(), 0);

    // The question at column 44, row 3, over the rows; under video memory in
    // a single-line frame (ANSI sends the frame in code page 437 as it is).
    ASSERT_TRUE(tmux.WaitFor("The first report")) << tmux.Run("capture-pane -p -t demo");
    std::vector<std::string> pane = tmux.Pane();
    EXPECT_NE(At(pane, 2).find("Row 03 of the screen under the"), std::string::npos) << At(pane, 2);
    if (!ansi) {
      EXPECT_NE(At(pane, 2).find("\u250C\u2500\u2500"), std::string::npos) << At(pane, 2);
      EXPECT_NE(At(pane, 2).find("\u2500\u2510"), std::string::npos) << At(pane, 2);
      EXPECT_NE(At(pane, 4).find("\u2502 The first report of"), std::string::npos) << At(pane, 4);
    }
    EXPECT_NE(At(pane, 4).find(" The first report of "), std::string::npos) << At(pane, 4);
    EXPECT_EQ(At(pane, 4).find("window ........"), std::string::npos) << At(pane, 4);

    // C continues and the rows under the window come back.
    tmux.Run("send-keys -t demo c");
    ASSERT_TRUE(tmux.WaitFor("Continued after the first report."));
    pane = tmux.Pane();
    for (size_t row = 2; row < 12; ++row) {
      EXPECT_EQ(At(pane, row).find("\u2502"), std::string::npos) << At(pane, row);
      EXPECT_NE(At(pane, row).find("under the window ........................................"),
                std::string::npos)
          << At(pane, row);
    }

    // At the second question any key but C ends the program with exit code 0.
    tmux.Run("send-keys -t demo n");
    ASSERT_TRUE(tmux.WaitFor("The second report"));
    tmux.Run("send-keys -t demo x");
    // The file exists as soon as the shell opens it; the code follows.
    for (int i = 0; i < 200 && ReadAll(rc).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(ReadAll(rc), "0\n");
  }
}

}  // namespace
