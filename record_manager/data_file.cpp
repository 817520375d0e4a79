#include "record_manager/data_file.h"

#include "call_path/codes.h"
#include "record_manager/sqlite_file.h"

namespace recmgr {

int DataFile::lock_wait_ms_ = 5000;

void DataFile::SetLockWait(int milliseconds) { lock_wait_ms_ = milliseconds; }

// One engine today; another one is chosen here (by a setting or by what the
// path names) and lives in a module of its own.
uint16_t DataFile::Create(const std::string& path, const FileSpec& spec, bool replace,
                          std::string& why) {
  return SqliteFile::Create(path, spec, replace, why);
}

uint16_t DataFile::Open(const std::string& path, std::unique_ptr<DataFile>& file,
                        std::string& why) {
  return SqliteFile::Open(path, file, why);
}

uint16_t DataFile::CheckLength(size_t length) const {
  // With a record_length of 12, variable records of 12 or 20 bytes pass and 11 gives status 22;
  // fixed ones must have exactly 12.
  bool ok = spec_.variable ? length >= spec_.record_length && length <= 0xFFFF
                           : length == spec_.record_length;
  return ok ? kStatusOk : kStatusDataBufferLength;
}

}  // namespace recmgr
