// Data and timing for the message-store benchmarks: stores of n records of
// about 1525 bytes each (5-character names, two attachments per message),
// every second one deleted when asked, written in name order or shuffled (a
// store written in name order hands over its index in reverse offset order).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "indexed_file/ndx_image.h"

namespace ndx_bench {

using Clock = std::chrono::steady_clock;

// A record name of 5 characters, as the data base knows messages.
inline std::string Name(uint32_t i) {
  const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s = "M0000";
  for (int k = 4; k >= 1; --k, i /= 36) s[k] = digits[i % 36];
  return s;
}

inline std::string MakeStore(uint32_t n, bool halfDeleted, bool nameOrder) {
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  if (!nameOrder) std::shuffle(order.begin(), order.end(), std::mt19937(n));
  NdxImage image;
  image.structure = {NdxValue::Text("TO"), NdxValue::Text("FROM"), NdxValue::Text("SUBJECT"),
                     NdxValue::Text("BODY"), NdxValue::Text("FILELIST")};
  const std::string body(1380, 'b');
  for (uint32_t i : order) {
    NdxAreaPart part;
    part.record.name = Name(i);
    part.record.fields = {NdxValue::Text("Ann Lee"), NdxValue::Text("Bob Tate"),
                          NdxValue::Text("Subject " + std::to_string(i)), NdxValue::Text(body),
                          NdxValue::ListOf({NdxValue::Attachment(Name(i) + ".DOC"),
                                            NdxValue::Attachment(Name(i) + ".TXT")})};
    if (halfDeleted && i % 2 == 1) part.record.entry = NdxEntryForm::kDeleted;
    image.area.push_back(std::move(part));
  }
  std::string bytes, error;
  if (!BuildNdxImage(image, bytes, error)) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    std::exit(1);
  }
  return bytes;
}

// Runs a shell command; the bench stops when it fails.
inline void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "bench: %s failed\n", command.c_str());
    std::exit(1);
  }
}

// Writes the store and puts it on the disk, so that a commit of the store
// measured afterwards pays for its own writes only.
inline void Put(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Shell("sync '" + file.string() + "'");
}

inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The best of runs timings of run, each on a fresh copy of bytes in file.
template <typename Run>
double Best(const std::filesystem::path& file, const std::string& bytes, int runs, Run run) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    Put(file, bytes);
    best = std::min(best, run());
  }
  return best;
}

// The folder for the stores: DIR from the command line, kept, or a fresh one
// under the temp folder, which Done removes.
inline std::filesystem::path Folder(int argc, char** argv, const char* name) {
  const std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1])
               : std::filesystem::temp_directory_path() /
                     (std::string(name) + std::to_string(std::random_device()() % 1000000));
  std::filesystem::create_directories(dir);
  return dir;
}

inline void Done(int argc, const std::filesystem::path& dir) {
  std::error_code ignored;
  if (argc <= 1) std::filesystem::remove_all(dir, ignored);
}

}  // namespace ndx_bench
