// Test support for programs on a real terminal: a tmux server of the test's
// own (its own socket, in a temporary directory) that runs a program in a
// pane, sends it keys and reads the pane's text back with capture-pane.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_temp_root.h"

namespace platform {

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One tmux server for the test; it is killed and its directory removed when
// the test ends, however it ends.
class TmuxServer {
 public:
  TmuxServer() {
    dir_ = test_support::MakeTestDirectory("tmux-test");
    socket_ = (dir_ / "socket").string();
  }
  ~TmuxServer() {
    Run("kill-server");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // tmux with the arguments on this server; its standard output.
  std::string Run(const std::string& arguments) const {
    const std::filesystem::path out = dir_ / "out";
    const std::string command =
        "tmux -u -f /dev/null -S '" + socket_ + "' " + arguments + " >'" + out.string() + "' 2>&1";
    last_status_ = std::system(command.c_str());
    return ReadAll(out);
  }
  int last_status() const { return last_status_; }

  std::vector<std::string> Pane() const {
    std::vector<std::string> lines;
    std::istringstream in(Run("capture-pane -p -t demo"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waits until the pane shows text (a guard against a stuck program, not a
  // measure of speed).
  bool WaitFor(const std::string& text) const {
    for (int i = 0; i < 200; ++i) {
      for (const std::string& line : Pane()) {
        if (line.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string socket_;
  mutable int last_status_ = 0;
};

inline bool HaveTmux() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

}  // namespace platform
