// The deletes the SQLite engine gathers behind a walk, tried against a model
// of the file: random calls of every kind (walks by each key, Deletes of the
// record a walk stands on and of records it has passed, seeks of every kind,
// counts, Inserts that take a deleted record's unique value, Updates of
// neighbours, group commits, reopenings) on files of several layouts, each
// answer compared with what the model says it must be; and the same calls in
// a server killed at a random moment, whose file must afterwards hold exactly
// the changes it acknowledged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "call_path/codes.h"
#include "call_path/recmgr_test_support.h"
#include "record_manager/engine/data_file.h"
#include "record_manager/engine/key_codec.h"
#include "record_manager/engine/sqlite_test_support.h"

namespace recmgr {
namespace {

using testing::Bytes;
using testing::Sql;
using testing::TempDir;

struct Layout {
  const char* what;
  FileSpec spec;
  bool old_layout = false;  // the records table as files made before b878e73 have it
};

// Key 0 is always bytes 1..2 (few values) or 1..6; the other keys are
// modifiable, so that an Update of a neighbour may take a deleted record's
// value.
std::vector<Layout> Layouts() {
  std::vector<Layout> all;
  FileSpec unique;
  unique.record_length = 12;
  unique.keys.push_back({false, false, {{1, 6, KeyType::kString}}});
  unique.keys.push_back({false, true, {{7, 4, KeyType::kString}}});
  all.push_back({"two unique keys, key 0's order", unique});
  all.push_back({"two unique keys, made before key 0's order", unique, true});

  FileSpec dups;
  dups.record_length = 16;
  dups.keys.push_back({true, false, {{1, 2, KeyType::kString}}});
  dups.keys.push_back({false, true, {{3, 4, KeyType::kInteger}}});
  dups.keys.push_back({true, true, {{7, 4, KeyType::kZstring}, {11, 2, KeyType::kUnsigned}}});
  all.push_back({"duplicates on key 0, three keys of several segments", dups});
  all.push_back({"duplicates on key 0, made before key 0's order", dups, true});

  FileSpec long_records = dups;
  long_records.record_length = 400;
  all.push_back({"long records (id order)", long_records});

  FileSpec variable = unique;
  variable.variable = true;
  all.push_back({"variable-length records (id order)", variable});
  return all;
}

// The old layout for any spec: records in id order, every key an index.
void MakeOldLayout(const std::string& file, const FileSpec& spec) {
  std::string sql =
      "DROP TABLE records; CREATE TABLE records(id INTEGER PRIMARY KEY, data BLOB NOT NULL";
  for (size_t k = 0; k < spec.keys.size(); ++k) {
    const std::string n = std::to_string(k);
    sql += ", k" + n + " BLOB NOT NULL, s" + n + " INTEGER NOT NULL";
  }
  sql += ");";
  for (size_t k = 0; k < spec.keys.size(); ++k) {
    const std::string n = std::to_string(k);
    sql += "CREATE UNIQUE INDEX key" + n + " ON records(k" + n + ", s" + n + ");";
  }
  Sql(file, sql);
}

// What the file must hold and answer: each record with its place and
// sequence number in every key path, a new duplicate's number going after
// every number the key ever gave, also those of deleted records.
class Model {
 public:
  explicit Model(const FileSpec& spec)
      : spec_(spec), paths_(spec.keys.size()), given_(spec.keys.size(), -1) {}

  struct Entry {
    std::string data;
    std::vector<std::string> places;
    std::vector<int64_t> seqs;
  };

