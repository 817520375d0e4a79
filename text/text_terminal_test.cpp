// ReadStr on a real terminal: tmux runs read_line_demo in a pane, types lines
// into it and reads the pane back. A terminal ends a typed line with one LF;
// each line must arrive at its own Enter, and no empty line may come between.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/tmux_test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::HaveTmux;
using platform::TmuxServer;

TEST(TextTerminalTest, EachTypedLineEndsAtItsOwnEnter) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  const char* bin = std::getenv("BOXSWEEP_BIN");
  ASSERT_NE(bin, nullptr);
  TmuxServer tmux;
  const std::string program = (fs::path(bin) / "read_line_demo").string();
  // The pane stays after the program ends, until the server is killed.
  const std::string shell = "cd '" + tmux.dir().string() + "' && '" + program + "'; sleep 60";
  tmux.Run("new-session -d -s demo -x 80 -y 25 \"" + shell + "\"");
  ASSERT_EQ(tmux.last_status(), 0);

  // Each answer shows after one Enter: the program has read its line.
  for (const char* answer : {"yes", "", "no", "end"}) {
    if (*answer) tmux.Run(std::string("send-keys -t demo -l ") + answer);
    tmux.Run("send-keys -t demo Enter");
    ASSERT_TRUE(tmux.WaitFor(std::string("[") + answer + "]"))
        << answer << "\n"
        << tmux.Run("capture-pane -p -t demo");
  }

  // The lines read are exactly those typed, each once.
  std::vector<std::string> read;
  for (const std::string& line : tmux.Pane()) {
    if (!line.empty() && line[0] == '[') read.push_back(line);
  }
  EXPECT_EQ(read, (std::vector<std::string>{"[yes]", "[]", "[no]", "[end]"}));
}

}  // namespace
