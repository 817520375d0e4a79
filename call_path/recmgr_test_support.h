// Test support for everything that talks to recmgr: private temporary
// directories, running a program with its input and capturing its output, and
// a recmgr server on a socket of its own that is always stopped again.
//
// Header only; used by the record manager's own tests, the record-manager
// link's, the Btrieve interface's and the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "call_path/local_socket.h"
#include "tests/support/test_temp_root.h"

extern char** environ;

namespace recmgr::testing {

inline void Pause(long milliseconds) {
  timespec t{milliseconds / 1000, (milliseconds % 1000) * 1'000'000};
  nanosleep(&t, nullptr);
}

// The directory of the programs under test: BOXSWEEP_BIN, or bin/ beside the
// test binary's own directory.
inline std::string BinDir() {
  const char* bin = std::getenv("BOXSWEEP_BIN");
  if (bin != nullptr && bin[0] != '\0') return bin;
  return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "bin")
      .string();
}
inline std::string RecmgrPath() { return BinDir() + "/recmgr"; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The servers of this process's ServerGuards that may still run, and the
// directories given up while they did: a server writes into its data files'
// directory until it ends (a checkpoint, the last WAL file as it closes), so
// such a directory is removed again once the last of them has been stopped.
struct LiveServers {
  int count = 0;
  std::vector<std::string> givenUp;
};
inline LiveServers& Servers() {
  static LiveServers servers;
  return servers;
}

// A fresh directory (mode 0700) removed with its contents at the end, and
// again after the servers still running then have stopped.
class TempDir {
 public:
  TempDir() : path_(test_support::MakeTestDirectory("recmgr").string()) {}
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    if (Servers().count > 0) Servers().givenUp.push_back(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable while it lives (nullptr: unsets it), and puts
// the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct RunResult {
  int exit_code = -1;  // -1: did not end normally
  std::string out;
  std::string err;
};

// A program started in the background with args in dir, with this process's
// environment changed by env (a value sets a variable, nullopt removes it) and
// input on standard input. Standard output and error go to files, so a chatty
// program cannot block on a full pipe. closed: a bit per standard handle
// (1 = 0, 2 = 1, 4 = 2) that the program finds closed instead. Wait ends it
// (and the destructor kills one not waited for).
class StartedProgram {
 public:
  StartedProgram(const std::string& program, const std::vector<std::string>& args,
                 const std::string& dir = ".",
                 const std::map<std::string, std::optional<std::string>>& env = {},
                 const std::string& input = "", int closed = 0) {
    WriteFile(io_.File("in"), input);
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The environment: this process's, changed as env says (nullopt: removed).
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string s = *e;
      size_t eq = s.find('=');
      if (eq != std::string::npos) vars[s.substr(0, eq)] = s.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
      if (value)
        vars[name] = *value;
      else
        vars.erase(name);
    }
    std::vector<std::string> strings;
    for (const auto& [name, value] : vars) strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      int in = open(io_.File("in").c_str(), O_RDONLY);
      int out = open(io_.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(io_.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      for (int fd : {in, out, err}) {
        if (fd > 2) close(fd);
      }
      for (int fd = 0; fd <= 2; ++fd) {
        if ((closed & (1 << fd)) != 0) close(fd);
      }
      if (chdir(dir.c_str()) != 0) _exit(126);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  ~StartedProgram() {
    if (pid_ > 0 && !Ended()) kill(pid_, SIGKILL);
    Wait();
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  pid_t pid() const { return pid_; }

  // TRUE once the program has ended (it is then reaped; Wait gives its
  // result without waiting).
  bool Ended() {
    if (!ended_ && pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_ || pid_ <= 0;
  }

  // Waits for the program to end; its exit code (-1: it did not end
  // normally) and what it wrote.
  RunResult Wait() {
    RunResult result;
    while (!ended_ && pid_ > 0) {
      if (waitpid(pid_, &status_, 0) == pid_) {
        ended_ = true;
      } else if (errno != EINTR) {
        break;
      }
    }
    if (ended_ && WIFEXITED(status_)) result.exit_code = WEXITSTATUS(status_);
    result.out = ReadFile(io_.File("out"));
    result.err = ReadFile(io_.File("err"));
    return result;
  }

 private:
  TempDir io_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

// Runs program as StartedProgram does and waits for it.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::string& dir = ".",
                            const std::map<std::string, std::optional<std::string>>& env = {},
                            const std::string& input = "") {
  return StartedProgram(program, args, dir, env, input).Wait();
}

// TRUE when a record manager answers on path.
inline bool Answers(const std::string& path) {
  int fd = ConnectTo(path);
  if (fd < 0) return false;
  uint8_t al = 0;
  bool ok = AskServer(fd, wire::kKindHello, al);
  close(fd);
  return ok;
}

// Kills whatever server answers on path (found through its socket, so also
// one that a loader started) and waits until it is gone.
inline void KillServerOn(const std::string& path) {
  int fd = ConnectTo(path);
  if (fd >= 0) {
    pid_t pid = 0;
    if (PeerIsOwner(fd, &pid) && pid > 0) kill(pid, SIGKILL);
    close(fd);
  }
  int lock = open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  if (lock < 0) return;
  for (int i = 0; i < 500 && flock(lock, LOCK_EX | LOCK_NB) != 0; ++i) Pause(10);
  close(lock);
}

// A recmgr server on a socket in its own temporary directory, named in this
// process's RECMGR_SOCKET (or RECMGR_SHARED_SOCKET for the multi-user form)
// while the guard lives. The end of the guard kills the server and any other
// server on that socket, also when the test failed.
class ServerGuard {
 public:
  enum Form { kSingleUser, kMultiUser };
  explicit ServerGuard(Form form = kSingleUser, bool start = true)
      : socket_(dir_.File("sock/socket")),
        env_(form == kSingleUser ? "RECMGR_SOCKET" : "RECMGR_SHARED_SOCKET", socket_.c_str()) {
    ++Servers().count;
    if (start) Start();
  }
  ~ServerGuard() {
    Kill();
    if (--Servers().count > 0) return;
    std::error_code ignored;
    for (const std::string& dir : Servers().givenUp) std::filesystem::remove_all(dir, ignored);
    Servers().givenUp.clear();
  }
  ServerGuard(const ServerGuard&) = delete;
  ServerGuard& operator=(const ServerGuard&) = delete;

  const std::string& socket() const { return socket_; }
  const std::string& dir() const { return dir_.path(); }
  pid_t pid() const { return pid_; }

  // Starts `recmgr serve`; TRUE once it answers.
  bool Start() {
    std::string program = RecmgrPath();
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      execl(program.c_str(), "recmgr", "serve", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      if (Answers(socket_)) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      Pause(10);
    }
    return false;
  }

  // Waits for the server to end by itself; its exit code, or -1.
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // kill -9 of the server, and every server on the socket.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    KillServerOn(socket_);
  }

 private:
  TempDir dir_;
  std::string socket_;
  ScopedEnv env_;
  pid_t pid_ = -1;
};

}  // namespace recmgr::testing
