/*
 * Turns the command line into one job and its exit code. RecmgrMain matches the command word
 * together with the argument count and hands over to one function per command. The file commands
 * open the data file in this process through DataFile, while Serve, Stop and the bare command work
 * on the socket that ServerSocket picks. The functions here report a failure through Fail, which
 * writes a line to stderr and returns 1, so a command can report and leave in one statement. Stop
 * depends on two signs in turn: the server's answer on the socket, then the release of its lock
 * file.
 */
#include "record_manager/utility/cli.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "call_path/codes.h"
#include "call_path/local_socket.h"
#include "platform/version.h"
#include "record_manager/engine/data_file.h"
#include "record_manager/loader/loader.h"
#include "record_manager/server/server.h"
#include "record_manager/utility/description.h"
#include "record_manager/utility/sequential.h"

namespace recmgr {

namespace {

constexpr const char* kUsage =
    "usage: recmgr                     start the record manager\n"
    "       recmgr serve               serve in the foreground\n"
    "       recmgr create FILE DESC    make a data file from a description file\n"
    "       recmgr load SEQ FILE       add the records of a sequential file\n"
    "       recmgr save FILE SEQ       write the records to a sequential file\n"
    "       recmgr stat FILE           show a data file's layout and size\n"
    "       recmgr stop                stop the record manager\n"
    "       recmgr --help | --version\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "recmgr: %s\n", message.c_str());
  return 1;
}

// A status without a case here reads "failed"; the number that Explain and Load print beside the
// text still tells such statuses apart.
const char* StatusText(uint16_t status) {
  switch (status) {
    case kStatusIoError:
      return "input/output error";
    case kStatusDuplicateKey:
      return "a record with the same value of a unique key is there already";
    case kStatusFileNotFound:
      return "no such file";
    case kStatusDiskFull:
      return "the disk is full";
    case kStatusDataBufferLength:
      return "the length does not fit the file's records";
    case kStatusNotOurFile:
      return "not a record manager file";
    case kStatusAccessDenied:
      return "permission denied";
    case kStatusFileExists:
      return "the file exists already; remove it first to make a new one";
    case kStatusFileInUse:
      return "the file is locked by another program";
    default:
      return "failed";
  }
}

// "FILE: text (status N)", with SQLite's own words when it has some.
std::string Explain(const std::string& file, uint16_t status, const std::string& detail) {
  // Status 12 for none.dat, for example, gives "none.dat: no such file (status 12)".
  std::string s = file + ": " + StatusText(status) + " (status " + std::to_string(status) + ")";
  // A refusal for a file beside the data file says which one and why.
  if (!detail.empty() && (status == kStatusIoError || status == kStatusAccessDenied))
    s += ": " + detail;
  return s;
}

// The socket of the server this command means, and whether it is the
// multi-user form.
std::string ServerSocket(bool& multi_user) {
  // An empty shared path means the single-user form. The server, the loader and Stop all choose
  // through this function, so with the same settings they agree on one socket.
  std::string shared = SharedSocketPath();
  multi_user = !shared.empty();
  return multi_user ? shared : SocketPath();
}

// Where a command reads a file, a directory of that name is refused by name:
// read, it would look like an empty file.
bool IsDirectory(const std::string& path) {
  // A path that stat cannot look up counts as no directory, which leaves the error message to the
  // open that follows. stat follows links, so a link to a directory is refused too.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string DirectoryGiven(const std::string& path, const char* expected) {
  return path + " is a directory, not " + expected;
}

// Appends to text instead of replacing it, so the caller passes an empty string.
bool ReadWholeFile(const std::string& path, std::string& text, std::string& error) {
  if (IsDirectory(path)) {
    error = DirectoryGiven(path, "a description file");
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  // fread returns 0 at the end of the file and on an error alike; ferror tells the two apart and
  // has to be asked before fclose.
  bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) error = "cannot read " + path + ": " + std::strerror(errno);
  return ok;
}

// Opens the data file; FALSE when it failed, with the message written.
bool OpenDataFile(const std::string& file, std::unique_ptr<DataFile>& data) {
  if (IsDirectory(file)) {
    Fail(DirectoryGiven(file, "a data file"));
    return false;
  }
  std::string why;
  uint16_t status = DataFile::Open(file, data, why);
  // The message is written here, so callers just return 1; calling Fail again would print a second
  // line.
  if (status != kStatusOk) Fail(Explain(file, status, why));
  return status == kStatusOk;
}

// The description is read and parsed in full before DataFile::Create is called, so a faulty one
// leaves no data file behind.
int Create(const std::string& file, const std::string& desc) {
  std::string text, error;
  if (!ReadWholeFile(desc, text, error)) return Fail(error);
  FileSpec spec;
  if (!ParseDescription(text, spec, error)) return Fail(desc + ": " + error);
  uint16_t status = DataFile::Create(file, spec, false, error);
  return status == kStatusOk ? 0 : Fail(Explain(file, status, error));
}

// Loads all records or none: Begin, one Insert per record, and Commit only when neither the data
// file nor the reader has complained. If the third record repeats a unique key, the two inserted
// before it are rolled back.
int Load(const std::string& seq, const std::string& file) {
  if (seq != "-" && IsDirectory(seq)) return Fail(DirectoryGiven(seq, "a sequential file"));
  std::unique_ptr<DataFile> data;
  if (!OpenDataFile(file, data)) return 1;
  std::string error;
  std::FILE* in = seq == "-" ? stdin : std::fopen(seq.c_str(), "rb");
  if (in == nullptr) return Fail("cannot read " + seq + ": " + std::strerror(errno));
  SequentialReader reader(in);
  uint16_t status = data->Begin();
  std::string record, message;
  // Ends for one of three reasons: Insert refused a record (status is set), the input is at its
  // end (error stays empty), or the input is malformed (error is set).
  while (status == kStatusOk && reader.Next(record, error)) {
    Found at;
    status = data->Insert(std::span(reinterpret_cast<const uint8_t*>(record.data()), record.size()),
                          0, at);
    if (status != kStatusOk) {
      // count() already includes the record just read, so the third record is reported as record
      // 3.
      message = seq + ": record " + std::to_string(reader.count()) + " (" +
                std::to_string(record.size()) + " bytes): " + StatusText(status) + " (status " +
                std::to_string(status) + ")";
      if (status == kStatusDataBufferLength)
        message += ": records of this file have " +
                   std::string(data->spec().variable ? "at least " : "") +
                   std::to_string(data->spec().record_length) + " bytes";
    }
  }
  if (in != stdin) std::fclose(in);
  // Malformed input leaves status at kStatusOk; it is the message set here that keeps the next
  // line from committing the records before the fault.
  if (status == kStatusOk && !error.empty()) message = seq + ": " + error;
  if (status == kStatusOk && message.empty()) status = data->Commit();
  if (status != kStatusOk || !message.empty()) {
    data->Rollback();
    // message is still empty when Begin or Commit failed, and the status is put into words
    // instead.
    return Fail((message.empty() ? Explain(file, status, data->last_error()) : message) +
                "; nothing loaded");
  }
  std::printf("%llu records loaded into %s\n", static_cast<unsigned long long>(reader.count()),
              file.c_str());
  return 0;
}

// Walks the records in key 0 order: the first one, then each time the one after the place and
// sequence number of the record just written. kStatusEndOfFile is the normal end of the walk.
int Save(const std::string& file, const std::string& seq) {
  std::unique_ptr<DataFile> data;
  if (!OpenDataFile(file, data)) return 1;
  // Opened after the data file, because "wb" empties an existing SEQ at once; a data file that
  // cannot be opened thus leaves the old SEQ as it was.
  std::FILE* out = seq == "-" ? stdout : std::fopen(seq.c_str(), "wb");
  if (out == nullptr) return Fail("cannot write " + seq + ": " + std::strerror(errno));
  Found found;
  bool written = true;
  uint16_t status = data->Find(0, Seek::kFirst, "", 0, found);
  while (status == kStatusOk && written) {
    written = WriteSequentialRecord(
        out, std::span(reinterpret_cast<const uint8_t*>(found.data.data()), found.data.size()));
    // The next Find writes its result into found, so the place it starts from is copied out first;
    // otherwise it could overwrite its own starting point.
    std::string place = found.place;
    status = data->Find(0, Seek::kAfter, place, found.seq, found);
  }
  written = written && WriteSequentialEnd(out) && std::fflush(out) == 0;
  // Buffered bytes may fail to be written as late as the flush or the close, so both results
  // count. fclose stands before the && so that the file is closed even when written is already
  // false.
  if (out != stdout) written = std::fclose(out) == 0 && written;
  if (status != kStatusEndOfFile) return Fail(Explain(file, status, data->last_error()));
  if (!written) return Fail("cannot write " + seq + ": " + std::strerror(errno));
  return 0;
}

int Stat(const std::string& file) {
  std::unique_ptr<DataFile> data;
  if (!OpenDataFile(file, data)) return 1;
  uint32_t records = 0;
  uint16_t status = data->Count(records);
  if (status != kStatusOk) return Fail(Explain(file, status, data->last_error()));
  const FileSpec& spec = data->spec();
  std::printf("Record length: %u%s\n", spec.record_length,
              spec.variable ? " (variable: records may be longer)" : "");
  std::printf("Records: %u\n", records);
  std::printf("Keys: %zu\n", spec.keys.size());
  for (size_t k = 0; k < spec.keys.size(); ++k) {
    const KeySpec& key = spec.keys[k];
    std::printf("Key %zu: length %u, duplicates %s, modifiable %s\n", k, key.Length(),
                key.duplicates ? "yes" : "no", key.modifiable ? "yes" : "no");
    for (size_t s = 0; s < key.segments.size(); ++s) {
      const Segment& seg = key.segments[s];
      // Segments are shown counted from 1, whereas keys are counted from 0.
      std::printf("  segment %zu: position %u, length %u, %s\n", s + 1, seg.position, seg.length,
                  KeyTypeName(seg.type));
    }
  }
  return 0;
}

int Serve() {
  bool multi_user = false;
  std::string path = ServerSocket(multi_user);
  // A file another program holds locked answers its caller at once; the
  // server's other clients never wait for it.
  DataFile::SetLockWait(0);
  Server server;
  std::string why;
  switch (server.Listen(path, multi_user, why)) {
    // A server is there, which is what the caller wanted, so this counts as success despite the
    // note on stderr.
    case ListenResult::kAlreadyRunning:
      std::fprintf(stderr, "recmgr: %s\n", why.c_str());
      return 0;
    case ListenResult::kFailed:
      return Fail(why);
    case ListenResult::kListening:
      break;
  }
  return server.Run();
}

// Waits until the server on path has ended (it holds the lock while it runs).
bool AwaitEnd(const std::string& path) {
  // Without O_CREAT a missing lock file is not made anew; the open fails, and that counts as
  // ended.
  int fd = open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return true;
  // The server ends a few milliseconds after its answer, once it has
  // committed and closed its files: the first looks come soon after each
  // other so that the stop does not sleep long past its end, and later ones
  // every 10 ms, for up to 10 s in all.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  long pause_ns = 100'000;
  bool ended = flock(fd, LOCK_EX | LOCK_NB) == 0;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    timespec pause{0, pause_ns};
    nanosleep(&pause, nullptr);
    // The pauses run 0.1, 0.2, 0.4 and so on to 6.4 ms; the next would be 12.8 ms and is cut to
    // 10. That point comes after seven sleeps, 12.7 ms in all.
    pause_ns = std::min(pause_ns * 2, 10'000'000L);
    ended = flock(fd, LOCK_EX | LOCK_NB) == 0;
  }
  // Closing also gives up the lock if it was obtained here, so that a new server can take it.
  close(fd);
  return ended;
}

