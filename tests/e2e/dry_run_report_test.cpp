// --dry-run and --report, run for real: a dry run changes no byte of the mail
// directory and names exactly what the run after it deletes; the report of
// each agrees with the run and with the other; the summary and the deleted
// files go to standard error.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The lines of text that begin with prefix, with the prefix taken off.
std::multiset<std::string> LinesAfter(const std::string& text, const std::string& prefix) {
  std::multiset<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(prefix, 0) == 0) found.insert(line.substr(prefix.size()));
  }
  return found;
}

// Every file of the directory with its bytes, but the record manager's own
// side files of the data base, which its server keeps while it has the file
// open.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.ends_with("-wal") || name.ends_with("-shm")) continue;
    files[name] = ReadFile(entry.path().string());
  }
  return files;
}

class DryRunReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeMailDataBase(dir_, "E-mail.dat",
                     {MailRecord("NEW01", {2024, 6, 19}), MailRecord("OLD01", {2024, 1, 1}),
                      MailRecord("OLD02", {2024, 5, 1})});
    // OLD01 goes today, GONE1 is long gone; RO.TXT is read-only and
    // MISSING.TXT does not exist, so a run deletes neither; O1.TXT is listed
    // twice; a deleted entry and a slack slot give the pack work.
    MakeStore(dir_, "e-mail.msg",
              "structure\n  TO FILELIST\nend\n"
              "record OLD01 capacity=400\n  \"a\" { file O1.TXT file O2.TXT file O1.TXT }\nend\n"
              "record GONE1\n  \"b\" { file G1.TXT file MISSING.TXT file RO.TXT file ..\\UP.TXT }\n"
              "end\n"
              "record DEAD entry=deleted\n  \"x\" { file N1.TXT }\nend\n"
              "record NEW01\n  \"c\" { file N1.TXT }\nend\n");
    for (const char* f : {"O1.TXT", "O2.TXT", "G1.TXT", "RO.TXT", "N1.TXT"}) {
      WriteFile(dir_.File(f), f);
    }
    chmod(dir_.File("RO.TXT").c_str(), 0444);
  }
  RunResult Boxsweep(const std::vector<std::string>& args) {
    return RunProgram(Binary("boxsweep"), args, dir_.path(),
                      {{"BOXSWEEP_TODAY", "2024-06-20"}, {"BTRCOMMAND", ""}});
  }
  // A report's path relative to the mail directory, in a directory of its
  // own beside it: the dry run must leave the mail directory as it was, and
  // the test must leave nothing behind.
  std::string Report(const std::string& name) const {
    return "../" + fs::path(reports_.path()).filename().string() + "/" + name;
  }
  TempDir dir_, reports_;
  ServerGuard server_;
};

