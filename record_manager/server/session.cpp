/*
 * Runs the file calls of one client session: Execute picks a handler by operation code, and the
 * handler fills in an Answer whose position block carries the cursor back to the caller. Between
 * calls the cursor lives in that block, while the session keeps its open handles and, for each, a
 * place too long for the block. Lookup turns a block back into a handle and a cursor, Get and
 * Change move the cursor through Place, and Execute packs it again. FileTable lets handles on the
 * same file share one DataFile.
 */
#include "record_manager/server/session.h"

#include <algorithm>
#include <iterator>
#include <random>

#include "call_path/bytes.h"
#include "call_path/codes.h"
#include "record_manager/engine/key_codec.h"

namespace recmgr {

namespace {

// Open modes of the Open call (its key number).
constexpr int16_t kModeReadOnly = -2;
// Modes from -4 to 0 are accepted by Open; of these, -2 alone changes what the handle may do.
constexpr int16_t kLowestMode = -4;

// The answer of Version: the version and the revision as 16-bit
// little-endian words, then the platform's letter.
constexpr uint8_t kVersionBytes[5] = {kVersion & 0xFF, kVersion >> 8, kRevision & 0xFF,
                                      kRevision >> 8, static_cast<uint8_t>(kPlatform)};

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The random number marks the cursors of this table, so that Lookup can refuse a block filled in
// under another table instead of matching it by handle number alone.
FileTable::FileTable() {
  std::random_device random;
  instance_ = random();
}

// Files are found by identity, not by path, so two paths with the same identity share one
// DataFile. The table holds weak pointers: the handles own the file, and it goes when the last
// owner does.
uint16_t FileTable::Open(const std::string& path, std::shared_ptr<DataFile>& file,
                         std::string& why) {
  std::erase_if(files_, [](const auto& entry) { return entry.second.expired(); });
  std::string id;
  if (DataFile::Identity(path, id)) {
    auto it = files_.find(id);
    if (it != files_.end()) {
      // lock() tests and takes ownership in one step; if it yields null, the file is opened afresh
      // below.
      file = it->second.lock();
      if (file) return kStatusOk;
    }
  }
  std::unique_ptr<DataFile> opened;
  uint16_t status = DataFile::Open(path, opened, why);
  if (status != kStatusOk) return status;
  file = std::move(opened);
  // Asked again because the file may have had no identity before the open. If this fails, the file
  // is still handed out but not entered in the table.
  if (DataFile::Identity(path, id)) files_[id] = file;
  return kStatusOk;
}

bool FileTable::Settle(bool now) {
  bool waiting = false;
  for (auto& [id, weak] : files_) {
    if (std::shared_ptr<DataFile> file = weak.lock()) {
      file->Settle(now);
      // The short circuit skips pending() at most; Settle has already run for this file.
      waiting = waiting || file->pending();
    }
  }
  return waiting;
}

// A path without an identity counts as not open. Expired entries stay in the table until the next
// Open, hence the second test.
bool FileTable::IsOpen(const std::string& path) {
  std::string id;
  if (!DataFile::Identity(path, id)) return false;
  auto it = files_.find(id);
  return it != files_.end() && !it->second.expired();
}

void Session::Execute(const Call& call, Answer& answer) {
  // The answer starts with the caller's own length and position block, so a call refused before it
  // reaches a handle gives both back as they came.
  answer.data_length = call.data_length;
  answer.data.clear();
  answer.key.clear();
  answer.position = call.position;
  uint16_t op = BaseOp(call.op);
  uint16_t status = kStatusOk;
  switch (op) {
    case kOpOpen:
      status = Open(call, answer);
      break;
    case kOpCreate:
      status = Create(call);
      break;
    case kOpStop:
      stop_requested_ = true;
      break;
    case kOpReset:
      CloseAll();
      break;
    case kOpVersion:
      // The version is never cut short: a caller with room for 4 bytes gets the status and no
      // data.
      if (call.data_capacity < 5) {
        status = kStatusDataBufferLength;
        break;
      }
      answer.data.assign(std::begin(kVersionBytes), std::end(kVersionBytes));
      answer.data_length = sizeof kVersionBytes;
      break;
    case kOpClose:
    case kOpInsert:
    case kOpUpdate:
    case kOpDelete:
    case kOpStat:
    case kOpSync:
    case kOpGetEqual:
    case kOpGetNext:
    case kOpGetPrevious:
    case kOpGetGreater:
    case kOpGetGreaterOrEqual:
    case kOpGetLess:
    case kOpGetLessOrEqual:
    case kOpGetFirst:
    case kOpGetLast: {
      Cursor cursor;
      OpenFile* open = Lookup(call.position, cursor);
      if (open == nullptr) {
        status = kStatusFileNotOpen;
      } else if (op == kOpClose) {
        // This drops the handle's share of the file and leaves open pointing at an erased entry,
        // so it must not be followed from here on.
        handles_.erase(cursor.handle);
      } else if (op == kOpStat) {
        status = Stat(*open, call, answer);
      } else if (op == kOpSync) {
        status = open->file->Sync();
      } else if (op == kOpInsert || op == kOpUpdate || op == kOpDelete) {
        status = Change(call, *open, cursor, answer);
      } else {
        status = Get(call, *open, cursor, answer);
      }
      // Packed after failures too. Get and Change move the cursor just when the file reports
      // success, so a failed call keeps the old place.
      if (open != nullptr && op != kOpClose) PackCursor(cursor, answer.position);
      break;
    }
    default:
      status = kStatusInvalidOperation;
  }
  answer.status = status;
}

// The name comes from the name field or, if that is empty, from the key buffer up to its first
// zero byte. With cwd "/data", "a.dat" becomes "/data/a.dat", while "/b.dat" stays as it is. An
// empty result means there is no usable name, and callers must test for it.
std::string Session::HostPath(const Call& call) const {
  std::string name(call.name);
  if (name.empty()) {
    auto end = std::find(call.key.begin(), call.key.end(), 0);
    name.assign(call.key.begin(), end);
  }
  if (name.empty()) return name;
  // A name travels with its length; a NUL inside it would cut the path that
  // the system opens short of what the caller named.
  if (name.find('\0') != std::string::npos || call.cwd.find('\0') != std::string_view::npos)
    return {};
  if (name[0] != '/' && !call.cwd.empty()) return std::string(call.cwd) + "/" + name;
  return name;
}

uint16_t Session::Open(const Call& call, Answer& answer) {
  std::string path = HostPath(call);
  if (path.empty()) return kStatusInvalidFileName;
  if (call.key_number > 0 || call.key_number < kLowestMode) return kStatusInvalidOperation;
  std::shared_ptr<DataFile> file;
  std::string why;
  uint16_t status = files_.Open(path, file, why);
  if (status != kStatusOk) return status;
  Cursor cursor;
  cursor.instance = files_.instance();
  cursor.handle = files_.NewHandle();
  // The shared pointer in this entry keeps the file open. Each Open gets its own entry, so two
  // handles on one file have separate read-only marks and long places.
  handles_[cursor.handle] = OpenFile{file, call.key_number == kModeReadOnly, {}};
  PackCursor(cursor, answer.position);
  return kStatusOk;
}

// Key number -1 passes replace as false and skips the open-file test; other values ask for
// replacement. No handle results, so the caller must still Open the file.
uint16_t Session::Create(const Call& call) {
  std::string path = HostPath(call);
  if (path.empty()) return kStatusInvalidFileName;
  FileSpec spec;
  uint16_t status =
      DecodeSpec(call.data.first(std::min<size_t>(call.data_length, call.data.size())), spec);
  if (status != kStatusOk) return status;
  // Replacing a file that is open would pull it from under its readers.
  const bool replace = call.key_number != -1;
  if (replace && files_.IsOpen(path)) return kStatusFileInUse;
  std::string why;
  return DataFile::Create(path, spec, replace, why);
}

// Runs a Get Next whose effect must lie wholly in the answer, so that dropping the answer undoes
// it. The code is compared without BaseOp, so one that BaseOp would alter is refused. On false the
// kept place is as before, though the answer may already be filled in.
bool Session::ExecuteAhead(const Call& call, Answer& answer) {
  if (call.op != kOpGetNext) return false;
  Cursor cursor;
  OpenFile* open = Lookup(call.position, cursor);
  if (open == nullptr) return false;
  // Only a Get whose place is too long for the block changes the session
  // beyond its answer: the place it keeps.
  std::string kept = open->long_place;
  Execute(call, answer);
  Cursor after;
  if (answer.status == kStatusOk && UnpackCursor(answer.position, after) &&
      !after.place_kept_by_server)
    return true;
  // The pointer is still good here, since a Get neither adds nor removes handles.
  open->long_place = std::move(kept);
  return false;
}

// The pointer is borrowed and may dangle once the last handle on the file is closed.
const DataFile* Session::FileOf(std::span<const uint8_t, kPositionBlockSize> position) {
  Cursor cursor;
  OpenFile* open = Lookup(position, cursor);
  return open == nullptr ? nullptr : open->file.get();
}

Session::OpenFile* Session::Lookup(std::span<const uint8_t, kPositionBlockSize> position,
                                   Cursor& cursor) {
  if (!UnpackCursor(position, cursor) || cursor.instance != files_.instance()) return nullptr;
  auto it = handles_.find(cursor.handle);
  if (it == handles_.end()) return nullptr;
  const FileSpec& spec = it->second.file->spec();
  // The key number comes from the caller's block. With 2 keys, 0 and 1 pass; a 2 loses its place,
  // so Get Next fails with a positioning status while Get First still works.
  if (cursor.key < 0 || cursor.key >= static_cast<int16_t>(spec.keys.size()))
    cursor.has_place = cursor.has_current = false;
  // The block holds just a mark in this case; the handle has room for one long place, the last
  // that Place stored.
  if (cursor.place_kept_by_server) cursor.place = it->second.long_place;
  return &it->second;
}

void Session::Place(OpenFile& open, Cursor& cursor, int16_t key, const Found& found) {
  cursor.key = key;
  cursor.has_place = true;
  cursor.has_current = true;
  cursor.id = found.id;
  cursor.seq = found.seq;
  cursor.place = found.place;
  // A place of exactly kMaxPlaceInBlock bytes still travels in the block.
  cursor.place_kept_by_server = found.place.size() > kMaxPlaceInBlock;
  if (cursor.place_kept_by_server) open.long_place = found.place;
}

uint16_t Session::Get(const Call& call, OpenFile& open, Cursor& cursor, Answer& answer) {
  const FileSpec& spec = open.file->spec();
  const int16_t k = call.key_number;
  if (k < 0 || k >= static_cast<int16_t>(spec.keys.size())) return kStatusInvalidKeyNumber;
  const KeySpec& key = spec.keys[k];
  if (call.key_capacity < key.Length()) return kStatusKeyBufferTooShort;
  const uint16_t op = BaseOp(call.op);
  Seek seek = Seek::kFirst;
  std::string place;
  int64_t seq = 0;
  switch (op) {
    case kOpGetNext:
    case kOpGetPrevious:
      if (!cursor.has_place) return kStatusInvalidPositioning;
      // A place is encoded for one key and means nothing in the order of another.
      if (cursor.key != k) return kStatusDifferentKeyNumber;
      seek = op == kOpGetNext ? Seek::kAfter : Seek::kBefore;
      place = cursor.place;
      seq = cursor.seq;
      break;
    case kOpGetFirst:
      seek = Seek::kFirst;
      break;
    case kOpGetLast:
      seek = Seek::kLast;
      break;
    default:
      // Capacity is the room for the answer, size is what was sent; first() below needs the latter
      // to be long enough.
      if (call.key.size() < key.Length()) return kStatusKeyBufferTooShort;
      place = EncodeKey(key, call.key.first(key.Length()));
      seek = op == kOpGetEqual            ? Seek::kEqual
             : op == kOpGetGreater        ? Seek::kGreater
             : op == kOpGetGreaterOrEqual ? Seek::kGreaterOrEqual
             : op == kOpGetLess           ? Seek::kLess
                                          : Seek::kLessOrEqual;
  }
  Found found;
  uint16_t status = open.file->Find(static_cast<uint16_t>(k), seek, place, seq, found);
  if (status != kStatusOk) return status;
  // The cursor moves before the length is checked, so a record that is cut short still becomes
  // current and the next Get Next goes past it.
  Place(open, cursor, k, found);
  // A record longer than the caller's buffer: as much as fits, and status 22.
  size_t n = std::min<size_t>(found.data.size(), call.data_capacity);
  answer.data.assign(found.data.begin(), found.data.begin() + static_cast<ptrdiff_t>(n));
  answer.data_length = static_cast<uint16_t>(n);
  // Taken from the whole record, since the key may lie beyond the part that fitted. A 300-byte
  // record with room for 100 gives 100 bytes of data and still the full key.
  std::string value = KeyValue(key, Bytes(found.data));
  answer.key.assign(value.begin(), value.end());
  return found.data.size() > call.data_capacity ? kStatusDataBufferLength : kStatusOk;
}

uint16_t Session::Change(const Call& call, OpenFile& open, Cursor& cursor, Answer& answer) {
  if (open.read_only) return kStatusAccessDenied;
  const uint16_t op = BaseOp(call.op);
  // Handled ahead of the key checks, so Delete ignores the key number and key buffer.
  if (op == kOpDelete) {
    if (!cursor.has_current) return kStatusInvalidPositioning;
    uint16_t status = open.file->Delete(cursor.id);
    // The place stays: Get Next and Get Previous go on from here.
    if (status == kStatusOk) cursor.has_current = false;
    return status;
  }
  const FileSpec& spec = open.file->spec();
  const int16_t k = call.key_number;
  if (k < 0 || k >= static_cast<int16_t>(spec.keys.size())) return kStatusInvalidKeyNumber;
  const KeySpec& key = spec.keys[k];
  if (call.key_capacity < key.Length()) return kStatusKeyBufferTooShort;
  if (op == kOpUpdate && !cursor.has_current) return kStatusInvalidPositioning;
  // The stated length may exceed the bytes that came; first() must not be asked for more than
  // there are.
  auto data = call.data.first(std::min<size_t>(call.data_length, call.data.size()));
  Found found;
  uint16_t status = op == kOpInsert
                        ? open.file->Insert(data, static_cast<uint16_t>(k), found)
                        : open.file->Update(cursor.id, data, static_cast<uint16_t>(k), found);
  if (status != kStatusOk) return status;
  // The written record becomes current, and its place is that under key k, so a following Get Next
  // must use the same key.
  Place(open, cursor, k, found);
  std::string value = KeyValue(key, data);
  answer.key.assign(value.begin(), value.end());
  return kStatusOk;
}

// The room is checked and the records are counted before the answer is touched, so a failure
// leaves its data empty.
uint16_t Session::Stat(OpenFile& open, const Call& call, Answer& answer) {
  const FileSpec& spec = open.file->spec();
  uint16_t size = SpecSize(spec);
  if (call.data_capacity < size) return kStatusDataBufferLength;
  uint32_t records = 0;
  uint16_t status = open.file->Count(records);
  if (status != kStatusOk) return status;
  answer.data.resize(size);
  EncodeSpec(spec, records, open.file->page_size(), answer.data);
  answer.data_length = size;
  return kStatusOk;
}

}  // namespace recmgr
