// The message-store phase of boxsweep, run for real: a mail data base made with
// recmgr, a store made with ndx create, attachment files in the mail
// directory; standard output compared byte for byte, the files deleted and
// kept, and the packed store checked with ndx check and against the store it
// must have become.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

constexpr char kToday[] = "2024-06-20";
constexpr char kRetained[] = "Retaining Record on data base \r\n";
constexpr char kPacking[] = "Packing Ndx File\r\n";

std::string Line(const std::string& text) { return text + "\r\n"; }
std::string Processing(const std::string& name) { return Line("Processing Record " + name); }
// The lines of standard error that start with one of starts, in their order.
std::string LinesOf(const std::string& err, std::initializer_list<std::string> starts) {
  std::string lines;
  for (size_t at = 0; at < err.size();) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    for (const std::string& start : starts) {
      if (err.compare(at, start.size(), start) == 0) lines += err.substr(at, end + 1 - at);
    }
    at = end + 1;
  }
  return lines;
}
// The lines of standard error that name a kept file, in their order.
std::string Kept(const std::string& err) { return LinesOf(err, {"Not deleting "}); }
// A kept file's line: on standard error, ended by LF alone.
std::string Unsafe(const std::string& name) {
  return "Not deleting " + name + ": not a plain file name\n";
}
std::string OwnFile(const std::string& name) {
  return "Not deleting " + name + ": a file this run uses\n";
}
std::string Attached(const std::string& name, const std::string& msgId) {
  return "Not deleting " + name + ": still attached to " + msgId + "\n";
}
// Words 1..11 and 13 as placeholders around the two paths.
std::vector<std::string> Paths(const std::string& data, const std::string& msg) {
  return {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", data, "13", msg};
}

// The mail directory is a folder of the test's directory, so that a name that
// climbs out of it (..\OUT.TXT) still lands in the test's own directory.
class MessageStoreSweepTest : public ::testing::Test {
 protected:
  MessageStoreSweepTest() { std::filesystem::create_directories(Mail("SUB")); }
  std::string Mail(const std::string& path = "") const { return dir_.File("mail/" + path); }
  void MakeDataBase(const std::vector<std::string>& records) {
    MakeMailDataBase(dir_, "mail/E-mail.dat", records);
  }
  RunResult Run(const std::string& tool, const std::vector<std::string>& args) {
    return RunProgram(Binary(tool), args, Mail());
  }
  RunResult Boxsweep(const std::vector<std::string>& words = {},
                     const std::string& btrCommand = "") {
    return RunProgram(Binary("boxsweep"), words, Mail(),
                      {{"BOXSWEEP_TODAY", kToday}, {"BTRCOMMAND", btrCommand}});
  }
  void MakeStore(const std::string& file, const std::string& description) {
    WriteFile(Mail(file + ".desc"), description);
    RunResult made = Run("ndx", {"create", file, file + ".desc"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  void Touch(const std::string& path) { WriteFile(Mail(path), path); }
  void Link(const std::string& target, const std::string& path) {
    std::filesystem::create_symlink(target, Mail(path));
  }
  bool Exists(const std::string& path) {
    return std::filesystem::symlink_status(Mail(path)).type() !=
           std::filesystem::file_type::not_found;
  }
  // Standard output from the first of the expected lines on is exactly them,
  // and only the banner's four lines come before.
  void ExpectOutput(const std::string& out, const std::string& expected) {
    const size_t at = out.find(expected.substr(0, expected.find("\r\n")));
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at), expected);
    size_t lines = 0;
    for (size_t p = out.find("\r\n"); p < at; p = out.find("\r\n", p + 2)) ++lines;
    EXPECT_EQ(lines, 4u) << out.substr(0, at);
  }

  TempDir dir_;
  ServerGuard server_;
};

TEST_F(MessageStoreSweepTest, FilesOfMessagesTheDataBaseNoLongerKnowsAreDeleted) {
  MakeDataBase({MailRecord("KEEP1", {2024, 6, 19}), MailRecord("OLD01", {2024, 1, 1})});
  const std::string head = "structure\n  TO SUBJECT FILELIST\nend\n";
  const std::string keep = "record KEEP1\n  \"Ann\" \"kept\" { file K1.TXT }\nend\n";
  const std::string old =
      "  \"Bob\" \"purged today\" { file O1.TXT file O2.DOC file O1.TXT }\nend\n";
  const std::string gone =
      "record GONE1\n  \"Cy\" \"long gone\" {\n"
      "    file G1.TXT file ..\\OUT.TXT file SUB/X.TXT file SUB\\X.TXT file C:Y.TXT\n"
      "    file . file .. file LINK.TXT file NOFILE.TXT\n  }\nend\n"
      "record EMPTY\n  \"Dee\" \"no files\" { }\nend\n";
  MakeStore("e-mail.msg",
            head + keep + "record OLD01 capacity=400\n" + old +
                "record ABANDONED entry=deleted\n  \"x\" \"y\" { file K1.TXT }\nend\n" + gone);
  for (const char* f : {"K1.TXT", "O1.TXT", "O2.DOC", "G1.TXT", "Y.TXT", "SUB/X.TXT"}) Touch(f);
  Touch("../OUT.TXT");
  Touch("TARGET.TXT");
  std::filesystem::create_symlink("TARGET.TXT", Mail("LINK.TXT"));

  RunResult run = Boxsweep();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The index is walked in descending name order; the purge has just deleted
  // OLD01 from the data base, so its files go too.
  ExpectOutput(run.out, std::string(kRetained) + Line("Deleting OLD01") + Processing("OLD01") +
                            Processing("KEEP1") + Processing("GONE1") + Processing("EMPTY") +
                            kPacking);
  EXPECT_EQ(Kept(run.err), Unsafe("..\\OUT.TXT") + Unsafe("SUB/X.TXT") + Unsafe("SUB\\X.TXT") +
                               Unsafe("C:Y.TXT") + Unsafe(".") + Unsafe(".."));

  for (const char* deleted : {"O1.TXT", "O2.DOC", "G1.TXT", "LINK.TXT"}) {
    EXPECT_FALSE(Exists(deleted)) << deleted;
  }
  for (const char* kept : {"K1.TXT", "SUB/X.TXT", "Y.TXT", "TARGET.TXT", "../OUT.TXT"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }

  RunResult checked = Run("ndx", {"check", "e-mail.msg"});
  EXPECT_EQ(checked.exit_code, 0) << checked.out;
  // Packed: the same records back to back, the deleted one gone.
  MakeStore("packed.msg", head + keep + "record OLD01\n" + old + gone);
  EXPECT_EQ(ReadFile(Mail("e-mail.msg")), ReadFile(Mail("packed.msg")));
}

// A message the data base has dropped may list any name: the files the run
// itself uses stay, under whatever spelling or link they are listed, while
// its own stray file still goes.
TEST_F(MessageStoreSweepTest, TheFilesTheRunUsesAreNeverDeleted) {
  MakeMailDataBase(dir_, "mail/M.DAT", {MailRecord("OLD01", {2024, 1, 1})});
  // The data base's own files are on this disk only with SQLite.
  std::vector<std::string> used = {"E-MAIL.MSG", "STORE.HLK"};
  if (!recmgr::testing::OnPostgreSql())
    used.insert(used.end(), {"m.dat", "M.DAT-WAL", "M.DAT-shm", "m.dat-REDO", "DB.LNK"});
  used.insert(used.end(), {"TALVERIN.MSG", "BOXSWEEP", "RECMGR", "SOCK.LCK", "SOCK"});
  std::string own;
  for (const std::string& f : used) own += " file " + f;
  MakeStore("e-mail.msg", "structure\n  TO FILELIST\nend\nrecord OLD01\n  \"a\" {" + own +
                              " file G1.TXT }\nend\n");
  Touch("G1.TXT");
  std::filesystem::create_hard_link(Mail("e-mail.msg"), Mail("STORE.HLK"));
  Link("M.DAT", "DB.LNK");
  std::filesystem::copy_file(Binary("talverin.msg"), Mail("talverin.msg"));
  Link(Binary("boxsweep"), "BOXSWEEP");
  Link(Binary("recmgr"), "RECMGR");
  Link(server_.socket() + ".lock", "SOCK.LCK");
  Link(server_.socket(), "SOCK");

  // The record manager is resident: the loader named here is not run, but it
  // is one of the run's programs all the same, also by a name longer than a
  // DOS name (a program installed deep in the host's tree). It is named from
  // the mail directory, since the setting's path ends at its first blank and
  // the test's directory may hold one.
  const std::string deep = "../" + std::string(100, 'L'), loader = deep + "/recmgr";
  std::filesystem::create_directories(Mail(deep));
  std::filesystem::create_symlink(Binary("recmgr"), Mail(loader));
  RunResult run = Boxsweep(Paths("M.DAT", "e-mail.msg"), loader);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::string kept;
  for (const std::string& f : used) kept += OwnFile(f);
  ExpectOutput(run.out, Line("Deleting OLD01") + Processing("OLD01") + kPacking);
  EXPECT_EQ(Kept(run.err), kept);
  EXPECT_FALSE(Exists("G1.TXT"));
  for (const char* f :
       {"e-mail.msg", "STORE.HLK", "talverin.msg", "BOXSWEEP", "RECMGR", "SOCK.LCK", "SOCK"}) {
    EXPECT_TRUE(Exists(f)) << f;
  }
  if (!recmgr::testing::OnPostgreSql()) {
    EXPECT_TRUE(Exists("M.DAT"));
    EXPECT_TRUE(Exists("DB.LNK"));
  }
  EXPECT_EQ(SavedRecords(dir_, "mail/M.DAT").size(), 0u);
  EXPECT_EQ(Run("ndx", {"check", "e-mail.msg"}).exit_code, 0);
}

// A file that a kept message lists stays, also when a dropped message that
// the walk meets first lists it under another spelling or another name of
// the same file.
TEST_F(MessageStoreSweepTest, AFileAKeptMessageStillListsStays) {
  MakeDataBase({MailRecord("KEEP1", {2024, 6, 19}), MailRecord("OLD01", {2024, 1, 1})});
  MakeStore("e-mail.msg",
            "structure\n  TO FILELIST\nend\n"
            "record KEEP1\n  \"a\" { file K1.TXT file k2.txt }\nend\n"
            "record OLD01\n  \"b\" { file K1.TXT file K2.TXT file K1.HLK file O1.TXT }\nend\n"
            "record GONE1\n  \"c\" { file k1.txt file G1.TXT }\nend\n");
  for (const char* f : {"K1.TXT", "K2.TXT", "O1.TXT", "G1.TXT"}) Touch(f);
  std::filesystem::create_hard_link(Mail("K1.TXT"), Mail("K1.HLK"));

  RunResult run = Boxsweep();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ExpectOutput(run.out, std::string(kRetained) + Line("Deleting OLD01") + Processing("OLD01") +
                            Processing("KEEP1") + Processing("GONE1") + kPacking);
  EXPECT_EQ(Kept(run.err), Attached("K1.TXT", "KEEP1") + Attached("K2.TXT", "KEEP1") +
                               Attached("K1.HLK", "KEEP1") + Attached("k1.txt", "KEEP1"));
  for (const char* f : {"K1.TXT", "K2.TXT", "K1.HLK"}) EXPECT_TRUE(Exists(f)) << f;
  for (const char* f : {"O1.TXT", "G1.TXT"}) EXPECT_FALSE(Exists(f)) << f;
}

// With words 12 and 14 naming another mail directory, the attachments are
// taken beside the store there; the same names in the current directory stay.
TEST_F(MessageStoreSweepTest, AttachmentsAreTakenInTheStoresDirectory) {
  MakeMailDataBase(dir_, "mail/SUB/M.DAT",
                   {MailRecord("KEEP1", {2024, 6, 19}), MailRecord("OLD01", {2024, 1, 1})});
  WriteFile(Mail("SUB/store.desc"),
            "structure\n  TO FILELIST\nend\n"
            "record KEEP1\n  \"a\" { file K1.TXT }\nend\n"
            "record OLD01\n  \"b\" { file A1.TXT file K1.TXT file E-MAIL.MSG }\nend\n");
  ASSERT_EQ(
      RunProgram(Binary("ndx"), {"create", "e-mail.msg", "store.desc"}, Mail("SUB")).exit_code, 0);
  for (const char* f : {"A1.TXT", "K1.TXT", "SUB/A1.TXT", "SUB/K1.TXT", "E-MAIL.MSG"}) Touch(f);

  RunResult run = Boxsweep(Paths("SUB\\M.DAT", "sub\\E-MAIL.MSG"));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ExpectOutput(run.out, std::string(kRetained) + Line("Deleting OLD01") + Processing("OLD01") +
                            Processing("KEEP1") + kPacking);
  EXPECT_EQ(Kept(run.err), Attached("K1.TXT", "KEEP1") + OwnFile("E-MAIL.MSG"));
  EXPECT_FALSE(Exists("SUB/A1.TXT"));
  for (const char* f : {"A1.TXT", "K1.TXT", "SUB/K1.TXT", "E-MAIL.MSG", "SUB/e-mail.msg"}) {
    EXPECT_TRUE(Exists(f)) << f;
  }
}

// An empty name in a FileList stands for no file: passed over without a line.
TEST_F(MessageStoreSweepTest, AnEmptyFileListItemIsPassedOverSilently) {
  MakeDataBase({MailRecord("KEEP1", {2024, 6, 19})});
  MakeStore("e-mail.msg",
            "structure\n  TO FILELIST\nend\n"
            "record GONE1\n  \"a\" {\n    bytes 0 " +
                std::string(52, '0') + "\n    file G1.TXT\n  }\nend\n");
  Touch("G1.TXT");
  RunResult run = Boxsweep();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ExpectOutput(run.out, std::string(kRetained) + Processing("GONE1") + kPacking);
  EXPECT_FALSE(Exists("G1.TXT"));
}

TEST_F(MessageStoreSweepTest, StoresWithoutMessages) {
  MakeDataBase({MailRecord("KEEP1", {2024, 6, 19})});
  // No store at all: said on a line of its own; nothing is swept or packed.
  RunResult missing = Boxsweep();
  EXPECT_EQ(missing.exit_code, 4) << missing.err;
  ExpectOutput(missing.out, std::string(kRetained) + Line("Could not open Ndx File e-mail.msg"));

  // A store whose index is empty: only the packing line.
  MakeStore("e-mail.msg", "structure\n  TO FILELIST\nend\n");
  const std::string before = ReadFile(Mail("e-mail.msg"));
  RunResult empty = Boxsweep();
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  ExpectOutput(empty.out, std::string(kRetained) + kPacking);
  EXPECT_EQ(ReadFile(Mail("e-mail.msg")), before);
}

TEST_F(MessageStoreSweepTest, AMessageWhoseRecordIsLongerThanTheBufferIsKept) {
  // The Get Equal finds the record but cannot deliver it whole (status 22):
  // the message is still in the data base, and its files stay, also when a
  // dropped message, walked first, lists one of them too: the files of such
  // a message count as still attached.
  MakeDataBase({MailRecord("LIVE1", {2024, 6, 19}, {0, 0, 0}, 200)});
  MakeStore("e-mail.msg",
            "structure\n  TO FILELIST\nend\n"
            "record LIVE1\n  \"a\" { file L1.TXT }\nend\n"
            "record ZED01\n  \"z\" { file l1.txt file Z1.TXT }\nend\n"
            "record DEAD1\n  \"b\" { file D1.TXT }\nend\n");
  Touch("L1.TXT");
  Touch("Z1.TXT");
  Touch("D1.TXT");
  RunResult run = Boxsweep();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ExpectOutput(run.out, std::string(kRetained) + Processing("ZED01") + Processing("LIVE1") +
                            Processing("DEAD1") + kPacking);
  EXPECT_EQ(Kept(run.err), Attached("l1.txt", "LIVE1"));
  EXPECT_TRUE(Exists("L1.TXT"));
  EXPECT_FALSE(Exists("Z1.TXT"));
  EXPECT_FALSE(Exists("D1.TXT"));
}

// A name is matched without regard to case, and the file it matches is the
// one deleted, once, under its own name; a dry run tells the same files. A
// file of another case beside the exact name stays.
TEST_F(MessageStoreSweepTest, ANameOfAnotherCaseDeletesTheFileItMatchesOnce) {
  MakeDataBase({MailRecord("KEEP1", {2024, 6, 19})});
  MakeStore("e-mail.msg",
            "structure\n  TO FILELIST\nend\n"
            "record GONE1\n  \"a\" { file g1.txt file G1.TXT file Two.txt file LINK.TXT }\nend\n");
  for (const char* f : {"G1.TXT", "two.txt", "TWO.TXT", "Two.txt", "TARGET.TXT"}) Touch(f);
  Link("TARGET.TXT", "link.txt");

  const auto deleted = [](const std::string& err) {
    std::vector<std::string> lines;
    for (size_t at = err.find("file "); at != std::string::npos; at = err.find("file ", at + 1)) {
      if (at >= 8 && err.compare(at - 8, 8, "Deleted ") == 0) {
        lines.push_back(err.substr(at + 5, err.find(' ', at + 5) - at - 5));
      }
    }
    return lines;
  };
  RunResult dry = Boxsweep({"--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  for (const char* f : {"g1.txt", "Two.txt", "LINK.TXT"}) {
    EXPECT_NE(dry.out.find(Line(std::string("Would delete file ") + f)), std::string::npos) << f;
  }
  EXPECT_EQ(dry.out.find("Would delete file G1.TXT"), std::string::npos) << dry.out;

  RunResult run = Boxsweep();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ExpectOutput(run.out, std::string(kRetained) + Processing("GONE1") + kPacking);
  EXPECT_EQ(deleted(run.err), (std::vector<std::string>{"g1.txt", "Two.txt", "LINK.TXT"}))
      << run.err;
  for (const char* f : {"G1.TXT", "Two.txt", "link.txt"}) EXPECT_FALSE(Exists(f)) << f;
  for (const char* f : {"two.txt", "TWO.TXT", "TARGET.TXT"}) EXPECT_TRUE(Exists(f)) << f;
}

// The files go in the order of their names, not the walk's, yet each decision
// and each line is the walk's: a name of another case that resolves to a file
// an earlier message deleted finds nothing, a link to a file a kept message
// lists stays, and the lines come in the walk's order.
TEST_F(MessageStoreSweepTest, FilesGoInNameOrderButEachDecisionAndLineIsTheWalks) {
  MakeDataBase({MailRecord("KEEP1", {2024, 6, 19})});
  MakeStore("e-mail.msg",
            "structure\n  TO FILELIST\nend\n"
            "record ZED01\n  \"a\" { file b.txt file A.TXT file KEPT.TXT }\nend\n"
            "record KEEP1\n  \"b\" { file KEPT.TXT }\nend\n"
            "record ABC01\n  \"c\" { file B.TXT file z.txt file HARD.TXT }\nend\n");
  for (const char* f : {"b.txt", "A.TXT", "KEPT.TXT", "z.txt"}) Touch(f);
  std::filesystem::create_hard_link(Mail("KEPT.TXT"), Mail("HARD.TXT"));
  const std::string kept = Attached("KEPT.TXT", "KEEP1") + Attached("HARD.TXT", "KEEP1");

  RunResult dry = Boxsweep({"--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(Kept(dry.err), kept);
  for (const char* f : {"b.txt", "A.TXT", "KEPT.TXT", "z.txt", "HARD.TXT"}) {
    EXPECT_TRUE(Exists(f)) << f;
  }

  RunResult run = Boxsweep();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ExpectOutput(run.out, std::string(kRetained) + Processing("ZED01") + Processing("KEEP1") +
                            Processing("ABC01") + kPacking);
  EXPECT_EQ(LinesOf(run.err, {"Deleted file ", "Not deleting "}),
            "Deleted file b.txt of ZED01\nDeleted file A.TXT of ZED01\n" +
                Attached("KEPT.TXT", "KEEP1") + "Deleted file z.txt of ABC01\n" +
                Attached("HARD.TXT", "KEEP1"))
      << run.err;
  for (const char* f : {"b.txt", "A.TXT", "z.txt"}) EXPECT_FALSE(Exists(f)) << f;
  for (const char* f : {"KEPT.TXT", "HARD.TXT"}) EXPECT_TRUE(Exists(f)) << f;
}

// A stop (here a SIGTERM after the second unlink) ends the deletions before
// the next file; every file deleted before it is counted in the report and
// named, and the files not reached stay.
TEST_F(MessageStoreSweepTest, AStopAmongTheDeletionsLeavesEveryFileDeletedNamed) {
  MakeDataBase({MailRecord("KEEP1", {2024, 6, 19})});
  MakeStore("e-mail.msg",
            "structure\n  TO FILELIST\nend\n"
            "record ZED01\n  \"a\" { file c.txt file a.txt }\nend\n"
            "record ABC01\n  \"c\" { file b.txt file d.txt }\nend\n");
  for (const char* f : {"a.txt", "b.txt", "c.txt", "d.txt"}) Touch(f);
  RunResult run = RunProgram(Binary("boxsweep"), {"--report", dir_.File("report.json")}, Mail(),
                             {{"BOXSWEEP_TODAY", kToday},
                              {"BTRCOMMAND", ""},
                              {"BOXSWEEP_FAULTS", "path=.txt,stop_after_unlinks=2"}});
  EXPECT_EQ(run.exit_code, 6) << run.err;
  // The files go in name order: a.txt and b.txt before the stop.
  EXPECT_EQ(LinesOf(run.err, {"Deleted file ", "Not deleting "}),
            "Deleted file a.txt of ZED01\nDeleted file b.txt of ABC01\n")
      << run.err;
  EXPECT_EQ(run.out.find(kPacking), std::string::npos) << run.out;
  for (const char* f : {"a.txt", "b.txt"}) EXPECT_FALSE(Exists(f)) << f;
  for (const char* f : {"c.txt", "d.txt"}) EXPECT_TRUE(Exists(f)) << f;
  EXPECT_NE(ReadFile(dir_.File("report.json")).find("\"files_deleted\": [\"a.txt\", \"b.txt\"]"),
            std::string::npos)
      << ReadFile(dir_.File("report.json"));
}

}  // namespace
}  // namespace e2e
