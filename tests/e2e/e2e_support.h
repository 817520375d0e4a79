// Support for the end-to-end tests: the real binaries run in temporary
// directories.
//
// From the record manager's test support: TempDir (a private directory removed
// at the end), RunProgram (a binary with its arguments, directory, environment
// changes and standard input; standard output, standard error and the exit
// code come back), ScopedEnv, and ServerGuard (a recmgr server on a socket in
// its own temporary directory, named in RECMGR_SOCKET while the guard lives and
// killed at its end, also when the test fails). Added here: the paths of the
// binaries, mail data bases made and read back with recmgr, and the values
// of a run report.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "call_path/recmgr_test_support.h"
#include "record_manager/engine/engine_test_support.h"
#include "record_manager/engine/pg_data_file.h"

namespace e2e {

using recmgr::testing::BinDir;
using recmgr::testing::Pause;
using recmgr::testing::ReadFile;
using recmgr::testing::RunProgram;
using recmgr::testing::RunResult;
using recmgr::testing::ScopedEnv;
using recmgr::testing::ServerGuard;
using recmgr::testing::TempDir;
using recmgr::testing::WriteFile;

inline std::string Binary(const std::string& name) { return BinDir() + "/" + name; }

// The value of a top-level key of a run report, as its text up to the line
// end ("<no KEY>" when the key is missing).
inline std::string ReportValue(const std::string& json, const std::string& key) {
  const size_t at = json.find("\n  \"" + key + "\": ");
  if (at == std::string::npos) return "<no " + key + ">";
  const size_t from = at + key.size() + 7;
  std::string v = json.substr(from, json.find('\n', from) - from);
  if (!v.empty() && v.back() == ',') v.pop_back();
  return v;
}

// The sequential form of records (recmgr load and save).
inline std::string Sequential(const std::vector<std::string>& records) {
  std::string s;
  for (const std::string& r : records) s += std::to_string(r.size()) + "," + r + "\r\n";
  return s + "\x1a";
}

// The records of a sequential file, in its order; fails the test on a
// malformed file.
inline std::vector<std::string> Records(const std::string& seq) {
  std::vector<std::string> records;
  size_t at = 0;
  while (at < seq.size() && seq[at] != '\x1a') {
    size_t comma = seq.find(',', at);
    EXPECT_NE(comma, std::string::npos);
    if (comma == std::string::npos) break;
    size_t n = std::stoul(seq.substr(at, comma - at));
    records.push_back(seq.substr(comma + 1, n));
    at = comma + 1 + n + 2;
  }
  return records;
}

// A mail data base record: MsgId at 32 (NUL-terminated when shorter than 6),
// AgeDate at 49 and ShortKeepDate at 55 as three little-endian words each.
struct MailDate {
  uint16_t year, month, day;
};
inline std::string MailRecord(const std::string& msg_id, MailDate age, MailDate keep = {0, 0, 0},
                              size_t length = 148) {
  std::string r(length, '\0');
  r.replace(32, msg_id.size(), msg_id);
  auto put = [&r](size_t at, MailDate d) {
    for (uint16_t w : {d.year, d.month, d.day}) {
      r[at++] = static_cast<char>(w & 0xFF);
      r[at++] = static_cast<char>(w >> 8);
    }
  };
  put(49, age);
  put(55, keep);
  return r;
}
inline std::string MsgIdOf(const std::string& record) {
  std::string id = record.substr(32, 6);
  return id.substr(0, id.find('\0'));
}

// Key 0 of the mail data base: the message identifier, bytes 33..38.
constexpr char kMailDescription[] =
    "record=148 variable=y key=1\r\n"
    "position=33 length=6 duplicates=n modifiable=n type=string segment=n\r\n";

// Makes the data base file in dir with recmgr create and recmgr load.
inline void MakeMailDataBase(const TempDir& dir, const std::string& file,
                             const std::vector<std::string>& records) {
  WriteFile(dir.File("mail.desc"), kMailDescription);
  WriteFile(dir.File("mail.seq"), Sequential(records));
  RunResult created = RunProgram(Binary("recmgr"), {"create", file, "mail.desc"}, dir.path());
  ASSERT_EQ(created.exit_code, 0) << created.err;
  RunResult loaded = RunProgram(Binary("recmgr"), {"load", "mail.seq", file}, dir.path());
  ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
}

// Makes the message store file in dir from its description with ndx create.
inline void MakeStore(const TempDir& dir, const std::string& file, const std::string& description) {
  WriteFile(dir.File(file + ".desc"), description);
  RunResult made = RunProgram(Binary("ndx"), {"create", file, file + ".desc"}, dir.path());
  ASSERT_EQ(made.exit_code, 0) << made.err;
}

// Removes the data base file made by MakeMailDataBase, wherever the engine
// keeps it, so that a case can make it anew.
inline void RemoveMailDataBase(const TempDir& dir, const std::string& file) {
  if (recmgr::testing::OnPostgreSql()) {
    std::string why;
    recmgr::PgDataFile::Remove(std::getenv("RECMGR_DATABASE"), dir.File(file), why);
  } else {
    std::filesystem::remove(dir.File(file));
  }
}

// Every file of the mail directory dir with its bytes, the data base's own
// files left out (the record manager changes those even when it only reads).
inline std::map<std::string, std::string> MailFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (entry.is_regular_file() && name.rfind("E-MAIL.DAT", 0) != 0)
      files[name] = ReadFile(entry.path());
  }
  return files;
}

// A mail directory from mailgen in dir/s/mail: a data base of records entries
// (half of them stale on 2024-06-20), a message store of as many, and the
// attachment files; dir/s also holds mailgen's kept-ids.txt, kept-files.txt
// and gone-files.txt.
inline void MakeSampleMailDirectory(const TempDir& dir, int records) {
  const std::string n = std::to_string(records);
  RunResult made = RunProgram(Binary("mailgen"), {"--records", n, "--slots", n, dir.File("s")});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string sample = dir.File("s");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"create", "mail/E-MAIL.DAT", "mail.desc"}, {"load", "mail.seq", "mail/E-MAIL.DAT"}}) {
    RunResult r = RunProgram(Binary("recmgr"), args, sample);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  RunResult store = RunProgram(Binary("ndx"), {"create", "mail/E-MAIL.MSG", "store.desc"}, sample);
  ASSERT_EQ(store.exit_code, 0) << store.err;
}

// The environment of boxsweep as a newcomer runs it, on 2024-06-20: no
// record manager resident, the recmgr beside boxsweep loaded and stopped by
// the run itself.
inline std::map<std::string, std::optional<std::string>> LoadingRunEnvironment(
    std::map<std::string, std::optional<std::string>> env = {}) {
  env["BOXSWEEP_TODAY"] = "2024-06-20";
  env["BTRCOMMAND"] = std::nullopt;
  return env;
}

// The records left in the data base, in key order (recmgr save).
inline std::vector<std::string> SavedRecords(const TempDir& dir, const std::string& file) {
  RunResult saved = RunProgram(Binary("recmgr"), {"save", file, "-"}, dir.path());
  EXPECT_EQ(saved.exit_code, 0) << saved.err;
  return Records(saved.out);
}

}  // namespace e2e
