// Fuzzes the replay of a redo log when a data file opens.
//
// Input: the records of a redo log (its header is put in front; an input of
// odd length also gets a tail of zeros, as a log grown ahead has). Beside a
// data file of three records the log must be replayed or dropped without a
// fault: the file opens (status 0), records that are torn, damaged or out of
// sequence are dropped, changes that cannot be made are skipped, and a second
// opening finds nothing left to replay.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "record_manager/engine/data_file.h"
#include "record_manager/engine/redo_log.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "redo replay fuzz: %s\n", what.c_str());
  std::abort();
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A data file of three records: key 0 the first 6 bytes (unique), key 1 the
// next 2 (duplicates, modifiable). Made once; each input starts from its
// bytes.
struct Template {
  Template() {
    char pattern[] = "/tmp/redo_fuzz.XXXXXX";
    if (mkdtemp(pattern) == nullptr) Fail("no temporary directory");
    dir = pattern;
    file = dir + "/f.dat";
    recmgr::FileSpec spec;
    spec.record_length = 10;
    spec.variable = true;
    spec.keys.push_back({false, false, {{1, 6, recmgr::KeyType::kString}}});
    spec.keys.push_back({true, true, {{7, 2, recmgr::KeyType::kInteger}}});
    std::string why;
    if (recmgr::DataFile::Create(file, spec, false, why) != 0) Fail(why);
    std::unique_ptr<recmgr::DataFile> f;
    if (recmgr::DataFile::Open(file, f, why) != 0) Fail(why);
    for (const char* r : {"AAAAAA\1\0xx", "BBBBBB\1\0yy", "CCCCCC\2\0zz"}) {
      recmgr::Found at;
      if (f->Insert({reinterpret_cast<const uint8_t*>(r), 10}, 0, at) != 0) Fail("insert");
    }
    f.reset();
    bytes = Read(file);
  }
  ~Template() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string dir, file, bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Template t;
  for (const char* side : {"-wal", "-shm", "-redo"}) std::filesystem::remove(t.file + side);
  Write(t.file, t.bytes);
  // The log names its data file, as the record manager writes it.
  struct stat st;
  if (stat(t.file.c_str(), &st) != 0) Fail("the data file is gone");
  std::string header;
  recmgr::EncodeRedoHeader(recmgr::OwnerOf(st), header);
  std::string log = header + std::string(reinterpret_cast<const char*>(data), size);
  // An input of odd length is a log grown ahead, as the server leaves it
  // mapped: zeros up to the next 64 KiB behind the records, which end there.
  if (size % 2 == 1) log.resize((log.size() / 65536 + 1) * 65536, '\0');
  Write(t.file + "-redo", log);
  std::string why;
  uint64_t replayed = 0;
  {
    std::unique_ptr<recmgr::DataFile> f;
    uint16_t status = recmgr::DataFile::Open(t.file, f, why);
    if (status != 0) Fail("the file does not open after a replay: " + why);
    replayed = f->replayed();
    uint32_t count = 0;
    if (f->Count(count) != 0) Fail("the records cannot be counted");
    if (count > 3 + replayed) Fail("more records than the log could have added");
    // The replayed file takes changes.
    recmgr::Found at;
    uint16_t s = f->Insert({reinterpret_cast<const uint8_t*>("ZZZZZZ\0\0ww"), 10}, 0, at);
    if (s != 0 && s != 5) Fail("an insert after the replay failed: " + std::to_string(s));
  }
  std::unique_ptr<recmgr::DataFile> again;
  if (recmgr::DataFile::Open(t.file, again, why) != 0) Fail("the file does not open again");
  if (again->replayed() != 0) Fail("a change was replayed twice");
  return 0;
}
