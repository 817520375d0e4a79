// Changing a data file of the SQLite engine: each change logged in the redo
// log and made in the open group transaction, the group's commit, the replay
// of what the log holds beyond the file's last applied change, and the cut of
// the log once the database holds everything in it.
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "call_path/codes.h"
#include "platform/file_system.h"
#include "record_manager/engine/sqlite_file.h"
#include "record_manager/engine/sqlite_file_internal.h"

namespace recmgr {

namespace {

// The log is synced after this many changes or this long after the first
// change it has not synced, whichever comes first: that bounds what a power
// cut may take.
constexpr uint32_t kSyncChanges = 4096;
constexpr long kSyncMicros = 10000;
// The group transaction is committed after this many changes or this long
// after its first change. Everything since the last commit is in the log,
// which the opening replays, so committing less often than the log is
// synced loses nothing; each commit writes the group's pages to the WAL and
// syncs it, and a page changed in many syncs' worth of changes is written
// once a commit, not once a sync.
constexpr uint32_t kGroupChanges = 65536;
constexpr long kGroupMicros = 200000;
// The log is cut (after a checkpoint) once it holds this much, and refuses
// changes beyond the bound while it cannot be cut.
constexpr uint64_t kCutBytes = 4u << 20;
constexpr uint64_t kMaxLogBytes = 64u << 20;
// How soon a failed group commit is tried again.
constexpr long kRetryMicros = 200000;

long MicrosSince(const timespec& t) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - t.tv_sec) * 1000000L + (now.tv_nsec - t.tv_nsec) / 1000;
}

}  // namespace

using sqlite_parts::BindBlob;
using sqlite_parts::ColumnBytes;
using sqlite_parts::LogPath;
using sqlite_parts::Resetter;

// The last applied change and the greatest id given, as the file holds them.
uint16_t SqliteFile::ReadCounters() {
  Resetter reset(counters_);
  int rc = sqlite3_step(counters_);
  if (rc != SQLITE_ROW) return Fail(rc);
  applied_seq_ = static_cast<uint64_t>(sqlite3_column_int64(counters_, 0));
  last_id_ = sqlite3_column_int64(counters_, 1);
  seq_ = applied_seq_;
  // Each key's greatest sequence number is read when the group first needs
  // it: most groups touch few keys.
  key_seqs_.assign(spec_.keys.size(), kSeqUnread);
  return kStatusOk;
}

