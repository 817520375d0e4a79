// Support for the crash and fault tests of the message store: a mail
// directory with an empty data base (no message is known to it, so the sweep
// only reads) and a store of many messages made with ndx create from a
// generated description, some deleted and some in slots larger than they
// are; the store as a clean run of boxsweep packs it; and the records of a
// store read back from its bytes, by name.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace e2e {

constexpr char kToday[] = "2024-06-20";

// A store of `records` messages M0000, M0001, ...: texts of random length
// (some holding the mark byte FDh, which the file escapes), about a third
// deleted, a quarter in slots with free space behind them.
inline std::string ManyMessages(int records, uint32_t seed, int longest = 900) {
  std::mt19937 random(seed);
  std::string d = "structure\n  TO SUBJECT FILELIST\nend\n";
  for (int i = 0; i < records; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "M%04d", i % 10000);
    const uint32_t kind = random() % 12;
    std::string options;
    if (kind < 4) options = " entry=deleted";
    if (kind >= 4 && kind < 7) options = " capacity=" + std::to_string(200 + random() % 1500);
    std::string subject(10 + random() % longest, static_cast<char>('a' + i % 26));
    if (kind == 11) subject += "\\xFD\\xFD";
    d += "record " + std::string(name) + options + "\n  \"to " + name + "\" \"" + subject +
         "\" { }\nend\n";
  }
  return d;
}

// The record blocks of a store, by the names of its index (deleted entries
// left out). A name met twice is kept under "#twice " + name.
inline std::map<std::string, std::string> RecordsOf(const std::string& store) {
  std::map<std::string, std::string> records;
  if (store.size() < 6) return records;
  int32_t p = 0;
  std::memcpy(&p, store.data() + store.size() - 4, 4);
  if (p < 0 || static_cast<size_t>(p) + 6 > store.size()) return records;
  for (size_t at = p + 2; at + 28 <= store.size() - 4; at += 28) {
    const std::string name(store.data() + at, strnlen(store.data() + at, 20));
    int32_t offset = 0;
    uint16_t length = 0;
    std::memcpy(&offset, store.data() + at + 20, 4);
    std::memcpy(&length, store.data() + at + 24, 2);
    if (name.empty()) continue;
    const std::string bytes = offset >= 0 && static_cast<size_t>(offset) + length <= store.size()
                                  ? store.substr(offset, length)
                                  : std::string("<outside the file>");
    records[records.count(name) ? "#twice " + name : name] = bytes;
  }
  return records;
}

// What differs between two stores' records: names missing, extra or with
// other bytes. Empty when every record is byte-identical under its own name.
inline std::vector<std::string> RecordDifferences(const std::string& expected,
                                                  const std::string& actual) {
  const auto want = RecordsOf(expected), got = RecordsOf(actual);
  std::vector<std::string> differences;
  for (const auto& [name, bytes] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      differences.push_back("missing " + name);
    } else if (it->second != bytes) {
      differences.push_back("changed " + name);
    }
  }
  for (const auto& [name, bytes] : got) {
    if (!want.count(name)) differences.push_back("extra " + name);
  }
  return differences;
}

// The mail directory: an empty data base, the store as made (pristine) and
// as a clean run of boxsweep packs it (packed), a record manager on a socket
// of its own.
class StoreCrashTest : public ::testing::Test {
 protected:
  void MakeMailDirectory(int records, uint32_t seed) {
    MakeMailDataBase(dir_, "E-mail.dat", {});
    WriteFile(dir_.File("store.desc"), ManyMessages(records, seed));
    RunResult made = RunProgram(Binary("ndx"), {"create", "e-mail.msg", "store.desc"}, dir_.path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    pristine_ = ReadFile(Store());
    RunResult clean = Boxsweep();
    ASSERT_EQ(clean.exit_code, 0) << clean.err;
    packed_ = ReadFile(Store());
    ASSERT_LT(packed_.size(), pristine_.size() / 4 * 3) << "the fixture must leave much to pack";
    ASSERT_TRUE(RecordDifferences(pristine_, packed_).empty());
    ASSERT_EQ(Ndx({"check", "e-mail.msg"}).exit_code, 0);
    Restore();
  }

  std::string Store() const { return dir_.File("e-mail.msg"); }
  std::string Journal() const { return dir_.File("e-mail.jnl"); }
  bool JournalExists() const { return std::filesystem::exists(Journal()); }
  char Flag() const {
    const std::string bytes = ReadFile(Store());
    return bytes.size() > 10 ? bytes[10] : '?';
  }

  // The store as it was made, and no journal.
  void Restore() {
    WriteFile(Store(), pristine_);
    std::filesystem::remove(Journal());
  }

  // boxsweep in the mail directory with standard input empty (unattended),
  // BOXSWEEP_FAULTS as given.
  RunResult Boxsweep(const std::string& faults = "", const std::string& input = "") {
    return RunProgram(
        Binary("boxsweep"), {}, dir_.path(),
        {{"BOXSWEEP_TODAY", kToday},
         {"BTRCOMMAND", ""},
         {"BOXSWEEP_FAULTS", faults.empty() ? std::nullopt : std::optional<std::string>(faults)}},
        input);
  }
  RunResult Ndx(const std::vector<std::string>& args, const std::string& faults = "") {
    return RunProgram(
        Binary("ndx"), args, dir_.path(),
        {{"BOXSWEEP_FAULTS", faults.empty() ? std::nullopt : std::optional<std::string>(faults)}});
  }

  // A run after a crash or a fault: it completes unattended, asks nothing,
  // and leaves the store exactly as a clean run packs it.
  void ExpectRecovered(const std::string& what) {
    RunResult run = Boxsweep();
    EXPECT_EQ(run.exit_code, 0) << what << "\n" << run.err;
    EXPECT_EQ(run.out.find("Do you want to truncate"), std::string::npos) << what;
    EXPECT_EQ(run.err.find("Damaged file"), std::string::npos) << what << "\n" << run.err;
    EXPECT_FALSE(JournalExists()) << what;
    RunResult check = Ndx({"check", "e-mail.msg"});
    EXPECT_EQ(check.exit_code, 0) << what << "\n" << check.out;
    const std::string now = ReadFile(Store());
    const std::vector<std::string> differences = RecordDifferences(pristine_, now);
    EXPECT_TRUE(differences.empty()) << what << ": " << differences.size() << " records, first "
                                     << (differences.empty() ? "" : differences.front());
    EXPECT_TRUE(now == packed_) << what << ": not the store a clean pack makes";
  }

  TempDir dir_;
  ServerGuard server_;
  std::string pristine_, packed_;
};

}  // namespace e2e
