// A test helper for death tests that must see the exact bytes a dying program
// writes, and that must feed it keys.
//
// DeathOutput names a file per test (in the current directory, which ctest makes
// the folder's build directory) for each of the three standard handles. Inside
// the death-test statement, Redirect sends a handle to its file (or, for handle
// 0, reads the file as input); after the child has ended, Read gives the bytes.
// Death tests that use it run "threadsafe", so the child starts from a fresh
// process and both parent and child compute the same names. The files go when
// the object does, in the parent (a child dies without running destructors),
// also when the test failed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

class DeathOutput {
 public:
  DeathOutput() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("death_") + info->test_suite_name() + "_" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    // Beside the test's other temporary files, never in the directory it runs in.
    base_ = ::testing::TempDir() + name;
  }
  ~DeathOutput() { Reset(); }
  DeathOutput(const DeathOutput&) = delete;
  DeathOutput& operator=(const DeathOutput&) = delete;

  std::string Path(int handle) const { return base_ + "." + std::to_string(handle); }

  // Before the death statement: the bytes handle 0 will deliver.
  void SetInput(const std::string& bytes) const {
    std::ofstream(Path(0), std::ios::binary) << bytes;
  }
  // Inside the death statement.
  void Redirect(int handle) const {
    if (handle == 0) {
      if (!std::ifstream(Path(0)).good()) SetInput("");
      std::freopen(Path(0).c_str(), "rb", stdin);
    } else {
      std::FILE* stream = handle == 1 ? stdout : stderr;
      std::fflush(stream);
      std::freopen(Path(handle).c_str(), "wb", stream);
      // The program ends without flushing the C streams: what a test writes
      // through them must reach the file at once.
      std::setvbuf(stream, nullptr, _IONBF, 0);
    }
  }
  void RedirectAll() const {
    Redirect(0);
    Redirect(1);
    Redirect(2);
  }
  // After the death statement.
  std::string Read(int handle) const {
    std::ifstream in(Path(handle), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Clears what an earlier run left, so that a child that never wrote reads
  // as empty.
  void Reset() const {
    for (int h = 0; h < 3; ++h) std::remove(Path(h).c_str());
  }

 private:
  std::string base_;
};

// A fixture for death tests of the halt paths: each child starts from a fresh
// process, and the output files of an earlier run are gone.
class HaltTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    out_.Reset();
  }
  DeathOutput out_;
};
