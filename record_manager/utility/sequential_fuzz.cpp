// Fuzzes the reader of the sequential file of `recmgr load`.
//
// Input: the bytes of a sequential file. The reader must deliver records or
// stop with a reason, never read past the data, and the records it delivered
// must read back the same after `recmgr save` has written them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "record_manager/utility/sequential.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "sequential fuzz: %s\n", what);
  std::abort();
}

// Every record of file, until the end or a malformed record.
std::vector<std::string> ReadAll(std::FILE* file, std::string& error) {
  recmgr::SequentialReader reader(file);
  std::vector<std::string> records;
  std::string record;
  while (reader.Next(record, error)) records.push_back(record);
  if (reader.count() != records.size()) Fail("the record count disagrees with the records");
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* in = size == 0 ? std::tmpfile() : fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (in == nullptr) Fail("cannot open the input as a file");
  std::string error;
  const std::vector<std::string> records = ReadAll(in, error);
  std::fclose(in);
  size_t total = 0;
  for (const std::string& r : records) total += r.size();
  if (total > size) Fail("the records hold more bytes than the file");

  std::FILE* out = std::tmpfile();
  if (out == nullptr) Fail("no temporary file");
  for (const std::string& r : records) {
    if (!recmgr::WriteSequentialRecord(
            out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r.data()), r.size())))
      Fail("a record cannot be written");
  }
  if (!recmgr::WriteSequentialEnd(out)) Fail("the end cannot be written");
  std::rewind(out);
  std::string again;
  const std::vector<std::string> back = ReadAll(out, again);
  std::fclose(out);
  if (!again.empty()) Fail("a written file is refused when it is read");
  if (back != records) Fail("the written records read back different");
  return 0;
}