  // 0, or 5 when a unique key's value is taken.
  uint16_t Insert(int64_t id, const std::string& data) {
    Entry e;
    if (!Place(data, nullptr, e)) return kStatusDuplicateKey;
    Given(e);
    records_[id] = e;
    Index(id, true);
    return kStatusOk;
  }
  uint16_t Update(int64_t id, const std::string& data) {
    auto it = records_.find(id);
    if (it == records_.end()) return kStatusInvalidPositioning;
    Entry e;
    if (!Place(data, &it->second, e)) return kStatusDuplicateKey;
    Given(e);
    Index(id, false);
    it->second = e;
    Index(id, true);
    return kStatusOk;
  }
  uint16_t Delete(int64_t id) {
    if (records_.count(id) == 0) return kStatusInvalidPositioning;
    Index(id, false);
    records_.erase(id);
    return kStatusOk;
  }
  // The answer of Find: its status and the record's id.
  uint16_t Find(uint16_t key, Seek seek, const std::string& place, int64_t seq, int64_t& id) const {
    const auto& path = paths_[key];
    const std::pair<std::string, int64_t> at{place, seq};
    std::optional<int64_t> got;
    auto first = [&](auto take) {
      for (const auto& p : path)
        if (take(p.first)) return got = p.second, void();
    };
    auto last = [&](auto take) {
      for (auto p = path.rbegin(); p != path.rend(); ++p)
        if (take(p->first)) return got = p->second, void();
    };
    using P = std::pair<std::string, int64_t>;
    switch (seek) {
      case Seek::kFirst:
        first([](const P&) { return true; });
        break;
      case Seek::kLast:
        last([](const P&) { return true; });
        break;
      case Seek::kEqual:
        first([&](const P& p) { return p.first == place; });
        break;
      case Seek::kGreater:
        first([&](const P& p) { return p.first > place; });
        break;
      case Seek::kGreaterOrEqual:
        first([&](const P& p) { return p.first >= place; });
        break;
      case Seek::kLess:
        last([&](const P& p) { return p.first < place; });
        break;
      case Seek::kLessOrEqual:
        last([&](const P& p) { return p.first <= place; });
        break;
      case Seek::kAfter:
        first([&](const P& p) { return p > at; });
        break;
      case Seek::kBefore:
        last([&](const P& p) { return p < at; });
        break;
    }
    if (!got) return seek == Seek::kEqual ? kStatusKeyNotFound : kStatusEndOfFile;
    id = *got;
    return kStatusOk;
  }
  const std::map<int64_t, Entry>& records() const { return records_; }

 private:
  bool Place(const std::string& data, const Entry* old, Entry& e) const {
    e.data = data;
    for (size_t k = 0; k < spec_.keys.size(); ++k) {
      const KeySpec& key = spec_.keys[k];
      std::string place = KeyPlace(key, Bytes(data));
      int64_t seq = 0;
      if (old != nullptr && old->places[k] == place) {
        seq = old->seqs[k];
      } else {
        for (const auto& [rid, r] : records_)
          if (r.places[k] == place && !key.duplicates) return false;
        if (key.duplicates) seq = given_[k] + 1;
      }
      e.places.push_back(place);
      e.seqs.push_back(seq);
    }
    return true;
  }

  void Given(const Entry& e) {
    for (size_t k = 0; k < given_.size(); ++k) given_[k] = std::max(given_[k], e.seqs[k]);
  }

  // Puts record id into every key's path, or takes it out.
  void Index(int64_t id, bool in) {
    const Entry& e = records_.at(id);
    for (size_t k = 0; k < spec_.keys.size(); ++k) {
      const std::pair<std::pair<std::string, int64_t>, int64_t> p{{e.places[k], e.seqs[k]}, id};
      if (in) {
        paths_[k].insert(p);
      } else {
        paths_[k].erase(p);
      }
    }
  }