TEST_F(DryRunReportTest, ADryRunChangesNothingAndNamesWhatTheRunDeletes) {
  const auto before = Snapshot(dir_.path());
  const std::vector<std::string> records = SavedRecords(dir_, "E-mail.dat");
  const size_t storeBefore = before.at("e-mail.msg").size();

  RunResult dry = Boxsweep({"--dry-run", "--report", Report("dry.json")});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(Snapshot(dir_.path()), before);
  EXPECT_EQ(SavedRecords(dir_, "E-mail.dat"), records);
  EXPECT_EQ(LinesAfter(dry.out, "Deleting ").size(), 0u) << dry.out;
  EXPECT_EQ(dry.out.find("Packing Ndx File"), std::string::npos) << dry.out;
  const auto wouldRecords = LinesAfter(dry.out, "Would delete ");
  const auto wouldFiles = LinesAfter(dry.out, "Would delete file ");
  EXPECT_EQ(wouldFiles, (std::multiset<std::string>{"O1.TXT", "O2.TXT", "G1.TXT"}));
  const auto reclaim = LinesAfter(dry.out, "Packing would reclaim ");
  ASSERT_EQ(reclaim.size(), 1u) << dry.out;

  RunResult real = Boxsweep({"--report", Report("real.json")});
  EXPECT_EQ(real.exit_code, 0) << real.err;
  // What the run deleted is what the dry run named: the records on standard
  // output, the files on standard error, and the files really gone.
  std::multiset<std::string> named = LinesAfter(real.out, "Deleting ");
  for (const std::string& f : LinesAfter(real.err, "Deleted file ")) named.insert("file " + f);
  std::multiset<std::string> expected;
  for (const std::string& r : wouldRecords) {
    expected.insert(r.rfind("file ", 0) == 0 ? r + " of " + (r == "file G1.TXT" ? "GONE1" : "OLD01")
                                             : r);
  }
  EXPECT_EQ(named, expected) << real.out << real.err;
  EXPECT_EQ(LinesAfter(real.out, "Deleting "), (std::multiset<std::string>{"OLD01", "OLD02"}));
  const auto after = Snapshot(dir_.path());
  for (const char* gone : {"O1.TXT", "O2.TXT", "G1.TXT"}) EXPECT_EQ(after.count(gone), 0u) << gone;
  for (const char* kept : {"RO.TXT", "N1.TXT"}) EXPECT_EQ(after.count(kept), 1u) << kept;
  const size_t storeAfter = after.at("e-mail.msg").size();
  EXPECT_EQ(*reclaim.begin(), std::to_string(storeBefore - storeAfter) + " bytes");

  // The reports: each as its run went, and the same counts in both.
  const std::string dryReport = ReadFile(dir_.File(Report("dry.json")));
  const std::string realReport = ReadFile(dir_.File(Report("real.json")));
  EXPECT_EQ(ReportValue(dryReport, "dry_run"), "true");
  EXPECT_EQ(ReportValue(realReport, "dry_run"), "false");
  EXPECT_EQ(ReportValue(realReport, "exit_code"), "0");
  EXPECT_EQ(ReportValue(realReport, "records_read"), "3");
  EXPECT_EQ(ReportValue(realReport, "records_deleted"), "2");
  EXPECT_EQ(ReportValue(realReport, "records_retained"), "1");
  EXPECT_EQ(ReportValue(realReport, "delete_failures"), "0");
  EXPECT_EQ(ReportValue(realReport, "messages_processed"), "3");
  EXPECT_EQ(ReportValue(realReport, "files_deleted"), "[\"O1.TXT\", \"O2.TXT\", \"G1.TXT\"]");
  EXPECT_EQ(ReportValue(realReport, "files_kept"),
            "[{\"name\": \"..\\\\UP.TXT\", \"message\": \"GONE1\", \"reason\": \"not a plain file "
            "name\"}]");
  EXPECT_EQ(ReportValue(realReport, "store_bytes_before"), std::to_string(storeBefore));
  EXPECT_EQ(ReportValue(realReport, "store_bytes_after"), std::to_string(storeAfter));
  for (const char* key : {"records_read", "records_deleted", "records_retained", "delete_failures",
                          "messages_processed", "files_deleted", "files_kept", "store_bytes_before",
                          "store_bytes_after", "version"}) {
    EXPECT_EQ(ReportValue(dryReport, key), ReportValue(realReport, key)) << key;
  }
  for (const char* key : {"started", "ended"}) {
    EXPECT_EQ(ReportValue(realReport, key).size(), 22u)
        << ReportValue(realReport, key);  // "YYYY-MM-DDTHH:MM:SSZ"
  }
  // The closing summary: one line on standard error.
  const auto summary = LinesAfter(real.err, "BOXSWEEP: ");
  ASSERT_EQ(summary.size(), 1u) << real.err;
  EXPECT_EQ(summary.begin()->rfind("3 records read, 2 deleted, 1 retained, 0 not deleted; 3 "
                                   "messages processed, 3 files deleted, 1 kept; " +
                                       std::to_string(storeBefore - storeAfter) +
                                       " bytes freed; exit code 0 after ",
                                   0),
            0u)
      << *summary.begin();

  // A second dry run finds nothing left to do.
  RunResult again = Boxsweep({"--dry-run"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(LinesAfter(again.out, "Would delete ").size(), 0u) << again.out;
  EXPECT_EQ(LinesAfter(again.out, "Packing would reclaim "),
            (std::multiset<std::string>{"0 bytes"}));
}

// A failed run reports too, with its exit code; a report that cannot be
// written turns a run that was done into a failed write.
TEST_F(DryRunReportTest, EveryRunPastTheRefusalsReports) {
  fs::remove(dir_.File("e-mail.msg"));
  RunResult noStore = Boxsweep({"--report=" + Report("r.json")});
  EXPECT_EQ(noStore.exit_code, 4);
  const std::string report = ReadFile(dir_.File(Report("r.json")));
  EXPECT_EQ(ReportValue(report, "exit_code"), "4");
  EXPECT_EQ(ReportValue(report, "store_bytes_before"), "null");
  EXPECT_EQ(ReportValue(report, "records_deleted"), "2");

  RunResult refused = Boxsweep({"--report", Report("refused.json"), "--dry-rn"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_FALSE(fs::exists(dir_.File(Report("refused.json"))));

  MakeStore(dir_, "e-mail.msg", "structure\n  TO FILELIST\nend\n");
  RunResult unwritable = Boxsweep({"--report", "../no/such/dir/r.json"});
  EXPECT_EQ(unwritable.exit_code, 7) << unwritable.err;
  EXPECT_NE(unwritable.err.find("BOXSWEEP: the report ../no/such/dir/r.json was not written: "),
            std::string::npos)
      << unwritable.err;
}

// Run as root: the report's path goes through a directory of another user
// (nobody) that holds a link to one of root's directories. The run does its
// work, refuses the report with the reason and exit code 7, and root's file
// behind the link is as it was.
TEST_F(DryRunReportTest, AReportIsNeverWrittenThroughAnotherUsersDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  fs::create_directory(dir_.File("roots"));
  WriteFile(dir_.File("roots/r.json"), "root's");
  fs::create_directory(dir_.File("evil"));
  fs::create_directory_symlink(dir_.File("roots"), dir_.File("evil/link"));
  for (const char* p : {"evil", "evil/link"})
    ASSERT_EQ(lchown(dir_.File(p).c_str(), 65534, 65534), 0);
  RunResult run = Boxsweep({"--report", "evil/link/r.json"});
  EXPECT_EQ(run.exit_code, 7) << run.err;
  EXPECT_NE(run.err.find("BOXSWEEP: the report evil/link/r.json was not written: no step is taken "
                         "out of evil, which belongs to another user (uid 65534)"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("Deleting OLD01"), std::string::npos) << run.out;
  EXPECT_EQ(ReadFile(dir_.File("roots/r.json")), "root's");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.File("roots")), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace e2e