uint16_t SqliteFile::KeepCounters() {
  for (auto [name, value] :
       {std::pair{"applied_seq", static_cast<int64_t>(seq_)}, std::pair{"last_id", last_id_}}) {
    Resetter reset(keep_counter_);
    sqlite3_bind_text(keep_counter_, 1, name, -1, SQLITE_STATIC);
    sqlite3_bind_int64(keep_counter_, 2, value);
    int rc = sqlite3_step(keep_counter_);
    if (rc != SQLITE_DONE) return Fail(rc);
  }
  for (size_t k = 0; k < key_seqs_.size(); ++k) {
    if (key_seqs_[k] == kSeqUnread) continue;
    const std::string name = KeySeqName(k);
    Resetter reset(keep_counter_);
    sqlite3_bind_text(keep_counter_, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(keep_counter_, 2, key_seqs_[k]);
    int rc = sqlite3_step(keep_counter_);
    if (rc != SQLITE_DONE) return Fail(rc);
  }
  return kStatusOk;
}

std::string SqliteFile::KeySeqName(size_t key) { return "last_seq_" + std::to_string(key); }

// A new duplicate goes after every record that has the same value, and gets
// a number no record of the key ever had: a position left on a deleted
// duplicate then still lies before every duplicate inserted after it. The
// number is also greater than every one present on the value, as a program
// that kept no counter may have added duplicates. Files made before the
// counter was kept start from the greatest number present on the key.
uint16_t SqliteFile::NextSeq(uint16_t key, const std::string& place, int64_t& seq) {
  KeyStatements& ks = *keys_[key];
  const std::string n = std::to_string(key);
  if (ks.last_seq == nullptr) {
    uint16_t status =
        Prepare("SELECT max(s" + n + ") FROM records WHERE k" + n + " = ?1", ks.last_seq);
    if (status != kStatusOk) return status;
  }
  if (key_seqs_[key] == kSeqUnread) {
    if (ks.key_seq == nullptr) {
      // coalesce stops at the counter row, so that only an old file scans.
      uint16_t status =
          Prepare("SELECT coalesce((SELECT value FROM recmgr_meta WHERE name = '" +
                      KeySeqName(key) + "'), (SELECT max(s" + n + ") FROM records), -1)",
                  ks.key_seq);
      if (status != kStatusOk) return status;
    }
    Resetter reset(ks.key_seq);
    int rc = sqlite3_step(ks.key_seq);
    if (rc != SQLITE_ROW) return Fail(rc);
    key_seqs_[key] = sqlite3_column_int64(ks.key_seq, 0);
  }
  Resetter reset(ks.last_seq);
  BindBlob(ks.last_seq, 1, place);
  int rc = sqlite3_step(ks.last_seq);
  if (rc != SQLITE_ROW) return Fail(rc);
  const int64_t present = sqlite3_column_type(ks.last_seq, 0) == SQLITE_NULL
                              ? -1
                              : sqlite3_column_int64(ks.last_seq, 0);
  const int64_t greatest = std::max(key_seqs_[key], present);
  if (greatest == INT64_MAX) return kStatusIoError;
  seq = greatest + 1;
  return kStatusOk;
}

// The numbers a change that was made gave; a refused one gives none, as on
// PostgreSQL, where its transaction takes the counter's change back.
void SqliteFile::Given(const std::vector<int64_t>& seqs) {
  for (size_t k = 0; k < key_seqs_.size(); ++k)
    if (key_seqs_[k] != kSeqUnread) key_seqs_[k] = std::max(key_seqs_[k], seqs[k]);
}

// Runs the insert or update statement with the record, its keys' places and
// sequence numbers, and its id.
uint16_t SqliteFile::Write(sqlite3_stmt* stmt, std::span<const uint8_t> data,
                           const std::vector<std::string>& places, const std::vector<int64_t>& seqs,
                           int64_t id) {
  Resetter reset(stmt);
  sqlite3_bind_blob(stmt, 1, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
  for (size_t k = 0; k < spec_.keys.size(); ++k) {
    BindBlob(stmt, static_cast<int>(2 + 2 * k), places[k]);
    sqlite3_bind_int64(stmt, static_cast<int>(3 + 2 * k), seqs[k]);
  }
  sqlite3_bind_int64(stmt, static_cast<int>(2 + 2 * spec_.keys.size()), id);
  int rc = sqlite3_step(stmt);
  return rc == SQLITE_DONE ? kStatusOk : Fail(rc);
}

uint16_t SqliteFile::ApplyInsert(int64_t id, std::span<const uint8_t> data, uint16_t path_key,
                                 Found& at) {
  EndWalk();
  uint16_t status = ApplyGathered();
  if (status != kStatusOk) return status;
  status = CheckLength(data.size());
  std::vector<std::string> places;
  std::vector<int64_t> seqs;
  if (status == kStatusOk) status = NewPlaces(data, places, seqs);
  if (status == kStatusOk) status = Write(insert_, data, places, seqs, id);
  if (status == kStatusOk) {
    Given(seqs);
    Remember(at, id, places, seqs, path_key, data);
  }
  return status;
}

uint16_t SqliteFile::ApplyUpdate(int64_t id, std::span<const uint8_t> data, uint16_t path_key,
                                 Found& at) {
  EndWalk();
  uint16_t status = ApplyGathered();
  if (status != kStatusOk) return status;
  status = CheckLength(data.size());
  std::vector<std::string> places(spec_.keys.size());
  std::vector<int64_t> seqs(spec_.keys.size(), 0);
  if (status == kStatusOk) {
    Resetter reset(select_);
    sqlite3_bind_int64(select_, 1, id);
    int rc = sqlite3_step(select_);
    if (rc == SQLITE_DONE) {
      status = kStatusInvalidPositioning;
    } else if (rc != SQLITE_ROW) {
      status = Fail(rc);
    } else {
      for (size_t k = 0; k < spec_.keys.size(); ++k) {
        places[k] = ColumnBytes(select_, static_cast<int>(1 + 2 * k));
        seqs[k] = sqlite3_column_int64(select_, static_cast<int>(2 + 2 * k));
      }
    }
  }
  if (status == kStatusOk) status = MovedPlaces(data, places, seqs);
  if (status == kStatusOk) status = Write(update_, data, places, seqs, id);
  if (status == kStatusOk) {
    Given(seqs);
    Remember(at, id, places, seqs, path_key, data);
  }
  return status;
}

uint16_t SqliteFile::ApplyDelete(int64_t id) {
  if (id != walk_id_) EndWalk();
  uint16_t status = ApplyGathered();
  if (status != kStatusOk) return status;
  Resetter reset(delete_);
  sqlite3_bind_int64(delete_, 1, id);
  int rc = sqlite3_step(delete_);
  if (rc != SQLITE_DONE) return Fail(rc);
  return sqlite3_changes(db_) == 1 ? kStatusOk : kStatusInvalidPositioning;
}

uint16_t SqliteFile::Apply(const RedoRecord& r, Found& at, uint16_t path_key) {
  switch (r.op) {
    case RedoOp::kInsert:
      return ApplyInsert(r.id, r.data, path_key, at);
    case RedoOp::kUpdate:
      return ApplyUpdate(r.id, r.data, path_key, at);
    case RedoOp::kDelete:
      return ApplyDelete(r.id);
  }
  return kStatusIoError;
}

// A record the walk returned and stepped past: nothing has changed it since
// (every other change applies the gathered deletes and ends the walk), so it
// is still in the file, and the walk's next steps never return it again.
bool SqliteFile::Gathers(int64_t id) {
  if (walk_ == nullptr) return false;
  for (auto it = walk_passed_.begin(); it != walk_passed_.end(); ++it) {
    if (*it != id) continue;
    // The records passed before it stay deletable, one at a time.
    walk_passed_.erase(walk_passed_.begin(), it + 1);
    return true;
  }
  return false;
}

// In id order, so that the records table's pages are written in turn.
uint16_t SqliteFile::ApplyGathered() {
  if (gathered_.empty()) return kStatusOk;
  // A walk in the table's order (a file kept in key 0's order, made in key
  // order) gathers them in id order already.
  if (!std::is_sorted(gathered_.begin(), gathered_.end()))
    std::sort(gathered_.begin(), gathered_.end());
  uint16_t status = kStatusOk;
  size_t done = 0;
  const size_t n = gathered_.size();
  while (status == kStatusOk && done < n) {
    const bool many = n - done >= static_cast<size_t>(sqlite_parts::kDeleteMany);
    sqlite3_stmt* stmt = many ? delete_many_ : delete_;
    const int count = many ? sqlite_parts::kDeleteMany : 1;
    Resetter reset(stmt);
    for (int i = 0; i < count; ++i) sqlite3_bind_int64(stmt, i + 1, gathered_[done + i]);
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
      status = Fail(rc);
    } else if (sqlite3_changes(db_) != count) {
      last_error_ = "a gathered delete found no record";
      status = kStatusIoError;
    }
    done += static_cast<size_t>(count);
  }
  gathered_.clear();
  if (status != kStatusOk) {
    // Part of the group's acknowledged deletes is not in the transaction:
    // it may not commit. The log holds them all; the next group replays it.
    EndWalk();
    if (!GroupLost()) Step(rollback_);
    DropLostGroup();
  }
  return status;
}

uint16_t SqliteFile::Change(RedoOp op, int64_t id, std::span<const uint8_t> data, uint16_t path_key,
                            Found& at) {
  if (op != RedoOp::kDelete) {
    uint16_t status = CheckLength(data.size());
    if (status != kStatusOk) return status;
  }
  if (loading_) {
    // The loader's transaction is all or nothing by itself: no log.
    if (op == RedoOp::kInsert && last_id_ == INT64_MAX) return kStatusIoError;
    if (op == RedoOp::kInsert) id = last_id_ + 1;
    uint16_t status = Apply({0, op, id, data}, at, path_key);
    if (status == kStatusOk && op == RedoOp::kInsert) last_id_ = id;
    return status;
  }
  Settle(false);
  // After a failed group commit nothing more is taken until it succeeds.
  if (failed_) return kStatusDiskFull;
  uint16_t status = StartGroup();
  if (status != kStatusOk) return status;
  if (log_.end() > kMaxLogBytes) return kStatusDiskFull;
  // The id an Insert gives is logged, so that a replay gives the same one.
  if (op == RedoOp::kInsert) {
    if (last_id_ == INT64_MAX) return kStatusIoError;
    id = last_id_ + 1;
  }
  const RedoRecord r{seq_ + 1, op, id, data};
  const uint64_t before = log_.end();
  status = log_.Append(r);
  if (status != kStatusOk) return status;
  if (op == RedoOp::kDelete && Gathers(id)) {
    gathered_.push_back(id);
  } else {
    status = Apply(r, at, path_key);
  }
  if (status != kStatusOk) {
    // Not made, so not logged either. Should SQLite have given up the whole
    // transaction, the group's changes are all still in the log: they are
    // replayed before the next call is served.
    if (!log_.CutTo(before)) {
      // The record stays in the log: its number is used up, and a replay
      // meets the same refusal again.
      seq_ = r.seq;
      if (op == RedoOp::kInsert) last_id_ = id;
    }
    if (GroupLost()) DropLostGroup();
    return status;
  }
  seq_ = r.seq;
  if (op == RedoOp::kInsert) last_id_ = id;
  ++group_changes_;
  if (unsynced_changes_++ == 0) clock_gettime(CLOCK_MONOTONIC, &unsynced_since_);
  // A failed commit or sync holds back only the changes that come after this
  // one, which is in the log already.
  if (GroupDue() || log_.end() > kCutBytes) {
    CommitGroup();
  } else if (SyncDue()) {
    SyncLog();
  }
  return kStatusOk;
}

uint16_t SqliteFile::Insert(std::span<const uint8_t> data, uint16_t path_key, Found& at) {
  return Change(RedoOp::kInsert, 0, data, path_key, at);
}

uint16_t SqliteFile::Update(int64_t id, std::span<const uint8_t> data, uint16_t path_key,
                            Found& at) {
  return Change(RedoOp::kUpdate, id, data, path_key, at);
}

uint16_t SqliteFile::Delete(int64_t id) {
  Found unused;
  return Change(RedoOp::kDelete, id, {}, 0, unused);
}

uint16_t SqliteFile::StartGroup() {
  if (GroupLost()) DropLostGroup();
  if (group_open_) return kStatusOk;
  uint16_t status = Step(begin_);
  if (status != kStatusOk) return status;
  status = ReadCounters();
  if (status == kStatusOk && !log_.StillThere()) {
    status = log_.Open(LogPath(path_), true, owner_);
    known_end_ = 0;
    log_name_synced_ = false;
  }
  // The log changed since this server last looked (or it never looked): a
  // program that died may have left acknowledged changes in it.
  if (status == kStatusOk &&
      (known_end_ < kRedoHeader || log_.Size() != static_cast<int64_t>(known_end_)))
    status = CatchUp();
  if (status != kStatusOk) {
    // Whatever was replayed is undone: the next group reads the log again.
    Step(rollback_);
    known_end_ = 0;
    return status;
  }
  group_open_ = true;
  group_changes_ = 0;
  clock_gettime(CLOCK_MONOTONIC, &group_started_);
  return kStatusOk;
}

// Replays, in the transaction just begun, the log records after the file's
// last applied change, and cuts a torn tail off the log.
uint16_t SqliteFile::CatchUp() {
  std::vector<uint8_t> bytes;
  if (!log_.ReadAll(bytes)) return kStatusIoError;
  uint16_t status = kStatusOk;
  const size_t whole = ScanRedoLog(bytes, [&](const RedoRecord& r) {
    if (r.seq <= applied_seq_) return true;
    if (r.seq != seq_ + 1) return false;  // not the continuation of this file
    Found unused;
    uint16_t s = Apply(r, unused, 0);
    // A change the record manager refused then is refused again the same way.
    if (s != kStatusOk && s != kStatusDuplicateKey && s != kStatusInvalidPositioning &&
        s != kStatusKeyNotModifiable && s != kStatusDataBufferLength) {
      status = s;
      return false;
    }
    seq_ = r.seq;
    if (r.op == RedoOp::kInsert && r.id > last_id_) last_id_ = r.id;
    ++replayed_;
    return true;
  });
  if (status != kStatusOk) return status;
  // Drops a torn tail (a log without its header gets a fresh one) and sets
  // where the next record goes.
  if (!log_.CutTo(whole)) return kStatusIoError;
  known_end_ = log_.end();
  return kStatusOk;
}

uint16_t SqliteFile::CommitGroup() {
  EndWalk();
  if (!group_open_) return kStatusOk;
  // Counters kept outside the transaction would say that the file holds
  // changes it lost with it.
  if (GroupLost()) {
    DropLostGroup();
    return kStatusIoError;
  }
  if (uint16_t gathered = ApplyGathered(); gathered != kStatusOk) return gathered;
  uint16_t status = sync_log_ && !log_.Sync() ? kStatusIoError : kStatusOk;
  if (status == kStatusOk) status = KeepCounters();
  if (status == kStatusOk) status = Step(commit_);
  if (status == kStatusOk) {
    group_open_ = false;
    failed_ = false;
    unsynced_changes_ = 0;
    applied_seq_ = seq_;
    known_end_ = log_.end();
    if (log_.end() > kCutBytes) CutLog(false);
    return kStatusOk;
  }
  // The changes stay in the log; while the transaction lasts, reads see
  // them, and the commit is tried again a little later.
  failed_ = true;
  clock_gettime(CLOCK_MONOTONIC, &retry_at_);
  if (GroupLost()) DropLostGroup();
  return status;
}

bool SqliteFile::GroupLost() const { return group_open_ && sqlite3_get_autocommit(db_) != 0; }

// SQLite gives up the whole transaction when a statement or the commit fails
// on a full disk or an I/O error, also a statement that only reads. The
// group's changes are then in the redo log alone, beyond the file's
// applied_seq, and the log's end known from the last commit or replay no
// longer stands for changes the database holds. It is forgotten: the next
// group (a retry, a read before it) replays the log after applied_seq however
// often a retry failed before, so that no commit stores counters that skip
// those changes and the log is never cut or removed while it alone holds them.
void SqliteFile::DropLostGroup() {
  EndWalk();
  gathered_.clear();
  group_open_ = false;
  failed_ = true;
  known_end_ = 0;
  clock_gettime(CLOCK_MONOTONIC, &retry_at_);
}

// The log may be cut once the database holds everything it does, on disk:
// a full checkpoint syncs the database file first. At close the log is
// removed (another program that has it open notices and makes a new one).
void SqliteFile::CutLog(bool remove) {
  int frames = 0, done = 0;
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &frames, &done);
  if (rc != SQLITE_OK || frames != done) return;  // readers in the way: next time
  // Under the write lock nobody else appends to the log.
  if (Step(begin_) != kStatusOk) return;
  const uint64_t mine = seq_;
  if (ReadCounters() == kStatusOk && applied_seq_ == mine &&
      log_.Size() == static_cast<int64_t>(known_end_) && log_.StillThere()) {
    if (remove) {
      log_.Remove();
    } else if (log_.CutTo(kRedoHeader)) {
      if (sync_log_) log_.Sync();
      known_end_ = log_.end();
    }
  }
  Step(commit_);
}

