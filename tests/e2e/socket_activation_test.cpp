// recmgr serve started as systemd's recmgr.socket starts it: the listening
// socket passed as descriptor 3, LISTEN_PID and LISTEN_FDS naming it. boxsweep
// then finds the record manager resident and leaves it running.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

// `recmgr serve` with fd as its descriptor 3 and the activation variables set
// for it; killed at the end, also when the test fails. Its standard error
// goes to a file of the guard's directory.
class ActivatedServer {
 public:
  ActivatedServer(int fd, const std::string& err_file) {
    const std::string program = Binary("recmgr");
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(null, 0);
      dup2(null, 1);
      dup2(err, 2);
      if (fd != 3) {
        dup2(fd, 3);
        close(fd);
      }
      setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
      setenv("LISTEN_FDS", "1", 1);
      execl(program.c_str(), "recmgr", "serve", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ActivatedServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  // The server's exit code once it ends, -1 when it was killed.
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// A Unix stream socket bound at path; listening when listen is set.
int BoundSocket(const std::string& path, bool listening) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  chmod(path.c_str(), 0600);
  if (listening) {
    EXPECT_EQ(listen(fd, 16), 0);
  }
  return fd;
}

TEST(SocketActivationTest, ThePassedSocketIsServedAndBoxsweepLeavesTheServerRunning) {
  ServerGuard guard(ServerGuard::kSingleUser, false);  // kills what serves its socket at the end
  ASSERT_EQ(mkdir((guard.dir() + "/sock").c_str(), 0700), 0);
  const int fd = BoundSocket(guard.socket(), true);
  ActivatedServer server(fd, guard.dir() + "/err");
  bool answered = false;
  for (int i = 0; i < 500 && !answered; ++i) {
    answered = recmgr::testing::Answers(guard.socket());
    if (!answered) Pause(10);
  }
  ASSERT_TRUE(answered) << ReadFile(guard.dir() + "/err");

  TempDir mail;
  MakeMailDataBase(mail, "E-mail.dat",
                   {MailRecord("OLD01", {2024, 1, 1}), MailRecord("NEW01", {2024, 6, 19})});
  WriteFile(mail.File("store.desc"), "structure\n  TO FILELIST\nend\n");
  ASSERT_EQ(
      RunProgram(Binary("ndx"), {"create", "e-mail.msg", "store.desc"}, mail.path()).exit_code, 0);
  RunResult run = RunProgram(Binary("boxsweep"), {}, mail.path(),
                             {{"BTRCOMMAND", ""}, {"BOXSWEEP_TODAY", "2024-06-20"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("Deleting OLD01\r\n"), std::string::npos) << run.out;
  // Resident before the run, so still resident after it.
  EXPECT_TRUE(recmgr::testing::Answers(guard.socket()));

  // Stopped, it ends normally and leaves the socket to the service manager.
  RunResult stop = RunProgram(Binary("recmgr"), {"stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(server.Wait(), 0);
  struct stat st;
  EXPECT_EQ(lstat(guard.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  close(fd);
}

TEST(SocketActivationTest, APassedSocketThatDoesNotListenIsRefused) {
  ServerGuard guard(ServerGuard::kSingleUser, false);
  ASSERT_EQ(mkdir((guard.dir() + "/sock").c_str(), 0700), 0);
  const int fd = BoundSocket(guard.socket(), false);
  ActivatedServer server(fd, guard.dir() + "/err");
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_EQ(ReadFile(guard.dir() + "/err"),
            "recmgr: the socket passed by the service manager is not a listening Unix stream "
            "socket with a path\n");
  close(fd);
}

}  // namespace
}  // namespace e2e