  FileSpec spec_;
  std::map<int64_t, Entry> records_;
  // Each key's path: (place, sequence number), id.
  std::vector<std::set<std::pair<std::pair<std::string, int64_t>, int64_t>>> paths_;
  std::vector<int64_t> given_;  // each key's greatest sequence number given
};

// A record of the layout from a few small numbers, so that values repeat and
// deleted records' values come back.
std::string MakeRecord(const FileSpec& spec, std::mt19937& rng) {
  size_t length = spec.record_length;
  if (spec.variable) length += rng() % 20;
  std::string r(length, '.');
  for (size_t i = 0; i < length; ++i) r[i] = static_cast<char>('a' + rng() % 26);
  if (spec.keys[0].segments[0].length == 2) {
    // Key 0: one of 6 values; key 1 a little-endian integer of 60; key 2 a
    // zstring of up to 3 of 3 letters and an unsigned of 4.
    r[0] = 'M';
    r[1] = static_cast<char>('0' + rng() % 6);
    const int32_t n = static_cast<int32_t>(rng() % 60) - 30;
    std::memcpy(&r[2], &n, 4);
    const size_t letters = rng() % 4;
    for (size_t i = 0; i < 4; ++i) r[6 + i] = i < letters ? static_cast<char>('x' + rng() % 3) : 0;
    r[10] = static_cast<char>(rng() % 4);
    r[11] = 0;
  } else {
    char key[12];
    std::snprintf(key, sizeof key, "K%05u%04u", static_cast<unsigned>(rng() % 90),
                  static_cast<unsigned>(rng() % 90));
    std::memcpy(&r[0], key, 10);
  }
  return r;
}

// One change as the killed server reports it: before the call (B), and once
// acknowledged (A) with the id it concerns.
struct Note {
  char kind = 0;
  uint8_t op = 0;  // 1 insert, 2 update, 3 delete
  int64_t id = 0;
  std::string data;
};

bool WriteNote(int fd, const Note& n) {
  std::string bytes(1, n.kind);
  bytes.push_back(static_cast<char>(n.op));
  bytes.append(reinterpret_cast<const char*>(&n.id), 8);
  const uint32_t length = static_cast<uint32_t>(n.data.size());
  bytes.append(reinterpret_cast<const char*>(&length), 4);
  bytes += n.data;
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::vector<Note> ReadNotes(const std::string& bytes) {
  std::vector<Note> notes;
  size_t at = 0;
  while (bytes.size() - at >= 14) {
    Note n;
    n.kind = bytes[at];
    n.op = static_cast<uint8_t>(bytes[at + 1]);
    std::memcpy(&n.id, bytes.data() + at + 2, 8);
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at + 10, 4);
    if (bytes.size() - at - 14 < length) break;
    n.data = bytes.substr(at + 14, length);
    notes.push_back(n);
    at += 14 + length;
  }
  return notes;
}

class GatheredDeleteModelTest : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    layout_ = Layouts()[GetParam()];
    std::string why;
    ASSERT_EQ(DataFile::Create(file_, layout_.spec, false, why), 0) << why;
    if (layout_.old_layout) MakeOldLayout(file_, layout_.spec);
  }
  std::unique_ptr<DataFile> Open() {
    std::unique_ptr<DataFile> f;
    std::string why;
    EXPECT_EQ(DataFile::Open(file_, f, why), 0) << why;
    return f;
  }

