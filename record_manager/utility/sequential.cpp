/*
 * Reads and writes length-prefixed records on a stdio stream that the caller opened. Next takes
 * the framing byte by byte through Get and the body in one fread; both advance offset_, from which
 * the error messages give a record's start. After a fault the stream stays where parsing stopped,
 * and nothing skips ahead to the next record.
 */
#include "record_manager/utility/sequential.h"

#include <cerrno>
#include <cstring>

namespace recmgr {

namespace {

constexpr int kCtrlZ = 0x1A;
constexpr uint32_t kMaxRecord = 0xFFFF;

}  // namespace

int SequentialReader::Get() {
  int c = std::getc(file_);
  if (c != EOF) ++offset_;
  return c;
}

bool SequentialReader::Next(std::string& record, std::string& error) {
  error.clear();
  record.clear();
  const uint64_t start = offset_;
  const std::string where =
      "record " + std::to_string(count_ + 1) + " (byte " + std::to_string(start) + "): ";
  int c = Get();
  // A failed read is no end of file: a directory given as the file reads
  // nothing and must not load as an empty file.
  if (c == EOF && std::ferror(file_)) {
    error = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  // Ctrl-Z ends the file only here, where a record would start; inside a body it is data. The
  // empty error tells this end from a fault.
  if (c == EOF || c == kCtrlZ) return false;
  uint32_t length = 0;
  int digits = 0;
  while (c >= '0' && c <= '9') {
    length = length * 10 + static_cast<uint32_t>(c - '0');
    // Stopping at the sixth digit or past 65535 keeps length far from overflow. It also refuses
    // 000001, whose value would fit.
    if (++digits > 5 || length > kMaxRecord) {
      error = where + "the length is more than " + std::to_string(kMaxRecord);
      return false;
    }
    c = Get();
  }
  if (digits == 0 || c != ',') {
    error = where + (digits == 0 ? "expected the record's length in decimal digits"
                                 : "expected a comma after the length");
    return false;
  }
  record.resize(length);
  size_t got = length == 0 ? 0 : std::fread(record.data(), 1, length, file_);
  offset_ += got;
  if (got != length) {
    error = where + "the file ends after " + std::to_string(got) + " of its " +
            std::to_string(length) + " bytes";
    return false;
  }
  if (Get() != '\r' || Get() != '\n') {
    error = where + "expected CR LF after its " + std::to_string(length) + " bytes";
    return false;
  }
  ++count_;
  return true;
}

bool WriteSequentialRecord(std::FILE* file, std::span<const uint8_t> record) {
  return std::fprintf(file, "%zu,", record.size()) > 0 &&
         std::fwrite(record.data(), 1, record.size(), file) == record.size() &&
         std::fwrite("\r\n", 1, 2, file) == 2;
}

bool WriteSequentialEnd(std::FILE* file) { return std::fputc(kCtrlZ, file) != EOF; }

}  // namespace recmgr
