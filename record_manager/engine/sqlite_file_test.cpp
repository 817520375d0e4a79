// The SQLite engine's own layouts and the deletes it gathers behind a walk:
// files made now keep short records in key 0's order, files made before keep
// them in id order, and both answer every call alike. The deletion of a
// record the walk has stepped past waits, acknowledged and logged, until the
// next call that could see it or the group's commit; the tests here make
// every other kind of call right after such deletes, on the same file object
// through which every client of a server reaches the file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "call_path/codes.h"
#include "call_path/recmgr_test_support.h"
#include "record_manager/engine/data_file.h"
#include "record_manager/engine/sqlite_test_support.h"

namespace recmgr {
namespace {

using testing::Bytes;
using testing::Sql;
using testing::TempDir;

// Records of 12 bytes: key 0 is bytes 1..6, key 1 (unique, modifiable) bytes
// 7..10.
FileSpec TwoKeys(uint16_t record_length = 12, bool variable = false) {
  FileSpec spec;
  spec.record_length = record_length;
  spec.variable = variable;
  spec.keys.push_back({false, false, {{1, 6, KeyType::kString}}});
  spec.keys.push_back({false, true, {{7, 4, KeyType::kString}}});
  return spec;
}

std::string QueryText(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  std::string text;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr)
    text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return text;
}

std::string TableSql(const std::string& file) {
  return QueryText(file, "SELECT sql FROM sqlite_master WHERE name = 'records'");
}

// The records table as files made before short records were kept in key
// 0's order have it, on a new, empty file of TwoKeys().
void MakeOldLayout(const std::string& file) {
  Sql(file,
      "DROP TABLE records;"
      "CREATE TABLE records(id INTEGER PRIMARY KEY, data BLOB NOT NULL,"
      " k0 BLOB NOT NULL, s0 INTEGER NOT NULL, k1 BLOB NOT NULL, s1 INTEGER NOT NULL);"
      "CREATE UNIQUE INDEX key0 ON records(k0, s0);"
      "CREATE UNIQUE INDEX key1 ON records(k1, s1);");
}

// Record n: key 0 "K<n>" (in key order by n), key 1 "<n>" counting down, so
// that key 1's order is the reverse of key 0's.
std::string Rec(int n) {
  char r[32];
  std::snprintf(r, sizeof r, "K%05d%04d!!", n, 9999 - n);
  return r;
}
std::string Key0(int n) { return Rec(n).substr(0, 6); }
std::string Key1(int n) { return Rec(n).substr(6, 4); }

TEST(SqliteLayoutTest, NewFilesKeepRecordsThatFitACellInKeyZerosOrder) {
  struct Case {
    const char* what;
    FileSpec spec;
    bool clustered;
  };
  FileSpec one_key;
  one_key.record_length = 200;
  one_key.keys.push_back({false, false, {{1, 6, KeyType::kString}}});
  FileSpec longer = one_key;
  longer.record_length = 201;
  const Case cases[] = {
      {"short records", TwoKeys(), true},
      {"the longest records that fit", one_key, true},
      {"a byte longer", longer, false},
      {"variable-length records", TwoKeys(12, true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir.File("f.dat");
    std::string why;
    ASSERT_EQ(DataFile::Create(file, c.spec, false, why), 0) << why;
    const std::string table = TableSql(file);
    EXPECT_EQ(table.find("WITHOUT ROWID") != std::string::npos, c.clustered) << table;
    // Either way the file is one of this record manager's, as before.
    std::unique_ptr<DataFile> f;
    ASSERT_EQ(DataFile::Open(file, f, why), 0) << why;
    std::string record(c.spec.record_length, 'x');
    Found at;
    ASSERT_EQ(f->Insert(Bytes(record), 0, at), 0);
    ASSERT_EQ(f->Insert(Bytes(record), 0, at), kStatusDuplicateKey);
  }
}

enum class Layout { kKeyOrder, kIdOrder };

class GatheredDeleteTest : public ::testing::TestWithParam<Layout> {
 protected:
  static constexpr int kRecords = 40;

  // A fresh file of kRecords records, inserted in an order that is not their
  // key order (as mail arrives), so that ids and key 0 disagree.
  std::unique_ptr<DataFile> MakeFile() {
    std::filesystem::remove(file_);
    std::filesystem::remove(file_ + "-redo");
    std::string why;
    EXPECT_EQ(DataFile::Create(file_, TwoKeys(), false, why), 0) << why;
    if (GetParam() == Layout::kIdOrder) MakeOldLayout(file_);
    std::vector<int> order(kRecords);
    for (int i = 0; i < kRecords; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::unique_ptr<DataFile> f = Open();
    ids_.clear();
    for (int n : order) {
      Found at;
      EXPECT_EQ(f->Insert(Bytes(Rec(n)), 0, at), 0);
      ids_[n] = at.id;
    }
    return f;
  }
  std::unique_ptr<DataFile> Open() {
    std::unique_ptr<DataFile> f;
    std::string why;
    EXPECT_EQ(DataFile::Open(file_, f, why), 0) << why;
    return f;
  }
  // Every record in key's path.
  static std::vector<std::string> Walk(DataFile& f, uint16_t key) {
    std::vector<std::string> all;
    Found found;
    for (uint16_t s = f.Find(key, Seek::kFirst, "", 0, found); s == 0;
         s = f.Find(key, Seek::kAfter, std::string(found.place), found.seq, found))
      all.push_back(found.data);
    return all;
  }

  TempDir dir_;
  std::string file_ = dir_.File("f.dat");
  std::map<int, int64_t> ids_;
};

// The walk by key 0 deletes record 0 while it stands on it, and records 3
// and 4 after it has stepped on to 5 (as the server's read-ahead has it
// delete the records of a batch it already walked past). Right after, a call
// of every kind sees them gone, and what it changes stays with the rest.
TEST_P(GatheredDeleteTest, EveryCallBesideAWalkSeesTheDeletesItMadeGone) {
  struct Case {
    const char* what;
    // The call, made right after the deletes, checking its own answers.
    std::function<void(DataFile&)> call;
    std::vector<std::string> added = {};  // records the call put in (also rewritten ones)
    std::vector<int> changed = {};        // records the call removed or rewrote
  };
  auto find = [](DataFile& f, uint16_t key, Seek seek, const std::string& place, int64_t seq,
                 uint16_t want_status, int want) {
    Found found;
    EXPECT_EQ(f.Find(key, seek, place, seq, found), want_status);
    if (want >= 0 && want_status == 0) {
      EXPECT_EQ(found.data, Rec(want));
    }
  };
  const Case cases[] = {
      {"Get Equal of a deleted record's key 0",
       [&](DataFile& f) { find(f, 0, Seek::kEqual, Key0(3), 0, kStatusKeyNotFound, -1); }},
      {"Get Equal of a deleted record's key 1",
       [&](DataFile& f) { find(f, 1, Seek::kEqual, Key1(4), 0, kStatusKeyNotFound, -1); }},
      {"Get Greater or Equal",
       [&](DataFile& f) { find(f, 0, Seek::kGreaterOrEqual, Key0(3), 0, 0, 5); }},
      {"Get Greater", [&](DataFile& f) { find(f, 0, Seek::kGreater, Key0(2), 0, 0, 5); }},
      {"Get Less or Equal", [&](DataFile& f) { find(f, 0, Seek::kLessOrEqual, Key0(4), 0, 0, 2); }},
      {"Get Less", [&](DataFile& f) { find(f, 0, Seek::kLess, Key0(5), 0, 0, 2); }},
      {"Get First", [&](DataFile& f) { find(f, 0, Seek::kFirst, "", 0, 0, 1); }},
      {"Get Last by key 1 (record 0 has its greatest value)",
       [&](DataFile& f) { find(f, 1, Seek::kLast, "", 0, 0, 1); }},
      {"Get Next from another place",
       [&](DataFile& f) { find(f, 0, Seek::kAfter, Key0(2), 0, 0, 5); }},
      {"Get Next from a deleted record's place",
       [&](DataFile& f) { find(f, 0, Seek::kAfter, Key0(3), 0, 0, 5); }},
      {"Get Previous from the walk's place",
       [&](DataFile& f) { find(f, 0, Seek::kBefore, Key0(5), 0, 0, 2); }},
      {"Get Previous by key 1 from record 2's place",
       [&](DataFile& f) { find(f, 1, Seek::kBefore, Key1(2), 0, 0, 5); }},
      {"the walk by key 1",
       [&](DataFile& f) {
         std::vector<std::string> all = Walk(f, 1);
         EXPECT_EQ(all.size(), static_cast<size_t>(kRecords - 3));
         for (int gone : {0, 3, 4}) EXPECT_EQ(std::count(all.begin(), all.end(), Rec(gone)), 0);
       }},
      {"Stat's count",
       [&](DataFile& f) {
         uint32_t n = 0;
         EXPECT_EQ(f.Count(n), 0);
         EXPECT_EQ(n, static_cast<uint32_t>(kRecords - 3));
       }},
      {"an Insert with a deleted record's unique keys",
       [&](DataFile& f) {
         Found at;
         EXPECT_EQ(f.Insert(Bytes(Rec(3)), 0, at), 0);
         EXPECT_GT(at.id, kRecords);  // never an id given before
       },
       {Rec(3)}},
      {"an Update that takes a deleted record's unique key 1",
       [&](DataFile& f) {
         Found at;
         std::string r = Rec(7).substr(0, 6) + Key1(4) + "!!";
         EXPECT_EQ(f.Update(ids_[7], Bytes(r), 0, at), 0);
       },
       {Rec(7).substr(0, 6) + Key1(4) + "!!"},
       {7}},
      {"a second Delete and an Update of a deleted record",
       [&](DataFile& f) {
         EXPECT_EQ(f.Delete(ids_[3]), kStatusInvalidPositioning);
         Found at;
         EXPECT_EQ(f.Update(ids_[4], Bytes(Rec(4)), 0, at), kStatusInvalidPositioning);
       }},
      {"a Delete of a record the walk has not reached",
       [&](DataFile& f) { EXPECT_EQ(f.Delete(ids_[9]), 0); },
       {},
       {9}},
      {"the walk going on, deleting as it goes",
       [&](DataFile& f) {
         Found found;
         ASSERT_EQ(f.Find(0, Seek::kAfter, Key0(5), 0, found), 0);
         EXPECT_EQ(found.data, Rec(6));
         EXPECT_EQ(f.Delete(found.id), 0);
         std::vector<std::string> rest;
         while (f.Find(0, Seek::kAfter, std::string(found.place), found.seq, found) == 0)
           rest.push_back(found.data);
         EXPECT_EQ(rest.size(), static_cast<size_t>(kRecords - 7));
         EXPECT_EQ(rest.front(), Rec(7));
       },
       {},
       {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::unique_ptr<DataFile> f = MakeFile();
      // The records are in the file before the walk starts.
      f->Settle(true);
      Found found;
      ASSERT_EQ(f->Find(0, Seek::kFirst, "", 0, found), 0);
      ASSERT_EQ(f->Delete(found.id), 0);  // record 0, where the walk stands
      for (int n = 1; n <= 5; ++n) {
        ASSERT_EQ(f->Find(0, Seek::kAfter, std::string(found.place), found.seq, found), 0);
        ASSERT_EQ(found.data, Rec(n));
      }
      ASSERT_EQ(f->Delete(ids_[3]), 0);  // passed
      ASSERT_EQ(f->Delete(ids_[4]), 0);
      c.call(*f);
    }
    // What the file holds once it is closed and opened again: the deletes,
    // the call's change, and every other record as it was.
    std::vector<std::string> expected;
    for (int n = 0; n < kRecords; ++n) {
      if (n == 0 || n == 3 || n == 4) continue;
      if (std::count(c.changed.begin(), c.changed.end(), n) > 0) continue;
      expected.push_back(Rec(n));
    }
    for (const std::string& r : c.added) expected.push_back(r);
    std::sort(expected.begin(), expected.end());
    std::unique_ptr<DataFile> f = Open();
    EXPECT_EQ(Walk(*f, 0), expected);
  }
}

// A killed server loses none of the deletes it acknowledged while they still
// waited for the group's commit, and deletes nothing else.
TEST_P(GatheredDeleteTest, AKillBeforeTheGroupCommitLosesNoAcknowledgedDelete) {
  MakeFile().reset();
  pid_t pid = fork();
  if (pid == 0) {
    std::unique_ptr<DataFile> f = Open();
    Found found;
    int bad = 0;
    // The purge's walk: every other record, the last one deleted just
    // before the kill.
    for (uint16_t s = f->Find(0, Seek::kFirst, "", 0, found); s == 0;
         s = f->Find(0, Seek::kAfter, std::string(found.place), found.seq, found)) {
      if (found.data[5] % 2 == 1) bad += f->Delete(found.id) != 0;
    }
    _exit(bad);  // never closed, never committed
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> expected;
  for (int n = 0; n < kRecords; n += 2) expected.push_back(Rec(n));
  std::unique_ptr<DataFile> f = Open();
  EXPECT_EQ(Walk(*f, 0), expected);
  Found at;
  ASSERT_EQ(f->Insert(Bytes(Rec(1)), 0, at), 0);
  EXPECT_GT(at.id, kRecords);
}

// A walk that deletes more records than wait at most behind it has the
// waiting ones made on its way, its statement going on from where it
// stands: it still returns every record once in the path's order, a call
// beside it sees every delete made, and a kill before any group commit
// loses none of them.
TEST_P(GatheredDeleteTest, AWalkOfManyDeletesMakesThemOnItsWayAndAKillLosesNone) {
  constexpr int kMany = 3000;  // 2,000 deletes: the waiting ones made twice on the way
  std::string why;
  ASSERT_EQ(DataFile::Create(file_, TwoKeys(), false, why), 0) << why;
  if (GetParam() == Layout::kIdOrder) MakeOldLayout(file_);
  {
    std::vector<int> order(kMany);
    for (int i = 0; i < kMany; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    std::unique_ptr<DataFile> f = Open();
    for (int n : order) {
      Found at;
      ASSERT_EQ(f->Insert(Bytes(Rec(n)), 0, at), 0);
    }
  }
  pid_t pid = fork();
  if (pid == 0) {
    std::unique_ptr<DataFile> f = Open();
    Found found;
    int bad = 0, n = 0;
    for (uint16_t s = f->Find(0, Seek::kFirst, "", 0, found); s == 0;
         s = f->Find(0, Seek::kAfter, std::string(found.place), found.seq, found), ++n) {
      bad += found.data != Rec(n);
      if (n % 3 != 0) bad += f->Delete(found.id) != 0;
    }
    bad += n != kMany;
    uint32_t left = 0;
    bad += f->Count(left) != 0 || left != kMany / 3;
    _exit(bad > 100 ? 100 : bad);  // never closed, never committed
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> expected;
  for (int n = 0; n < kMany; n += 3) expected.push_back(Rec(n));
  std::unique_ptr<DataFile> f = Open();
  EXPECT_EQ(Walk(*f, 0), expected);
  std::vector<std::string> by_key1 = Walk(*f, 1);
  std::reverse(by_key1.begin(), by_key1.end());
  EXPECT_EQ(by_key1, expected);
}

// A file made before records were kept in key 0's order opens, is purged
// and takes new records as before, and keeps its layout.
TEST_P(GatheredDeleteTest, AFileOfEitherLayoutIsPurgedAndKeepsItsLayout) {
  MakeFile().reset();
  const std::string layout = TableSql(file_);
  {
    std::unique_ptr<DataFile> f = Open();
    Found found;
    for (uint16_t s = f->Find(0, Seek::kFirst, "", 0, found); s == 0;
         s = f->Find(0, Seek::kAfter, std::string(found.place), found.seq, found)) {
      if (found.data[5] % 2 == 1) {
        ASSERT_EQ(f->Delete(found.id), 0);
      }
    }
  }
  std::vector<std::string> expected;
  for (int n = 0; n < kRecords; n += 2) expected.push_back(Rec(n));
  std::unique_ptr<DataFile> f = Open();
  EXPECT_EQ(f->replayed(), 0u);
  EXPECT_EQ(Walk(*f, 0), expected);
  std::vector<std::string> by_key1 = Walk(*f, 1);
  std::reverse(by_key1.begin(), by_key1.end());
  EXPECT_EQ(by_key1, expected);
  Found at;
  ASSERT_EQ(f->Insert(Bytes(Rec(1)), 0, at), 0);
  EXPECT_GT(at.id, kRecords);
  EXPECT_EQ(TableSql(file_), layout);
  EXPECT_EQ(layout.find("WITHOUT ROWID") != std::string::npos, GetParam() == Layout::kKeyOrder);
}

// A Get Next inside the open group steps the walk's statement on, and one
// from any other place starts a walk there: on a key without duplicates
// that statement bounds the value alone. From every kind of place, on
// both kinds of key, the walk answers what the path's order gives: the
// records after (place, sequence number), never the one at it.
TEST_P(GatheredDeleteTest, AWalkGoesOnFromEveryKindOfPlaceInThePathsOrder) {
  FileSpec spec = TwoKeys();
  spec.keys[1].duplicates = true;
  std::string why;
  ASSERT_EQ(DataFile::Create(file_, spec, false, why), 0) << why;
  if (GetParam() == Layout::kIdOrder) MakeOldLayout(file_);
  std::unique_ptr<DataFile> f = Open();
  // Each key's path as the model has it: (place, sequence number) -> id.
  std::map<std::pair<std::string, int64_t>, int64_t> paths[2];
  auto insert = [&](const std::string& record) {
    Found at;
    ASSERT_EQ(f->Insert(Bytes(record), 0, at), 0);
    paths[0][{at.place, at.seq}] = at.id;
    // The new record goes after every duplicate of its value.
    int64_t seq = -1;
    for (const auto& [place, id] : paths[1])
      if (place.first == record.substr(6, 4)) seq = std::max(seq, place.second);
    Found last;
    ASSERT_EQ(f->Find(1, Seek::kLessOrEqual, record.substr(6, 4), 0, last), 0);
    ASSERT_EQ(last.id, at.id);
    EXPECT_GT(last.seq, seq);
    paths[1][{last.place, last.seq}] = at.id;
  };
  // Key 0 "K<n>", key 1 one of four values, each held by several records.
  auto record = [](int n) {
    char r[16];
    std::snprintf(r, sizeof r, "K%05dDUP%d!!", n, n % 4);
    return std::string(r);
  };
  for (int n = 0; n < 30; n += 2) insert(record(n));
  Found gone;
  ASSERT_EQ(f->Find(0, Seek::kEqual, "K00010", 0, gone), 0);
  ASSERT_EQ(f->Delete(gone.id), 0);
  paths[0].erase({gone.place, gone.seq});
  for (auto it = paths[1].begin(); it != paths[1].end(); ++it)
    if (it->second == gone.id) {
      paths[1].erase(it);
      break;
    }
  struct Start {
    const char* what;
    uint16_t key;
    std::string place;
    int64_t seq;
  };
  const Start starts[] = {
      {"a record's place", 0, "K00004", 0},
      {"a deleted record's place", 0, "K00010", 0},
      {"a place between two values", 0, "K00011", 0},
      {"a place before every value", 0, "", 0},
      {"a place before a record's own number", 0, "K00006", -1},
      {"a place after every value", 0, "K99999", 0},
      {"a duplicate's place", 1, "DUP2", paths[1].lower_bound({"DUP2", 0})->first.second},
      {"a place before every duplicate of a value", 1, "DUP1", -1},
      {"a place after every duplicate of a value", 1, "DUP1", INT64_MAX},
      {"a value no record has", 1, "DUP", 0},
  };
  int round = 0;
  for (const Start& start : starts) {
    SCOPED_TRACE(start.what);
    // A change first, so that the group is open and a Get Next walks.
    insert(record(100 + round++));
    const auto& path = paths[start.key];
    auto expected = path.upper_bound({start.place, start.seq});
    std::string place = start.place;
    int64_t seq = start.seq;
    for (int step = 0; step < 4; ++step, ++expected) {
      Found found;
      const uint16_t status = f->Find(start.key, Seek::kAfter, place, seq, found);
      if (expected == path.end()) {
        EXPECT_EQ(status, kStatusEndOfFile);
        break;
      }
      ASSERT_EQ(status, 0);
      EXPECT_EQ(found.id, expected->second);
      EXPECT_EQ(found.place, expected->first.first);
      EXPECT_EQ(found.seq, expected->first.second);
      place = found.place;
      seq = found.seq;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, GatheredDeleteTest,
                         ::testing::Values(Layout::kKeyOrder, Layout::kIdOrder),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           return info.param == Layout::kKeyOrder ? "KeyOrder" : "IdOrder";
                         });

}  // namespace
}  // namespace recmgr