  // Runs random calls on f, checking each answer against model; every
  // change is noted to notes (when >= 0) before it is made and once it is
  // acknowledged. Returns the number of wrong answers (0: none), with the
  // first described in failure.
  int Run(std::unique_ptr<DataFile>& f, Model& model, uint32_t seed, int calls, int notes,
          std::string& failure) {
    const FileSpec& spec = layout_.spec;
    std::mt19937 rng(seed);
    int wrong = 0;
    auto fail = [&](const std::string& what) {
      if (wrong++ == 0) failure = what;
    };
    // Two clients' cursors: the key, the place and sequence number they stand
    // on, and the records they have passed (the purge deletes them).
    struct Cursor {
      uint16_t key = 0;
      std::optional<Found> at;
      std::vector<int64_t> passed;
    } cursors[2];
    int burst = 0;
    int64_t greatest_id = 0;
    for (const auto& [id, e] : model.records()) greatest_id = std::max(greatest_id, id);
    auto check_found = [&](const std::string& what, uint16_t status, const Found& found,
                           uint16_t want, int64_t want_id, uint16_t key) {
      if (status != want) {
        fail(what + ": status " + std::to_string(status) + ", not " + std::to_string(want));
        return false;
      }
      if (status != 0) return true;
      const auto it = model.records().find(want_id);
      if (found.id != want_id || it == model.records().end() || found.data != it->second.data ||
          found.place != it->second.places[key] || found.seq != it->second.seqs[key]) {
        fail(what + ": record " + std::to_string(found.id) + ", not " + std::to_string(want_id));
        return false;
      }
      return true;
    };
    auto change = [&](uint8_t op, int64_t id, const std::string& data, uint16_t status) {
      if (notes >= 0) WriteNote(notes, {'A', op, id, data});
      (void)status;
    };
    for (int call = 0; call < calls; ++call) {
      // Now and then a burst of the purge alone: a step and a Delete,
      // over and over, so that many deletes wait at once (more than one
      // statement takes).
      if (burst == 0 && rng() % 60 == 0) burst = 100 + static_cast<int>(rng() % 300);
      const uint32_t what = burst > 0 ? (--burst % 2 == 0 ? 50 : 30) : rng() % 100;
      Cursor& c = cursors[burst > 0 ? 0 : rng() % 2];
      if (what < 35) {
        // A step of the walk (Get Next), or its start; now and then from
        // the other client's place (the same place as the server's walk, or
        // one the deletes behind it have passed).
        Cursor& other = &c == &cursors[0] ? cursors[1] : cursors[0];
        if (burst == 0 && other.at && rng() % 10 == 0) {
          c.key = other.key;
          c.at = other.at;
          c.passed.clear();
        }
        Found found;
        uint16_t status;
        int64_t want_id = 0;
        uint16_t want;
        if (!c.at || (burst == 0 && rng() % 40 == 0)) {
          c.key = static_cast<uint16_t>(rng() % (rng() % 3 == 0 ? spec.keys.size() : 1));
          c.passed.clear();
          const Seek seek = burst == 0 && rng() % 4 == 0 ? Seek::kLast : Seek::kFirst;
          status = f->Find(c.key, seek, "", 0, found);
          want = model.Find(c.key, seek, "", 0, want_id);
        } else {
          status = f->Find(c.key, Seek::kAfter, c.at->place, c.at->seq, found);
          want = model.Find(c.key, Seek::kAfter, c.at->place, c.at->seq, want_id);
        }
        if (!check_found("Get Next by key " + std::to_string(c.key), status, found, want, want_id,
                         c.key))
          continue;
        if (status == 0) {
          c.at = found;
          c.passed.push_back(found.id);
        } else {
          c.at.reset();
        }
      } else if (what < 60) {
        // The purge: a Delete of the record the walk stands on, or of one it
        // passed (the server's read-ahead has it delete those).
        if (c.passed.empty()) continue;
        const size_t back =
            burst == 0 && rng() % 3 == 0 ? rng() % std::min<size_t>(c.passed.size(), 4) : 0;
        const int64_t id = c.passed[c.passed.size() - 1 - back];
        if (notes >= 0) WriteNote(notes, {'B', 3, id, ""});
        const uint16_t status = f->Delete(id);
        const uint16_t want = model.Delete(id);
        if (status != want) fail("Delete " + std::to_string(id) + ": " + std::to_string(status));
        if (status == 0) change(3, id, "", status);
        c.passed.erase(c.passed.end() - 1 - static_cast<ptrdiff_t>(back));
      } else if (what < 75) {
        // A seek of any kind by any key, at a place a record has or had.
        const uint16_t key = static_cast<uint16_t>(rng() % spec.keys.size());
        const Seek seek = static_cast<Seek>(rng() % 9);
        std::string place = KeyPlace(spec.keys[key], Bytes(MakeRecord(spec, rng)));
        int64_t seq = rng() % 3;
        if (c.at && rng() % 2 == 0 && c.key == key) {
          place = c.at->place;
          seq = c.at->seq;
        }
        Found found;
        int64_t want_id = 0;
        const uint16_t status = f->Find(key, seek, place, seq, found);
        const uint16_t want = model.Find(key, seek, place, seq, want_id);
        check_found(
            "seek " + std::to_string(static_cast<int>(seek)) + " by key " + std::to_string(key),
            status, found, want, want_id, key);
      } else if (what < 80) {
        uint32_t n = 0;
        const uint16_t status = f->Count(n);
        if (status != 0 || n != model.records().size())
          fail("Count " + std::to_string(n) + " of " + std::to_string(model.records().size()));
      } else if (what < 90) {
        // An Insert, often of a value a deleted record had.
        const std::string r = MakeRecord(spec, rng);
        if (notes >= 0) WriteNote(notes, {'B', 1, 0, r});
        Found at;
        const uint16_t status = f->Insert(Bytes(r), 0, at);
        if (status == 0 && at.id <= greatest_id)
          fail("an id given twice: " + std::to_string(at.id));
        const uint16_t want = status == 0 ? model.Insert(at.id, r) : kStatusDuplicateKey;
        if (status == 0) greatest_id = at.id;
        if (status != want || (status != 0 && model.Insert(greatest_id + 1000, r) == 0)) {
          fail("Insert: " + std::to_string(status));
          if (status != 0) model.Delete(greatest_id + 1000);
        }
        if (status == 0) change(1, at.id, r, status);
      } else if (what < 96) {
        // An Update of a neighbour of the walk: its modifiable keys and data
        // change, key 0 stays.
        if (model.records().empty()) continue;
        auto it = model.records().begin();
        std::advance(it, rng() % model.records().size());
        const int64_t id = it->first;
        std::string r = MakeRecord(spec, rng);
        const std::string& old = it->second.data;
        const uint16_t k0 = spec.keys[0].segments[0].length;
        r.replace(0, k0, old.substr(0, k0));
        if (notes >= 0) WriteNote(notes, {'B', 2, id, r});
        Found at;
        const uint16_t status = f->Update(id, Bytes(r), 0, at);
        const uint16_t want = model.Update(id, r);
        if (status != want) fail("Update " + std::to_string(id) + ": " + std::to_string(status));
        if (status == 0) change(2, id, r, status);
      } else if (what < 99) {
        f->Settle(rng() % 2 == 0);
      } else if (notes < 0) {
        // Closed and opened again: what it holds is what it acknowledged.
        f.reset();
        f = Open();
        if (f == nullptr) return wrong + 1;
        for (Cursor& other : cursors) other.passed.clear();
      }
    }
    return wrong;
  }