// Every change answered so far is in the redo log, and opening the file
// after a power cut replays what the database lacks: the log, and its name
// in the directory, synced make them all durable, whatever SQLite's journal
// has reached the disk. A group whose commit failed (a full disk) is left to
// its own retries; its changes are in the log all the same.
uint16_t SqliteFile::Sync() {
  if (loading_) return kStatusOk;  // the loader's transaction is all or nothing
  if (!failed_) Settle(true);
  // No log: this server has changed nothing in the file.
  if (!log_.is_open()) return failed_ ? kStatusDiskFull : kStatusOk;
  if (!log_.Sync()) return kStatusIoError;
  return SyncLogName();
}

uint16_t SqliteFile::SyncLogName() {
  const size_t slash = log_.path().find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : log_.path().substr(0, slash + 1);
  if (platform::CurrentFileSystem().SyncDirectory(dir) != 0) return kStatusIoError;
  log_name_synced_ = true;
  return kStatusOk;
}

uint16_t SqliteFile::ReadyToRead() {
  Settle(false);
  // After a failed commit in which SQLite gave up the transaction, the
  // acknowledged changes are put back from the log before anything is read.
  if (failed_ && !group_open_ && !loading_) return StartGroup();
  return kStatusOk;
}

bool SqliteFile::GroupDue() const {
  return group_changes_ >= kGroupChanges || MicrosSince(group_started_) >= kGroupMicros;
}

