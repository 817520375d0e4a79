// The sequential file of `recmgr load` and `recmgr save`: records as bytes.
//
// Each record is its length in decimal ASCII, a comma, that many bytes (any
// byte values), CR LF; a Ctrl-Z (1Ah) ends the file. The reader also takes a
// file that ends without the Ctrl-Z, and ignores what follows one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace recmgr {

class SequentialReader {
 public:
  // Reads from file, which the caller owns.
  explicit SequentialReader(std::FILE* file) : file_(file) {}

  // The next record into record. FALSE at the end (error empty) or on a
  // malformed record (error names the record by number and its byte offset)
  // or a file that cannot be read (error says why).
  bool Next(std::string& record, std::string& error);
  // The number of records delivered so far.
  uint64_t count() const { return count_; }

 private:
  int Get();
  std::FILE* file_;
  uint64_t count_ = 0;
  uint64_t offset_ = 0;
};

// Writes one record in the sequential form; FALSE when the write failed.
bool WriteSequentialRecord(std::FILE* file, std::span<const uint8_t> record);
// Writes the Ctrl-Z that ends the file.
bool WriteSequentialEnd(std::FILE* file);

}  // namespace recmgr
