// The data base between the record manager and the sweep: the purge is made
// durable before the sweep deletes a file, a data file is served by one
// record manager at a time, and a run by hand finds the packaged record
// manager where it is this user's.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "call_path/local_socket.h"
#include "call_path/protocol.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

namespace wire = recmgr::wire;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A record manager that cannot make the purge durable (every sync of its
// disk fails): the run deletes its records, but not one file, and the store
// is left as it was; the run says why and ends with exit code 4. The next run
// on a sound disk finishes the night.
TEST(DataBaseOwnerTest, NoFileGoesBeforeThePurgeIsDurable) {
  ServerGuard guard(ServerGuard::kSingleUser, false);
  TempDir dir;
  MakeSampleMailDirectory(dir, 20);
  const std::string mail = dir.File("s/mail");
  const std::map<std::string, std::string> before = MailFiles(mail);
  ASSERT_FALSE(ReadFile(dir.File("s/gone-files.txt")).empty()) << "nothing to delete";
  {
    ScopedEnv faults("BOXSWEEP_FAULTS", "fsync");
    ScopedEnv fsync("RECMGR_FSYNC", "0");  // the group commits themselves go through
    ASSERT_TRUE(guard.Start());
  }
  RunResult run = RunProgram(Binary("boxsweep"), {}, mail,
                             {{"BOXSWEEP_TODAY", "2024-06-20"}, {"BTRCOMMAND", ""}});
  EXPECT_EQ(run.exit_code, 4) << run.out << run.err;
  EXPECT_GT(Count(run.out, "Deleting "), 0u) << run.out;
  EXPECT_EQ(Count(run.out, "Processing Record "), 0u) << run.out;
  EXPECT_EQ(run.out.find("Packing Ndx File"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("BOXSWEEP: the record manager could not make the purge of E-mail.dat "
                         "durable: status 2 ("),
            std::string::npos)
      << run.err;
  EXPECT_EQ(MailFiles(mail), before) << "a file went before the purge was durable";

  guard.Kill();
  ASSERT_TRUE(guard.Start());
  RunResult next = RunProgram(Binary("boxsweep"), {}, mail,
                              {{"BOXSWEEP_TODAY", "2024-06-20"}, {"BTRCOMMAND", ""}});
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  for (const std::string& f : {std::string("gone-files.txt")}) {
    std::string names = ReadFile(dir.File("s/" + f));
    for (size_t at = 0, end; at < names.size(); at = end + 1) {
      end = names.find('\n', at);
      if (end == std::string::npos) end = names.size();
      if (end > at)
        EXPECT_FALSE(std::filesystem::exists(mail + "/" + names.substr(at, end - at)))
            << names.substr(at, end - at);
    }
  }
}

// Opens file on the record manager at socket over connection fd; the status.
uint16_t OpenOn(int fd, const std::string& file) {
  wire::Request r;
  r.op = recmgr::kOpOpen;
  r.data_capacity = 64;
  r.key_capacity = 61;
  uint8_t position[128] = {};
  r.position = position;
  r.name = file;
  std::vector<uint8_t> frame;
  wire::EncodeRequest(r, frame);
  wire::Answer a;
  if (!recmgr::SendAll(fd, frame.data(), frame.size()) || !recmgr::ReceiveFrame(fd, frame) ||
      !wire::DecodeAnswer(frame, a))
    return 0xFFFF;
  return a.status;
}

// Two record managers on two sockets (a root shell's own beside the
// packaged one): while the first has the data base open, the second answers
// its Open with 85 and boxsweep names the file and the record manager that
// holds it; nothing is purged or swept. Once the first has let go, the second
// serves the file.
TEST(DataBaseOwnerTest, ADataFileIsServedByOneRecordManagerAtATime) {
  if (recmgr::testing::OnPostgreSql()) GTEST_SKIP() << "shared by several servers by design";
  TempDir dir;
  MakeSampleMailDirectory(dir, 20);
  const std::string mail = std::filesystem::canonical(dir.File("s/mail"));
  const std::string data = mail + "/E-MAIL.DAT";
  const std::vector<std::string> records = SavedRecords(dir, "s/mail/E-MAIL.DAT");
  const std::map<std::string, std::string> before = MailFiles(mail);
  ServerGuard first;
  int holder = recmgr::ConnectTo(first.socket());
  ASSERT_GE(holder, 0);
  ASSERT_EQ(OpenOn(holder, data), 0);
  ServerGuard second;  // RECMGR_SOCKET names the second now
  RunResult run = RunProgram(Binary("boxsweep"), {}, mail,
                             {{"BOXSWEEP_TODAY", "2024-06-20"}, {"BTRCOMMAND", ""}});
  EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
  EXPECT_NE(run.err.find("BOXSWEEP: the mail data base E-mail.dat was not opened: status 85 ("),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("; " + data + " is held by another record manager (pid " +
                         std::to_string(first.pid()) + "), which serves it"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(SavedRecords(dir, "s/mail/E-MAIL.DAT"), records);
  EXPECT_EQ(MailFiles(mail), before);

  close(holder);  // the first server closes the file
  RunResult later;
  for (int i = 0; i < 100; ++i) {
    later = RunProgram(Binary("boxsweep"), {}, mail,
                       {{"BOXSWEEP_TODAY", "2024-06-20"}, {"BTRCOMMAND", ""}});
    if (later.exit_code != 3) break;
    Pause(20);
  }
  EXPECT_EQ(later.exit_code, 0) << later.out << later.err;
}

// A run by hand with no RECMGR_SOCKET finds the packaged record manager when
// its socket is this user's in a private directory, and leaves it running; a
// socket in a directory that others may enter is not taken for it.
TEST(DataBaseOwnerTest, ARunByHandFindsThePackagedRecordManager) {
  TempDir dir, runtime;
  MakeSampleMailDirectory(dir, 20);
  const std::string mail = dir.File("s/mail");
  ServerGuard packaged;
  const std::map<std::string, std::optional<std::string>> by_hand = {
      {"BOXSWEEP_TODAY", "2024-06-20"},
      {"BTRCOMMAND", ""},  // no loader: only a resident record manager can serve
      {"RECMGR_SOCKET", std::nullopt},
      {"XDG_RUNTIME_DIR", runtime.path()},
      {"RECMGR_PACKAGED_SOCKET", packaged.socket()}};
  const std::string socket_dir = std::filesystem::path(packaged.socket()).parent_path();
  chmod(socket_dir.c_str(), 0755);
  RunResult open = RunProgram(Binary("boxsweep"), {}, mail, by_hand);
  // No record manager found, and no loader to start one: the run asks, and
  // the end of its input aborts it.
  EXPECT_EQ(open.exit_code, 5) << open.out << open.err;
  EXPECT_NE(open.err.find("Could not find \"BTRIEVE.EXE\""), std::string::npos) << open.err;
  EXPECT_EQ(Count(open.out, "Deleting "), 0u);
  chmod(socket_dir.c_str(), 0700);
  RunResult run = RunProgram(Binary("boxsweep"), {}, mail, by_hand);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_GT(Count(run.out, "Deleting "), 0u) << run.out;
  EXPECT_TRUE(recmgr::testing::Answers(packaged.socket()));
}

}  // namespace
}  // namespace e2e