bool SqliteFile::SyncDue() const {
  return sync_log_ && unsynced_changes_ > 0 &&
         (unsynced_changes_ >= kSyncChanges || MicrosSince(unsynced_since_) >= kSyncMicros);
}

// The log synced in the middle of a group: what it holds survives a power
// cut, the transaction stays open. A sync that fails is handled as a failed
// commit: later changes answer 18 and the commit, which syncs the log again,
// is retried.
// The first such sync of a log also syncs the directory that names it: the
// database may lack everything the log holds, so a log whose name a power
// cut takes away would take those changes with it.
void SqliteFile::SyncLog() {
  if (log_.Sync() && (log_name_synced_ || SyncLogName() == kStatusOk)) {
    unsynced_changes_ = 0;
    return;
  }
  last_error_ = "the redo log could not be synced";
  failed_ = true;
  clock_gettime(CLOCK_MONOTONIC, &retry_at_);
}

void SqliteFile::Settle(bool now) {
  if (loading_) return;
  if (GroupLost()) DropLostGroup();
  if (failed_) {
    if (!now && MicrosSince(retry_at_) < kRetryMicros) return;
    if (!group_open_ && StartGroup() != kStatusOk) {
      clock_gettime(CLOCK_MONOTONIC, &retry_at_);
      return;
    }
    CommitGroup();
    return;
  }
  if (group_open_ && (now || GroupDue())) {
    CommitGroup();
  } else if (SyncDue()) {
    SyncLog();
  }
}

uint16_t SqliteFile::Begin() {
  Settle(true);
  if (failed_) return kStatusDiskFull;
  uint16_t status = StartGroup();
  if (status == kStatusOk) loading_ = true;
  return status;
}

uint16_t SqliteFile::Commit() {
  loading_ = false;
  return CommitGroup();
}

void SqliteFile::Rollback() {
  EndWalk();
  gathered_.clear();
  loading_ = false;
  group_open_ = false;
  Step(rollback_);
  // What the log holds beyond the file's last change is replayed at the next
  // group.
  known_end_ = 0;
}

}  // namespace recmgr
