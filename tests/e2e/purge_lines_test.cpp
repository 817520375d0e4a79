// The driver's progress lines against what the data base can hold: an
// identifier is at most 6 characters however the record goes on, a store
// record is looked up by the first 5 characters of its name, and a look-up
// after the walk does not carry bytes of the last key read.
#include <filesystem>
#include <string>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

TEST(PurgeLinesTest, IdentifiersAndNamesAreCutToWhatTheDataBaseHolds) {
  TempDir dir;
  ServerGuard server;
  // ABCDEF fills its 6 bytes and the byte after it is not NUL; ZZZZZZ is the
  // last key the walk reads, one character longer than KEEP1.
  std::string full = MailRecord("ABCDEF", {2020, 1, 1});
  full[38] = 'X';
  MakeMailDataBase(dir, "E-MAIL.DAT",
                   {full, MailRecord("KEEP1", {2024, 6, 19}), MailRecord("ZZZZZZ", {2024, 6, 19})});
  MakeStore(dir, "e-mail.msg",
            "structure\n  TO FILELIST\nend\n"
            "record LONGNAME\n  \"a\" { file LN.TXT }\nend\n"
            "record KEEP1\n  \"b\" { file K1.TXT }\nend\n");
  for (const char* f : {"LN.TXT", "K1.TXT"}) WriteFile(dir.File(f), f);

  RunResult run = RunProgram(Binary("boxsweep"), {}, dir.path(),
                             {{"BOXSWEEP_TODAY", "2024-06-20"}, {"BTRCOMMAND", ""}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string lines =
      "Deleting ABCDEF\r\n"
      "Retaining Record on data base \r\n"
      "Retaining Record on data base \r\n"
      "Processing Record LONGN\r\n"
      "Processing Record KEEP1\r\n"
      "Packing Ndx File\r\n";
  ASSERT_GE(run.out.size(), lines.size()) << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - lines.size()), lines) << run.out;
  // LONGN names no store record, so nothing of LONGNAME is read; KEEP1 is
  // still a key of the data base.
  EXPECT_TRUE(std::filesystem::exists(dir.File("LN.TXT")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("K1.TXT")));
}

}  // namespace
}  // namespace e2e
