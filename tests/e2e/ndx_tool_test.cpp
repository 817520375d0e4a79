// The ndx utility run for real on stores it makes from descriptions.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

// Runs the ndx program as a separate process in a temporary directory and compares its exit code,
// both output streams and the bytes it leaves on disk with exact expectations. A test turns a
// textual description into a store with the create command, then lets other commands read, pack or
// rebuild that store. Damage comes from the description itself, from a byte patched by hand, or
// from a fault that kills a pack midway. Several tests snapshot files before a command so that an
// unwanted change shows afterwards. The sizes and offsets expected from the shop description
// depend on its exact text, so editing it means working them out again.
constexpr char kShop[] =
    "structure\n"
    "  TO ADDRESS { STREET CITY } FILELIST\n"
    "end\n"
    "record MSG1\n"
    "  \"Ann\" { \"1 Main\" Oxford } { }\n"
    "end\n"
    "record MSG2 capacity=300\n"
    "  \"B\\xFDb\" { a b } { file REPORT.DOC }\n"
    "end\n"
    "record OLD entry=deleted\n"
    "  x { y z } { }\n"
    "end\n";

// GoogleTest builds a new fixture for each test, so every test has its own directory and names
// such as shop.msg can be reused without clashing.
class NdxToolTest : public ::testing::Test {
 protected:
  // The working directory is the temporary one, so tests pass bare file names and the messages
  // show those same bare names. Without an input argument the program gets empty standard input.
  RunResult Ndx(const std::vector<std::string>& args, const std::string& input = "") {
    return RunProgram(Binary("ndx"), args, dir_.path(), {}, input);
  }
  // Leaves the description beside the store as file.desc. ASSERT_EQ needs a function returning
  // void, and its failure ends only this helper, not the calling test.
  void Create(const std::string& file, const std::string& description) {
    WriteFile(dir_.File(file + ".desc"), description);
    RunResult r = Ndx({"create", file, file + ".desc"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string Bytes(const std::string& file) { return ReadFile(dir_.File(file)); }
  TempDir dir_;
};

TEST_F(NdxToolTest, InfoListAndShowDescribeTheStore) {
  Create("shop.msg", kShop);
  RunResult info = Ndx({"info", "shop.msg"});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  // The waste adds up from the listing below: MSG2 uses 89 of its 300 bytes, leaving 211, and the
  // deleted slot holds 53, together 264. The other 28 come from the index, which takes 602 - 512 =
  // 90 bytes here but 62 once a pack has dropped the deleted entry.
  EXPECT_EQ(info.out,
            "store      shop.msg\n"
            "flag       \"O\"\n"
            "records    2 live, 1 deleted\n"
            "index at   512\n"
            "size       602 bytes\n"
            "waste      292 bytes\n"
            "in use     52%\n"
            "structure\n"
            "  TO\n"
            "  ADDRESS\n"
            "    STREET\n"
            "    CITY\n"
            "  FILELIST\n");
  RunResult list = Ndx({"list", "shop.msg"});
  // Slots lie end to end although entries are not in offset order: 93 + 66 = 159, 159 + 300 = 459,
  // and 459 + 53 = 512, where the index starts. The deleted entry shows an empty name and length
  // 0, yet keeps its capacity.
  EXPECT_EQ(list.out,
            "entry  name                       offset  length  capacity\n"
            "    1  \"MSG2\"                        159      89       300\n"
            "    2  \"MSG1\"                         93      66        66\n"
            "    3  \"\"                            459       0        53\n");
  RunResult show = Ndx({"show", "shop.msg", "MSG2"});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  EXPECT_EQ(show.out,
            "record \"MSG2\" at 159, length 89, slot 300\n"
            "TO: \"B\\xFDb\"\n"
            "ADDRESS:\n"
            "  STREET: \"a\"\n"
            "  CITY: \"b\"\n"
            "FILELIST: list of 1\n"
            "  1: kind 0, 26 bytes: 00 00 00 00 00 00 00 00 00 00 00 00 00 52 45 50 4F 52 54 2E 44 "
            "4F 43 00 00 00  file \"REPORT.DOC\"\n");
  RunResult none = Ndx({"show", "shop.msg", "NOPE"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "ndx: shop.msg: no record \"NOPE\"\n");
}

TEST_F(NdxToolTest, CheckPackAndRebuild) {
  Create("shop.msg", kShop);
  RunResult check = Ndx({"check", "shop.msg"});
  EXPECT_EQ(check.exit_code, 0);
  EXPECT_EQ(check.out, "shop.msg: consistent, 2 records, 1 deleted\n");

  RunResult pack = Ndx({"pack", "shop.msg"});
  EXPECT_EQ(pack.exit_code, 0) << pack.err;
  // The packed size is the old size less the waste info reports: 602 - 292 = 310.
  EXPECT_EQ(pack.out, "shop.msg: packed, 602 bytes before, 310 after\n");
  EXPECT_EQ(Ndx({"check", "shop.msg"}).out, "shop.msg: consistent, 2 records, 0 deleted\n");

  // A store with an illegal mark: check names it; info refuses to touch it;
  // rebuild asks, and the answer Y cuts the file at the mark.
  Create("bad.msg",
         "store flag=G\nstructure\n  TO\nend\n"
         "record A\n  \"a\"\nend\n"
         "record B\n  \"b\" raw FD 51\nend\n");
  // Taken before any command touches the store: it proves that info writes nothing, and it is
  // where the mark's offset is looked up once the rebuild has changed the file.
  const std::string bad = Bytes("bad.msg");
  RunResult checkBad = Ndx({"check", "bad.msg"});
  EXPECT_EQ(checkBad.exit_code, 1);
  EXPECT_NE(checkBad.out.find("the state flag is G"), std::string::npos) << checkBad.out;
  EXPECT_NE(checkBad.out.find("entry 1 \"B\": the record block"), std::string::npos)
      << checkBad.out;

  RunResult info = Ndx({"info", "bad.msg"});
  EXPECT_EQ(info.exit_code, 1);
  EXPECT_EQ(info.err, "ndx: bad.msg: the store is damaged; ndx rebuild repairs it\n");
  EXPECT_EQ(Bytes("bad.msg"), bad);

  RunResult rebuild = Ndx({"rebuild", "bad.msg"}, "Y\r\n");
  EXPECT_EQ(rebuild.exit_code, 0) << rebuild.err;
  // The question ends without a line break and the typed answer is not echoed, so the result
  // follows on the same line.
  EXPECT_EQ(rebuild.out,
            "\r\nDo you want to truncate the file here? bad.msg: rebuilt, 2 entries\n");
  // The raw bytes FD 51 in the description are this pair, 51 being the letter Q. The messages give
  // the offset just past both bytes, hence mark + 2: a mark at 200 would be reported as 202.
  const size_t mark = bad.find(
      "\xFD"
      "Q");
  EXPECT_EQ(rebuild.err,
            "ndx: Damaged file. Will attempt to rebuild it\n"
            "ndx: \"Q\": illegal character at " +
                std::to_string(mark + 2) +
                "\n"
                "ndx: " +
                std::to_string(mark + 2) +
                "= file offset. This record has been corrupted: \"B\"\n");
  RunResult after = Ndx({"list", "bad.msg"});
  EXPECT_NE(after.out.find("\"A\""), std::string::npos) << after.out;
  EXPECT_EQ(Ndx({"pack", "bad.msg"}).exit_code, 0);
  EXPECT_EQ(Ndx({"check", "bad.msg"}).exit_code, 0);
}

// What a rebuild makes, the check accepts: a duplicate made unique holds its
// new name, a torn record is entered as deleted and the whole one behind it
// stays, and a second rebuild finds the same store (the torn bytes, still in
// their deleted slot, are reported again until a pack drops them).
TEST_F(NdxToolTest, ARebuiltStoreChecksConsistent) {
  Create("dup.msg",
         "store flag=G\nstructure\n  TO FILELIST\nend\n"
         "record MSG1\n  \"a\" { file A.TXT }\nend\n"
         "record MSG1 entry=none\n  \"b\" { file B.TXT }\nend\n"
         "record TORN\n  \"c\" raw 00 00 00\nend\n"
         "record MSG2\n  \"d\" { }\nend\n");
  // No answer is supplied, so this rebuild has to finish on empty standard input.
  RunResult rebuild = Ndx({"rebuild", "dup.msg"});
  EXPECT_EQ(rebuild.exit_code, 0) << rebuild.err;
  EXPECT_NE(rebuild.err.find("MSG1: Duplicate RecName found"), std::string::npos) << rebuild.err;
  EXPECT_NE(rebuild.err.find("This record has been corrupted: \"TORN\""), std::string::npos)
      << rebuild.err;
  RunResult check = Ndx({"check", "dup.msg"});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  // Of the four records described, only TORN is lost, which leaves three live ones, the renamed
  // duplicate among them.
  EXPECT_EQ(check.out, "dup.msg: consistent, 3 records, 2 deleted\n");
  EXPECT_EQ(Ndx({"show", "dup.msg", "MSG2"}).exit_code, 0);

  std::string bytes = Bytes("dup.msg");
  // Offset 10 holds the state flag, which check reports as damage when it is G. Setting it by hand
  // makes the rebuilt store look damaged again while its records stay as they were.
  bytes[10] = 'G';
  WriteFile(dir_.File("dup.msg"), bytes);
  RunResult again = Ndx({"rebuild", "dup.msg"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err.find("Duplicate"), std::string::npos) << again.err;  // the old copy is G
  EXPECT_EQ(Ndx({"check", "dup.msg"}).out, "dup.msg: consistent, 3 records, 2 deleted\n");
}

TEST_F(NdxToolTest, CreateRefusesBadDescriptionsAndExistingFiles) {
  WriteFile(dir_.File("bad.desc"), "structure\n  TO\nend\nrecord A\n  \"x\n");
  RunResult bad = Ndx({"create", "new.msg", "bad.desc"});
  EXPECT_EQ(bad.exit_code, 1);
  // The number after the file name is the line of the description: the unclosed text stands on the
  // fifth line, after the three structure lines and the record line.
  EXPECT_EQ(bad.err, "ndx: bad.desc:5: a quoted text is not closed\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("new.msg")));

  Create("shop.msg", kShop);
  const std::string before = Bytes("shop.msg");
  // The same description is accepted under a new name below, so only the existing file can be the
  // reason for this refusal.
  RunResult again = Ndx({"create", "shop.msg", "-"}, "record X\nend\n");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(Bytes("shop.msg"), before);

  RunResult stdinDesc = Ndx({"create", "in.msg", "-"}, "record X\nend\n");
  EXPECT_EQ(stdinDesc.exit_code, 0) << stdinDesc.err;
  EXPECT_EQ(Ndx({"check", "in.msg"}).exit_code, 0);

  // Wrong usage exits with 2: no command, a missing file, an unknown command, a missing record
  // name. A well-formed command that fails on its store exits with 1, as the missing file below
  // shows.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"info"}, {"frob", "x"}, {"show", "x"}}) {
    EXPECT_EQ(Ndx(args).exit_code, 2);
  }
  EXPECT_EQ(Ndx({"info", "missing.msg"}).exit_code, 1);
}

// A.MSG and A.IDX share the journal name A.JNL. A pack of A.MSG cut short
// leaves its journal; only A.MSG, opened for writing, finishes or deletes it.
// The reading commands change no file at all.
TEST_F(NdxToolTest, AJournalIsFinishedOrDeletedOnlyByItsOwnStore) {
  Create("A.MSG", kShop);
  Create("A.IDX", kShop);
  // Killed after the flag "G" and the first write of the index.
  RunResult cut = RunProgram(Binary("ndx"), {"pack", "A.MSG"}, dir_.path(),
                             {{"BOXSWEEP_FAULTS", "path=a.msg,kill_after_writes=2"}});
  // These assertions make sure the pack really was interrupted with its journal left behind; had
  // it run through, the checks that follow would prove nothing.
  ASSERT_NE(cut.exit_code, 0) << cut.out;
  const std::string store = Bytes("A.MSG"), other = Bytes("A.IDX"), journal = Bytes("A.JNL");
  ASSERT_EQ(store[10], 'G');
  ASSERT_FALSE(journal.empty());
  struct stat st;
  ASSERT_EQ(lstat(dir_.File("A.JNL").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the journal is its owner's only";
  // Compares all three files with the snapshots byte for byte, so even a rewritten flag would be
  // noticed.
  auto unchanged = [&](const std::string& what) {
    EXPECT_EQ(Bytes("A.MSG"), store) << what;
    EXPECT_EQ(Bytes("A.IDX"), other) << what;
    EXPECT_EQ(Bytes("A.JNL"), journal) << what;
  };

  // Only show needs a third argument, a record name; MSG1 is in both stores.
  auto reader = [](const std::string& command, const std::string& file) {
    return command == "show" ? std::vector<std::string>{command, file, "MSG1"}
                             : std::vector<std::string>{command, file};
  };
  const std::string readers[] = {"info", "list", "show", "check"};
  for (const std::string& command : readers) {
    const std::vector<std::string> args = reader(command, "A.IDX");
    RunResult r = Ndx(args);
    EXPECT_EQ(r.exit_code, 0) << args[0] << " A.IDX\n" << r.err;
    unchanged(args[0] + " A.IDX");
  }
  for (const std::string& command : readers) {
    const std::vector<std::string> args = reader(command, "A.MSG");
    RunResult r = Ndx(args);
    EXPECT_EQ(r.exit_code, 1) << args[0] << " A.MSG";
    // For check the waiting journal is a finding and goes to standard output; the other readers
    // treat it as an error on standard error.
    if (args[0] == "check") {
      EXPECT_NE(r.out.find("A.MSG: a pack was cut short: its journal A.JNL is waiting"),
                std::string::npos)
          << r.out;
    } else {
      EXPECT_NE(r.err.find("its journal A.JNL finishes it when it is next opened for writing"),
                std::string::npos)
          << args[0] << "\n"
          << r.err;
    }
    unchanged(args[0] + " A.MSG");
  }

  // The other store's pack is refused, saying only that, and its rebuild
  // leaves the journal.
  RunResult packOther = Ndx({"pack", "A.IDX"});
  EXPECT_EQ(packOther.exit_code, 1);
  EXPECT_EQ(packOther.out, "");
  EXPECT_EQ(packOther.err, "ndx: Ndx File not packed: A.JNL is in the way of its journal\n");
  unchanged("pack A.IDX");
  EXPECT_EQ(Ndx({"rebuild", "A.IDX"}).exit_code, 0);
  // Only the journal is compared here, because a rebuild may rewrite A.IDX itself.
  EXPECT_EQ(Bytes("A.JNL"), journal);

  RunResult finish = Ndx({"pack", "A.MSG"});
  EXPECT_EQ(finish.exit_code, 0) << finish.err;
  EXPECT_EQ(finish.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("A.JNL")));
  RunResult check = Ndx({"check", "A.MSG"});
  // No deleted record is left, so the interrupted pack was carried to its end and not merely
  // undone.
  EXPECT_EQ(check.out, "A.MSG: consistent, 2 records, 0 deleted\n");
}

// A file that a command creates is a new one: nothing at the name is emptied
// or followed, and the new file is its owner's only.
TEST_F(NdxToolTest, CreateMakesOnlyNewOwnerOnlyFiles) {
  WriteFile(dir_.File("shop.desc"), kShop);
  // The link points at a name that does not exist. Opening it for creation in the ordinary way
  // would follow it and make that file, so its absence afterwards shows the link was not followed.
  std::filesystem::create_symlink("planted", dir_.File("link.msg"));
  RunResult linked = Ndx({"create", "link.msg", "shop.desc"});
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_EQ(linked.err, "ndx: link.msg: exists already; not overwritten\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("planted")));

  // The child process inherits the umask. With 0 nothing is masked out, so the mode 0600 checked
  // below must come from ndx itself. The old mask is restored before any assertion can leave the
  // test.
  const mode_t mask = umask(0);
  RunResult made = Ndx({"create", "shop.msg", "shop.desc"});
  umask(mask);
  EXPECT_EQ(made.exit_code, 0) << made.err;
  struct stat st;
  ASSERT_EQ(lstat(dir_.File("shop.msg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Ndx({"check", "shop.msg"}).exit_code, 0);

  // A link planted at the journal's name is not followed: the pack is refused
  // and nothing appears where the link points.
  const std::string store = Bytes("shop.msg");
  std::filesystem::create_symlink("planted", dir_.File("shop.jnl"));
  RunResult pack = Ndx({"pack", "shop.msg"});
  EXPECT_EQ(pack.exit_code, 1);
  EXPECT_EQ(pack.out, "");
  EXPECT_EQ(pack.err, "ndx: Ndx File not packed: shop.jnl is in the way of its journal\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("planted")));
  // The refusal must also leave the link in place, neither removed nor replaced by a real journal.
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.File("shop.jnl")));
  EXPECT_EQ(Bytes("shop.msg"), store);
}

}  // namespace
}  // namespace e2e
