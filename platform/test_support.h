// Test support for the platform's unit tests: a fresh temporary directory that
// is the current directory while a test runs, and small file helpers.
//
// The directory is removed at the end of the test, also when it failed. A
// death test run "threadsafe" starts the test again in a child process that
// dies inside it, so that its own end never runs: such a child makes its
// directory inside the one of the test that started it, which that test
// removes with its own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/file_system.h"
#include "tests/support/test_temp_root.h"

namespace platform {

// Passes every call to POSIX; a test overrides the calls it watches or fails.
class PassThroughFileSystem : public FileSystem {
 public:
  int Open(const std::string& p, int f, int m) override { return posix.Open(p, f, m); }
  int Close(int fd) override { return posix.Close(fd); }
  ssize_t Read(int fd, void* b, size_t n) override { return posix.Read(fd, b, n); }
  ssize_t Write(int fd, const void* b, size_t n) override { return posix.Write(fd, b, n); }
  off_t Seek(int fd, off_t o, int w) override { return posix.Seek(fd, o, w); }
  int Truncate(int fd, off_t l) override { return posix.Truncate(fd, l); }
  int Sync(int fd) override { return posix.Sync(fd); }
  int Dup(int fd) override { return posix.Dup(fd); }
  int Unlink(const std::string& p) override { return posix.Unlink(p); }
  FileSystem& posix = PosixFileSystem();
};

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::path parent = test_support::TestTempRoot();
    const char* started = std::getenv(kParentDirVariable);
    if (!GTEST_FLAG_GET(internal_run_death_test).empty() && started != nullptr) parent = started;
    std::string pattern = (parent / "plat.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::current_path(dir_);
    setenv(kParentDirVariable, dir_.c_str(), 1);
  }

  void TearDown() override {
    unsetenv(kParentDirVariable);
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_, ignored)) {
      if (!e.is_symlink()) {
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
      }
    }
    std::filesystem::remove_all(dir_, ignored);
  }

  // Makes the file (and its directories) below the test directory.
  void MakeFile(const std::string& path, const std::string& contents = "") {
    std::filesystem::path p = dir_ / path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
  }

  std::string Contents(const std::string& path) {
    std::ifstream in(dir_ / path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  bool Exists(const std::string& path) {
    struct stat st;
    return lstat((dir_ / path).c_str(), &st) == 0;
  }

  // The DOS name of a path below the test directory: "C:\tmp\plat.x1\A".
  std::string DosName(const std::string& path = "") {
    std::string host = (path.empty() ? dir_ : dir_ / path).string();
    std::string dos = "C:";
    for (char c : host) dos.push_back(c == '/' ? '\\' : c);
    return dos;
  }

  std::filesystem::path dir_;
  std::filesystem::path previous_;

 private:
  // Names the test's directory to the death-test children it starts.
  static constexpr char kParentDirVariable[] = "BOXSWEEP_TEST_PARENT_DIR";
};

}  // namespace platform