  // Every record by every key, as the model has them.
  void ExpectHolds(DataFile& f, const Model& model) {
    for (uint16_t key = 0; key < layout_.spec.keys.size(); ++key) {
      std::vector<int64_t> got, want;
      Found found;
      for (uint16_t s = f.Find(key, Seek::kFirst, "", 0, found); s == 0;
           s = f.Find(key, Seek::kAfter, found.place, found.seq, found))
        got.push_back(found.id);
      int64_t id = 0;
      std::string place;
      int64_t seq = 0;
      for (uint16_t s = model.Find(key, Seek::kFirst, "", 0, id); s == 0;
           s = model.Find(key, Seek::kAfter, place, seq, id)) {
        want.push_back(id);
        place = model.records().at(id).places[key];
        seq = model.records().at(id).seqs[key];
      }
      EXPECT_EQ(got, want) << "by key " << key;
    }
    uint32_t n = 0;
    EXPECT_EQ(f.Count(n), 0);
    EXPECT_EQ(n, model.records().size());
  }

  // The file anew, with 400 records of seed's making, committed.
  void Fresh(Model& model, uint32_t seed) {
    for (const char* side : {"", "-redo", "-wal", "-shm"}) std::filesystem::remove(file_ + side);
    SetUp();
    std::unique_ptr<DataFile> f = Open();
    std::mt19937 rng(seed * 100);
    for (int i = 0; i < 400; ++i) {
      const std::string r = MakeRecord(layout_.spec, rng);
      Found at;
      const uint16_t status = f->Insert(Bytes(r), 0, at);
      if (status == 0) {
        ASSERT_EQ(model.Insert(at.id, r), 0);
      } else {
        ASSERT_EQ(status, kStatusDuplicateKey);
      }
    }
  }

  Layout layout_;
  TempDir dir_;
  std::string file_ = dir_.File("f.dat");
};

// Every answer, right after deletes that wait and long after, is the
// model's, and the file closed and opened again holds what the model does.
TEST_P(GatheredDeleteModelTest, EveryAnswerBesideDeletesThatWaitIsTheModels) {
  SCOPED_TRACE(layout_.what);
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Model model(layout_.spec);
    Fresh(model, seed);
    std::unique_ptr<DataFile> f = Open();
    std::string failure;
    EXPECT_EQ(Run(f, model, seed, 3000, -1, failure), 0) << failure;
    f.reset();
    f = Open();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->replayed(), 0u);
    ExpectHolds(*f, model);
  }
}

