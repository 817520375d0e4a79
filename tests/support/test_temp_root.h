// Test support for every test that makes files: the directory its temporary
// directories go in, and a fresh one there.
//
// Header only, with nothing but the standard library, so that the tests of
// every folder can use it.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace test_support {

// TMPDIR (the system's temporary directory), or /tmp when TMPDIR is too long
// a path for what the tests make below it: the programs under test see their
// directories as DOS does, whose current directory holds at most 63
// characters, and a record manager's socket path at most 107 bytes. A test
// directory adds up to about 24 characters to its root (a mail directory and a
// directory inside it, or a socket's directory and its lock file).
inline std::filesystem::path TestTempRoot() {
  constexpr size_t kLongestRoot = 40;
  const std::filesystem::path root = std::filesystem::temp_directory_path();
  return root.native().size() <= kLongestRoot ? root : std::filesystem::path("/tmp");
}

// A new directory below TestTempRoot(), PREFIX.XXXXXX, made by mkdtemp: its
// owner's only, and never one that another test or an earlier run left there.
// Empty when it cannot be made. The caller removes it.
inline std::filesystem::path MakeTestDirectory(const std::string& prefix) {
  std::string pattern = (TestTempRoot() / (prefix + ".XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace test_support
