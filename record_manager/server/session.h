// The record manager's operations, as one client connection sees them.
//
// A Session carries out the calls of one connection: it owns the files that
// connection opened (closed when the session ends: a client that disconnects
// has its files closed) and turns each call into work on the data files and a
// status. The files themselves are shared by all sessions through a FileTable,
// so two clients that open the same file see each other's changes at once.
// Nothing here knows about sockets; the server feeds calls in and writes the
// answers back.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record_manager/engine/data_file.h"
#include "record_manager/server/position_block.h"

namespace recmgr {

// One call as the caller made it. data and key are the bytes the caller sent
// of its buffers; the capacities are what those buffers really hold, and an
// answer never carries more than that back.
struct Call {
  uint16_t op = 0;
  int16_t key_number = 0;
  uint16_t data_length = 0;
  uint16_t data_capacity = 0;
  uint16_t key_capacity = 0;
  std::span<const uint8_t> data;
  std::span<const uint8_t> key;
  std::string_view name;  // Open and Create: the file's host path; empty: from the key
  std::string_view cwd;   // the caller's current directory, for a relative name
  std::array<uint8_t, kPositionBlockSize> position{};
};

// The answer: the status, the new data length word, the bytes to put at the
// start of the caller's data and key buffers (none: leave the buffer as it is)
// and the position block to keep.
struct Answer {
  uint16_t status = 0;
  uint16_t data_length = 0;
  std::vector<uint8_t> data;
  std::vector<uint8_t> key;
  std::array<uint8_t, kPositionBlockSize> position{};
};

// The data files open in this server, shared by the sessions.
class FileTable {
 public:
  FileTable();
  // The open file at path, opening it when no session has it open. Statuses
  // as DataFile::Open.
  uint16_t Open(const std::string& path, std::shared_ptr<DataFile>& file, std::string& why);
  // TRUE when a session has the file at path open.
  bool IsOpen(const std::string& path);
  // Puts the changes that wait in open groups into their files once their
  // group is due (now: at once); the server calls it between calls and when
  // it is idle. TRUE while some change still waits.
  bool Settle(bool now);
  // This server run's mark in every position block it writes.
  uint32_t instance() const { return instance_; }
  uint32_t NewHandle() { return ++last_handle_; }

 private:
  std::map<std::string, std::weak_ptr<DataFile>> files_;  // by DataFile::Identity
  uint32_t instance_;
  uint32_t last_handle_ = 0;
};

class Session {
 public:
  explicit Session(FileTable& files) : files_(files) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Carries out call. Stop (25) only answers 0 and notes the request; the
  // server then ends, or stays for its other clients.
  void Execute(const Call& call, Answer& answer);
  // TRUE once after a Stop.
  bool TakeStopRequest() { return std::exchange(stop_requested_, false); }
  // Carries out a Get Next worked out ahead of its caller (a read-ahead):
  // as Execute, but TRUE only when the answer has status 0 and its place
  // stays in the position block; otherwise the session is left as it was.
  bool ExecuteAhead(const Call& call, Answer& answer);
  // The data file that position names in this session; nullptr when none.
  const DataFile* FileOf(std::span<const uint8_t, kPositionBlockSize> position);
  // Closes every file of the session (Reset, and the end of a connection).
  void CloseAll() { handles_.clear(); }

 private:
  struct OpenFile {
    std::shared_ptr<DataFile> file;
    bool read_only = false;
    std::string long_place;  // a cursor place too long for the position block
  };

  uint16_t Open(const Call& call, Answer& answer);
  uint16_t Create(const Call& call);
  uint16_t Get(const Call& call, OpenFile& open, Cursor& cursor, Answer& answer);
  uint16_t Change(const Call& call, OpenFile& open, Cursor& cursor, Answer& answer);
  uint16_t Stat(OpenFile& open, const Call& call, Answer& answer);
  OpenFile* Lookup(std::span<const uint8_t, kPositionBlockSize> position, Cursor& cursor);
  void Place(OpenFile& open, Cursor& cursor, int16_t key, const Found& found);
  std::string HostPath(const Call& call) const;

  FileTable& files_;
  std::map<uint32_t, OpenFile> handles_;
  bool stop_requested_ = false;
};

}  // namespace recmgr