// A server killed at a random moment of such calls: opened again, the file
// holds every change it acknowledged and nothing else but, perhaps, the one
// it was making.
TEST_P(GatheredDeleteModelTest, AKillAtAnyMomentKeepsExactlyTheAcknowledgedChanges) {
  SCOPED_TRACE(layout_.what);
  for (uint32_t seed : {11u, 12u, 13u, 14u, 15u, 16u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Model model(layout_.spec);
    Fresh(model, seed);
    const Model before = model;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(pipe_fds[0]);
      std::unique_ptr<DataFile> f = Open();
      std::string failure;
      // Long enough that the kill comes while it runs.
      for (uint32_t round = 0; round < 1000; ++round) {
        if (Run(f, model, seed * 1000 + round, 1000, pipe_fds[1], failure) != 0) _exit(3);
      }
      _exit(0);
    }
    close(pipe_fds[1]);
    // Killed after a random number of acknowledged changes, at whatever it
    // is doing then.
    std::mt19937 rng(seed);
    const size_t kill_after = 50 + rng() % 1500;
    std::string bytes;
    char buffer[4096];
    bool killed = false;
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
      bytes.append(buffer, static_cast<size_t>(n));
      if (!killed &&
          static_cast<size_t>(std::count(bytes.begin(), bytes.end(), 'A')) >= kill_after) {
        kill(pid, SIGKILL);
        killed = true;
      }
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << WEXITSTATUS(status);
    // The acknowledged changes, and the one in progress.
    model = before;
    std::optional<Note> in_progress;
    for (const Note& n : ReadNotes(bytes)) {
      if (n.kind == 'B') {
        in_progress = n;
        continue;
      }
      in_progress.reset();
      const uint16_t status = n.op == 1   ? model.Insert(n.id, n.data)
                              : n.op == 2 ? model.Update(n.id, n.data)
                                          : model.Delete(n.id);
      ASSERT_EQ(status, 0) << "an acknowledged change the model refuses";
    }
    std::unique_ptr<DataFile> f = Open();
    ASSERT_NE(f, nullptr);
    // The change in progress may have been made or not; the file holds the
    // one model or the other, never a third.
    std::map<int64_t, std::string> held;
    Found found;
    for (uint16_t s = f->Find(0, Seek::kFirst, "", 0, found); s == 0;
         s = f->Find(0, Seek::kAfter, found.place, found.seq, found))
      held[found.id] = found.data;
    auto same = [&held](const Model& m) {
      if (m.records().size() != held.size()) return false;
      for (const auto& [id, e] : m.records()) {
        auto it = held.find(id);
        if (it == held.end() || it->second != e.data) return false;
      }
      return true;
    };
    if (!same(model) && in_progress) {
      Model with = model;
      int64_t id = in_progress->id;
      if (in_progress->op == 1) {
        for (const auto& [hid, data] : held)
          if (model.records().count(hid) == 0) id = hid;
      }
      const uint16_t made = in_progress->op == 1   ? with.Insert(id, in_progress->data)
                            : in_progress->op == 2 ? with.Update(id, in_progress->data)
                                                   : with.Delete(id);
      if (made == 0 && same(with)) model = with;
    }
    EXPECT_TRUE(same(model)) << "the file holds " << held.size() << " records, "
                             << model.records().size() << " acknowledged";
    ExpectHolds(*f, model);
    // Ids are never given twice, also after the kill.
    Found at;
    int64_t greatest = 0;
    for (const auto& [id, e] : model.records()) greatest = std::max(greatest, id);
    std::mt19937 more(seed + 99);
    for (int tries = 0; tries < 50; ++tries) {
      if (f->Insert(Bytes(MakeRecord(layout_.spec, more)), 0, at) == 0) {
        EXPECT_GT(at.id, greatest);
        break;
      }
    }
    f.reset();
  }
}