int Stop() {
  bool multi_user = false;
  std::string path = ServerSocket(multi_user);
  int fd = ConnectTo(path);
  uint8_t al = 0;
  // The order matters: nothing is sent until PeerIsOwner has accepted the peer, and the Stop
  // request goes only to a peer that has answered the hello.
  if (fd < 0 || !PeerIsOwner(fd) || !AskServer(fd, wire::kKindHello, al)) {
    if (fd >= 0) close(fd);
    return Fail("no record manager is running on " + path);
  }
  wire::Request request;
  request.op = kOpStop;
  std::vector<uint8_t> frame;
  wire::EncodeRequest(request, frame);
  wire::Answer answer;
  // frame carries the request out and is then reused for the answer; the && chain keeps send,
  // receive and decode in order and ends at the first failure.
  bool answered = SendAll(fd, frame.data(), frame.size()) && ReceiveFrame(fd, frame) &&
                  wire::DecodeAnswer(frame, answer);
  close(fd);
  if (!answered) return Fail("the record manager on " + path + " did not answer Stop");
  if (answer.status != kStatusOk)
    return Fail("the record manager refused to stop (status " + std::to_string(answer.status) +
                ")");
  // The server accepted the request but keeps running, so AwaitEnd would only use up its 10 s and
  // report a failure.
  if ((answer.flags & wire::kStaysForOthers) != 0) {
    std::fprintf(stderr,
                 "recmgr: the record manager on %s still serves other programs; it ends when "
                 "the last of them has gone\n",
                 path.c_str());
    return 0;
  }
  if (!AwaitEnd(path)) return Fail("the record manager on " + path + " is still running");
  return 0;
}

}  // namespace

int RecmgrMain(int argc, const char* const* argv) {
  std::string command = argc > 1 ? argv[1] : "";
  // Wrong usage prints to stderr and returns 2; a request for help prints the same text to stdout
  // and returns 0.
  auto usage = [] {
    std::fputs(kUsage, stderr);
    return 2;
  };
  if (argc == 2 && (command == "--help" || command == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && command == "--version") {
    std::printf("recmgr %s\n", kBoxSweepVersion);
    return 0;
  }
  if (argc == 1) {
    bool multi_user = false;
    std::string path = ServerSocket(multi_user);
    return RunLoader(path, multi_user);
  }
  // Word and argument count must both fit. "recmgr load in.seq" has argc 3, matches none of these
  // lines and ends in usage(), just as an unknown word does.
  if (command == "serve" && argc == 2) return Serve();
  if (command == "stop" && argc == 2) return Stop();
  if (command == "create" && argc == 4) return Create(argv[2], argv[3]);
  if (command == "load" && argc == 4) return Load(argv[2], argv[3]);
  if (command == "save" && argc == 4) return Save(argv[2], argv[3]);
  if (command == "stat" && argc == 3) return Stat(argv[2]);
  return usage();
}

}  // namespace recmgr
