/*
 * Picks the storage engine for a data file and does the key work that does not depend on the
 * engine. Creating, opening and identifying a file each read the environment anew, so the setting
 * has to stay the same while files are in use. The rest works out a record's place and sequence
 * number in each key path, from nothing or against its present ones, and reports the place in one
 * chosen path.
 */
#include "record_manager/engine/data_file.h"

#include <sys/stat.h>

#include <cstdlib>

#include "call_path/codes.h"
#include "record_manager/engine/key_codec.h"
#include "record_manager/engine/pg_data_file.h"
#include "record_manager/engine/sqlite_file.h"

namespace recmgr {

int DataFile::lock_wait_ms_ = 5000;

void DataFile::SetLockWait(int milliseconds) { lock_wait_ms_ = milliseconds; }

bool DataFile::serving_ = false;

uint16_t DataFile::Sync() {
  // What is still pending after settling decides the status.
  Settle(true);
  return pending() ? kStatusIoError : kStatusOk;
}

void DataFile::SetServing(bool serving) { serving_ = serving; }

namespace {

// The PostgreSQL database that keeps every data file, when the site names one
// (a libpq connection string); empty: each data file is an SQLite file.
std::string Database() {
  const char* database = std::getenv("RECMGR_DATABASE");
  // getenv gives null for an unset variable, which std::string must not be built from; unset and
  // empty both select SQLite.
  return database == nullptr ? std::string() : std::string(database);
}

}  // namespace

uint16_t DataFile::Create(const std::string& path, const FileSpec& spec, bool replace,
                          std::string& why) {
  const std::string database = Database();
  if (!database.empty()) return PgDataFile::Create(database, path, spec, replace, why);
  return SqliteFile::Create(path, spec, replace, why);
}

uint16_t DataFile::Open(const std::string& path, std::unique_ptr<DataFile>& file,
                        std::string& why) {
  const std::string database = Database();
  if (!database.empty()) return PgDataFile::Open(database, path, file, why);
  return SqliteFile::Open(path, file, why);
}

bool DataFile::Identity(const std::string& path, std::string& id) {
  if (!Database().empty()) {
    // The prefix keeps these ids apart from the device:inode form. The file's existence is not
    // checked on this path.
    id = "postgresql:" + PgDataFile::NameKey(path);
    return true;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  // Device and inode name the file itself, so two spellings of a path, or a link and its target,
  // give the same id.
  id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  return true;
}

uint16_t DataFile::CheckLength(size_t length) const {
  // With record_length 10, a fixed file takes only 10 bytes, a variable one 10 to 65535.
  bool ok = spec_.variable ? length >= spec_.record_length && length <= 0xFFFF
                           : length == spec_.record_length;
  return ok ? kStatusOk : kStatusDataBufferLength;
}

uint16_t DataFile::NewPlaces(std::span<const uint8_t> data, std::vector<std::string>& places,
                             std::vector<int64_t>& seqs) {
  places.assign(spec_.keys.size(), std::string());
  seqs.assign(spec_.keys.size(), 0);
  uint16_t status = kStatusOk;
  for (size_t k = 0; k < spec_.keys.size() && status == kStatusOk; ++k) {
    const KeySpec& key = spec_.keys[k];
    places[k] = KeyPlace(key, data);
    // Keys without duplicates keep sequence 0. A failure ends the loop and leaves later keys with
    // empty places.
    if (key.duplicates) status = NextSeq(static_cast<uint16_t>(k), places[k], seqs[k]);
  }
  return status;
}

// On entry places and seqs must hold the record's present values, one per key. After a failure
// earlier keys may already be changed, so both are then unusable.
uint16_t DataFile::MovedPlaces(std::span<const uint8_t> data, std::vector<std::string>& places,
                               std::vector<int64_t>& seqs) {
  for (size_t k = 0; k < spec_.keys.size(); ++k) {
    const KeySpec& key = spec_.keys[k];
    std::string place = KeyPlace(key, data);
    // An unchanged key keeps its sequence number, and so the record's position among its
    // duplicates.
    if (place == places[k]) continue;
    if (!key.modifiable) return kStatusKeyNotModifiable;
    places[k] = place;
    seqs[k] = 0;
    if (key.duplicates) {
      uint16_t status = NextSeq(static_cast<uint16_t>(k), place, seqs[k]);
      if (status != kStatusOk) return status;
    }
  }
  return kStatusOk;
}

void DataFile::Remember(Found& at, int64_t id, const std::vector<std::string>& places,
                        const std::vector<int64_t>& seqs, uint16_t path_key,
                        std::span<const uint8_t> data) {
  at.id = id;
  // path_key must be below the number of keys; it is not checked here.
  at.place = places[path_key];
  at.seq = seqs[path_key];
  at.data.assign(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace recmgr