// The disk fills between the acknowledgement of deletes that wait and the
// group's commit: the commit fails, and SQLite gives up the transaction the
// gathered deletes were put into. Reads then still see every acknowledged
// delete gone, the walk goes on from where it stood, a Delete answers 18
// while the group cannot be committed, and the file opened again with room
// (after a clean close or a kill) holds every acknowledged delete and only
// those.
TEST(GatheredDeleteFullDiskTest, AFullDiskAtTheGroupCommitLosesNoDeleteThatWaited) {
  struct Case {
    const char* what;
    uint16_t record_length;  // 100: key 0's order; 1000: id order, an overflow page each
    bool close;              // closed with room again; else killed
  } const cases[] = {
      {"key 0's order, a clean close", 100, true},
      {"key 0's order, a kill", 100, false},
      {"id order, a clean close", 1000, true},
      {"id order, a kill", 1000, false},
  };
  constexpr int kRecords = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir.File("f.dat");
    FileSpec spec;
    spec.record_length = c.record_length;
    spec.keys.push_back({false, false, {{1, 6, KeyType::kString}}});
    spec.keys.push_back({false, true, {{7, 4, KeyType::kString}}});
    auto record = [&](int n) {
      char key[11];
      std::snprintf(key, sizeof key, "%06d%04d", n, 9999 - n);
      return std::string(key) + std::string(c.record_length - 10, 'a');
    };
    auto open = [&] {
      std::unique_ptr<DataFile> f;
      std::string why;
      EXPECT_EQ(DataFile::Open(file, f, why), 0) << why;
      return f;
    };
    std::string why;
    ASSERT_EQ(DataFile::Create(file, spec, false, why), 0) << why;
    {
      std::unique_ptr<DataFile> f = open();
      ASSERT_EQ(f->Begin(), 0);
      for (int n = 0; n < kRecords; ++n) {
        Found at;
        ASSERT_EQ(f->Insert(Bytes(record(n)), 0, at), 0);
      }
      ASSERT_EQ(f->Commit(), 0);
    }
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      // The child reports how many deletes were acknowledged; its exit code
      // says what went wrong.
      close(pipe_fds[0]);
      DataFile* f = open().release();
      // Every file stops at 8 KiB: room for every delete in the log, not
      // for the group's pages in the WAL. Only the soft limit, so that room
      // comes back.
      rlimit room;
      if (!testing::LimitFileSizes(8 * 1024, room)) _exit(20);
      // The purge: every record of the first 100 deleted as the walk stands
      // on it, some only after it has stepped on.
      // On a slow machine a group may commit, and fill the WAL, before the
      // hundredth: the walk then stops at the first Delete refused.
      uint8_t acknowledged = 0;
      Found found, behind, deleted;
      if (f->Find(0, Seek::kFirst, "", 0, found) != 0) _exit(21);
      while (acknowledged < 100) {
        behind = found;
        if (f->Find(0, Seek::kAfter, found.place, found.seq, found) != 0) _exit(21);
        const uint16_t made = f->Delete(behind.id);
        if (made == kStatusDiskFull) break;
        if (made != 0) _exit(22);
        deleted = behind;
        ++acknowledged;
      }
      if (write(pipe_fds[1], &acknowledged, 1) != 1) _exit(23);
      if (acknowledged == 0) _exit(26);
      f->Settle(true);
      if (!f->pending()) _exit(24);  // the group commit did not fail
      // Reads by either key see the deletes, also where they stood.
      const std::string next = record(acknowledged);
      Found seen;
      if (f->Find(0, Seek::kFirst, "", 0, seen) != 0 || seen.data != next) _exit(30);
      if (f->Find(1, Seek::kLast, "", 0, seen) != 0 || seen.data != next) _exit(31);
      if (f->Find(0, Seek::kEqual, deleted.place, 0, seen) != kStatusKeyNotFound) _exit(32);
      uint32_t n = 0;
      if (f->Count(n) != 0 || n != kRecords - acknowledged) _exit(33);
      // The walk goes on from the last record it deleted, and a further
      // Delete is refused while the group cannot be committed.
      if (f->Find(0, Seek::kAfter, deleted.place, deleted.seq, seen) != 0 || seen.data != next)
        _exit(34);
      if (f->Delete(seen.id) != kStatusDiskFull) _exit(35);
      for (int retry = 0; retry < 3; ++retry) f->Settle(true);
      if (f->Find(0, Seek::kAfter, deleted.place, deleted.seq, seen) != 0 || seen.data != next)
        _exit(36);
      if (c.close) {
        if (setrlimit(RLIMIT_FSIZE, &room) != 0) _exit(25);
        delete f;
      }
      _exit(0);
    }
    close(pipe_fds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    uint8_t acknowledged = 0;
    ASSERT_EQ(read(pipe_fds[0], &acknowledged, 1), 1);
    close(pipe_fds[0]);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 24) << "the group commit never failed";
    ASSERT_NE(WEXITSTATUS(status), 26) << "nothing fitted";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::unique_ptr<DataFile> f = open();
    ASSERT_NE(f, nullptr);
    std::vector<std::string> left, expected;
    Found found;
    for (uint16_t s = f->Find(0, Seek::kFirst, "", 0, found); s == 0;
         s = f->Find(0, Seek::kAfter, found.place, found.seq, found))
      left.push_back(found.data.substr(0, 10));
    for (int n = acknowledged; n < kRecords; ++n) expected.push_back(record(n).substr(0, 10));
    EXPECT_EQ(left, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, GatheredDeleteModelTest,
                         ::testing::Range(size_t{0}, Layouts().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = Layouts()[info.param].what;
                           std::string out;
                           bool up = true;
                           for (char ch : name) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) {
                               out.push_back(up ? static_cast<char>(std::toupper(ch)) : ch);
                               up = false;
                             } else {
                               up = true;
                             }
                           }
                           return out;
                         });

}  // namespace
}  // namespace recmgr
