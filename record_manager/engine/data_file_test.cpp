#include "record_manager/engine/data_file.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <random>

#include "call_path/codes.h"
#include "call_path/recmgr_test_support.h"
#include "platform/fault_file_system.h"
#include "platform/file_system.h"
#include "record_manager/engine/pg_data_file.h"
#include "record_manager/engine/redo_log.h"
#include "record_manager/engine/sqlite_file.h"
#include "record_manager/engine/sqlite_test_support.h"

namespace recmgr {
namespace {

using testing::Bytes;
using testing::ReadFile;
using testing::RunProgram;
using testing::Sql;
using testing::TempDir;
using testing::WriteFile;

FileSpec SixByteKey() {
  FileSpec spec;
  spec.record_length = 10;
  spec.keys.push_back({false, false, {{1, 6, KeyType::kString}}});
  return spec;
}

// Runs work in a child process that ends without closing anything, as a
// killed server does; its exit code (work's result), or -1.
int InAKilledProcess(const std::function<int()>& work, rlim_t file_size_limit = RLIM_INFINITY) {
  pid_t pid = fork();
  if (pid == 0) {
    if (file_size_limit != RLIM_INFINITY) {
      const rlimit r{file_size_limit, file_size_limit};
      setrlimit(RLIMIT_FSIZE, &r);
      signal(SIGXFSZ, SIG_IGN);
    }
    _exit(work());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The records of a file in key order.
std::vector<std::string> Records(DataFile& f) {
  std::vector<std::string> all;
  Found found;
  for (uint16_t s = f.Find(0, Seek::kFirst, "", 0, found); s == 0;
       s = f.Find(0, Seek::kAfter, std::string(found.place), found.seq, found))
    all.push_back(found.data);
  return all;
}

class DataFileTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeFile(); }
  // The file anew: records of record_length bytes keyed by their first 6.
  void MakeFile(uint16_t record_length = 10) {
    FileSpec spec = SixByteKey();
    spec.record_length = record_length;
    std::string why;
    std::filesystem::remove(file_);
    ASSERT_EQ(DataFile::Create(file_, spec, false, why), 0) << why;
  }
  std::unique_ptr<DataFile> OpenIt() {
    std::unique_ptr<DataFile> f;
    std::string why;
    EXPECT_EQ(DataFile::Open(file_, f, why), 0) << why;
    return f;
  }
  int64_t Insert(DataFile& f, const std::string& record) {
    Found at;
    EXPECT_EQ(f.Insert(Bytes(record), 0, at), 0) << record;
    return at.id;
  }

  TempDir dir_;
  std::string file_ = dir_.File("f.dat");
};

// A data file and the side files beside it are their owner's only, whatever
// the umask lets through.
TEST_F(DataFileTest, CreatedFilesAreTheOwnersOnly) {
  const mode_t mask = umask(0);
  MakeFile();
  {
    std::unique_ptr<DataFile> f = OpenIt();
    ASSERT_NE(f, nullptr);
    Insert(*f, "AAAAAA1234");
    for (const std::string& name : {file_, file_ + "-wal", file_ + "-shm"}) {
      struct stat st;
      if (stat(name.c_str(), &st) != 0) continue;  // a side file that is not there
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
  }
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(DataFileTest, IdsAreNeverGivenTwiceAlsoAcrossReopening) {
  struct Case {
    const char* what;
    bool old_file;  // made before the greatest id was kept in the file
  };
  for (const Case c : {Case{"this file", false}, Case{"an older file", true}}) {
    SCOPED_TRACE(c.what);
    MakeFile();
    if (c.old_file) Sql(file_, "DELETE FROM recmgr_meta WHERE name = 'last_id';");
    int64_t greatest = 0;
    {
      auto f = OpenIt();
      Insert(*f, "AAAAAA0000");
      greatest = Insert(*f, "BBBBBB0000");
      int64_t next = Insert(*f, "CCCCCC0000");
      EXPECT_GT(next, greatest);
      greatest = next;
      ASSERT_EQ(f->Delete(greatest), 0);
      EXPECT_EQ(f->Delete(greatest), kStatusInvalidPositioning);
    }
    auto f = OpenIt();
    int64_t again = Insert(*f, "DDDDDD0000");
    EXPECT_GT(again, greatest);
    Found at;
    EXPECT_EQ(f->Update(greatest, Bytes("DDDDDD1111"), 0, at), kStatusInvalidPositioning);
  }
}

// A walk along the key path steps on where it stands only while nothing but
// the deletion of the record it returned last has changed: every other
// change beside it (a record put in ahead or behind, one taken away ahead, a
// key moved, a commit, a Get Next from another place) must give exactly the
// record a fresh search gives. The file is checked against a model of it
// after each of a few thousand random steps, with duplicates in the path.
TEST_F(DataFileTest, AWalkSeesEveryChangeMadeBesideIt) {
  FileSpec spec = SixByteKey();
  spec.keys[0].duplicates = true;
  spec.keys[0].modifiable = true;
  std::filesystem::remove(file_);
  std::string why;
  ASSERT_EQ(DataFile::Create(file_, spec, false, why), 0) << why;
  auto f = OpenIt();
  ASSERT_NE(f, nullptr);

  // The model: the path's order is the key's, then the order of insertion.
  struct Entry {
    std::string data;
    std::string place;
    int64_t seq;
    int64_t id;
  };
  std::vector<Entry> model;
  auto order = [](const Entry& a, const Entry& b) {
    return a.place != b.place ? a.place < b.place : a.seq < b.seq;
  };
  std::mt19937 random(20261224);
  auto record = [&random] {
    // Few distinct keys, so that duplicates are common.
    std::string r = "KEY" + std::to_string(100 + random() % 40) + "0000";
    r[9] = static_cast<char>('a' + random() % 26);
    return r;
  };
  auto put = [&](const Found& at) {
    model.push_back({at.data, at.place, at.seq, at.id});
    std::sort(model.begin(), model.end(), order);
  };
  auto take = [&](int64_t id) {
    std::erase_if(model, [id](const Entry& e) { return e.id == id; });
  };
  for (int i = 0; i < 60; ++i) {
    Found at;
    const std::string r = record();
    ASSERT_EQ(f->Insert(Bytes(r), 0, at), 0);
    at.data = r;
    put(at);
  }
  Found here;  // where the walk stands
  bool placed = false;
  int steps = 0, walked = 0;
  for (; steps < 4000; ++steps) {
    const int what = static_cast<int>(random() % 100);
    if (what < 45 || !placed || model.empty()) {
      // Get Next from where the walk stands, or Get First.
      Found found;
      const uint16_t status = placed ? f->Find(0, Seek::kAfter, here.place, here.seq, found)
                                     : f->Find(0, Seek::kFirst, "", 0, found);
      auto next = placed ? std::upper_bound(model.begin(), model.end(),
                                            Entry{"", here.place, here.seq, 0}, order)
                         : model.begin();
      if (next == model.end()) {
        ASSERT_EQ(status, kStatusEndOfFile) << "step " << steps;
        placed = false;
        continue;
      }
      ASSERT_EQ(status, 0) << "step " << steps;
      ASSERT_EQ(found.id, next->id) << "step " << steps;
      ASSERT_EQ(found.data, next->data) << "step " << steps;
      here = found;
      placed = true;
      ++walked;
    } else if (what < 60) {
      // Delete the record the walk stands on (the purge's step).
      if (std::none_of(model.begin(), model.end(), [&](const Entry& e) { return e.id == here.id; }))
        continue;
      ASSERT_EQ(f->Delete(here.id), 0) << "step " << steps;
      take(here.id);
    } else if (what < 80) {
      Found at;
      const std::string r = record();
      ASSERT_EQ(f->Insert(Bytes(r), 0, at), 0) << "step " << steps;
      at.data = r;
      put(at);
    } else if (what < 86) {
      // Another record goes: often the very next one.
      auto next =
          std::upper_bound(model.begin(), model.end(), Entry{"", here.place, here.seq, 0}, order);
      const Entry victim =
          next != model.end() && random() % 2 == 0 ? *next : model[random() % model.size()];
      if (victim.id == here.id) continue;
      ASSERT_EQ(f->Delete(victim.id), 0) << "step " << steps;
      take(victim.id);
    } else if (what < 92) {
      // A record's key moves, ahead of the walk or behind it.
      const Entry moved = model[random() % model.size()];
      Found at;
      const std::string r = record();
      ASSERT_EQ(f->Update(moved.id, Bytes(r), 0, at), 0) << "step " << steps;
      take(moved.id);
      at.data = r;
      put(at);
    } else if (what < 97) {
      // The walk goes on from another record's place.
      const Entry& e = model[random() % model.size()];
      here.place = e.place;
      here.seq = e.seq;
      here.id = e.id;
    } else {
      f->Settle(true);
    }
  }
  EXPECT_GT(walked, 1000);
  // And what the file holds at the end is the model, in order.
  std::vector<std::string> expected;
  for (const Entry& e : model) expected.push_back(e.data);
  EXPECT_EQ(Records(*f), expected);
}

}  // namespace
}  // namespace recmgr

namespace recmgr {
namespace {

std::vector<uint8_t> RedoHeader() {
  std::string header;
  EncodeRedoHeader({}, header);
  return {header.begin(), header.end()};
}

TEST(RedoLogTest, ATornOrDamagedTailAndWhatFollowsItAreDropped) {
  std::vector<uint8_t> log = RedoHeader();
  const std::string record = "AAAAAA0000";
  std::vector<size_t> ends;
  for (uint64_t seq = 7; seq < 10; ++seq) {
    EncodeRedoRecord({seq, seq == 8 ? RedoOp::kDelete : RedoOp::kInsert, 40 + int64_t(seq),
                      seq == 8 ? std::span<const uint8_t>() : Bytes(record)},
                     log);
    ends.push_back(log.size());
  }
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> harm;
    size_t records;  // whole records read
  };
  const Case cases[] = {
      {"whole", [](std::vector<uint8_t>&) {}, 3},
      {"the last record torn", [](std::vector<uint8_t>& b) { b.pop_back(); }, 2},
      {"only a length left", [&](std::vector<uint8_t>& b) { b.resize(ends[1] + 3); }, 2},
      {"a byte of the second changed", [&](std::vector<uint8_t>& b) { b[ends[0] + 12] ^= 1; }, 1},
      // Only the checksum tells: the sequence number, kind and length hold.
      {"a byte of the third's record changed",
       [&](std::vector<uint8_t>& b) { b[ends[1] + 8 + 17 + 3] ^= 0x20; }, 2},
      {"the third's record id changed", [&](std::vector<uint8_t>& b) { b[ends[1] + 17] ^= 1; }, 2},
      {"an unknown kind", [&](std::vector<uint8_t>& b) { b[kRedoHeader + 16] = 9; }, 0},
      {"a length beyond any record", [&](std::vector<uint8_t>& b) { b[ends[1] + 3] = 0x7F; }, 2},
      {"no header", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, 0},
      // A log grown ahead: zeros behind its last record are its end, not damage.
      {"a tail of zeros grown ahead", [](std::vector<uint8_t>& b) { b.resize(65536, 0); }, 3},
      {"the last record torn in front of the zeros",
       [&](std::vector<uint8_t>& b) {
         b.resize(ends[1] + 20);
         b.resize(65536, 0);
       },
       2},
      {"a whole record behind zeros",
       [&](std::vector<uint8_t>& b) {
         const std::vector<uint8_t> third(b.begin() + ends[1], b.end());
         b.resize(ends[1]);
         b.resize(ends[1] + 100, 0);
         b.insert(b.end(), third.begin(), third.end());
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = log;
    c.harm(bytes);
    std::vector<RedoRecord> read;
    size_t whole = ScanRedoLog(bytes, [&](const RedoRecord& r) {
      read.push_back(r);
      return true;
    });
    ASSERT_EQ(read.size(), c.records);
    EXPECT_EQ(whole, c.records == 0 ? (bytes[0] == 'X' ? 0 : kRedoHeader) : ends[c.records - 1]);
    for (size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i].seq, 7 + i);
      EXPECT_EQ(read[i].id, static_cast<int64_t>(47 + i));
      EXPECT_EQ(read[i].data.size(), i == 1 ? 0u : record.size());
    }
  }
  // A log of the first version, whose header names no file, reads alike.
  std::vector<uint8_t> old(kRedoMagicV1, kRedoMagicV1 + kRedoHeaderV1);
  old.insert(old.end(), log.begin() + kRedoHeader, log.end());
  EXPECT_EQ(ScanRedoLog(old, [](const RedoRecord&) { return true; }),
            ends[2] - kRedoHeader + kRedoHeaderV1);
  // Sequence numbers that do not follow each other end the log there.
  std::vector<uint8_t> gap = RedoHeader();
  EncodeRedoRecord({1, RedoOp::kDelete, 1, {}}, gap);
  const size_t first = gap.size();
  EncodeRedoRecord({3, RedoOp::kDelete, 2, {}}, gap);
  EXPECT_EQ(ScanRedoLog(gap, [](const RedoRecord&) { return true; }), first);
}

// A log of the first version (a shorter header) cut back to its header, as
// after a checkpoint: it takes this version's header, which names the data
// file, and the next record is read back behind it.
TEST(RedoLogTest, ALogOfTheFirstVersionCutToItsHeaderGoesOnInThisVersion) {
  testing::TempDir dir;
  const std::string path = dir.File("f.dat-redo");
  std::vector<uint8_t> old(kRedoMagicV1, kRedoMagicV1 + kRedoHeaderV1);
  EncodeRedoRecord({1, RedoOp::kDelete, 7, {}}, old);
  WriteFile(path, std::string(old.begin(), old.end()));
  const DataFileOwner owner{1, 2, static_cast<uint32_t>(geteuid()), 0};
  RedoLog log;
  ASSERT_EQ(log.Open(path, false, owner), 0) << log.why();
  ASSERT_TRUE(log.CutTo(kRedoHeader));
  ASSERT_EQ(log.Append({2, RedoOp::kDelete, 8, {}}), 0);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(log.ReadAll(bytes));
  EXPECT_EQ(RedoHeaderLength(bytes), kRedoHeader);
  EXPECT_TRUE(RedoHeaderFits(bytes, owner));
  std::vector<int64_t> ids;
  ScanRedoLog(bytes, [&](const RedoRecord& r) {
    ids.push_back(r.id);
    return true;
  });
  EXPECT_EQ(ids, std::vector<int64_t>{8});
}

// A log written through its mapping is grown ahead in chunks: its file is
// longer than its records, and a log opened on it goes on behind its last
// record. Another program that cuts the log back to its records (a catch-up)
// takes that tail away under the mapping; the next record grows the file again
// before it is copied in, instead of touching a page the file no longer has
// (SIGBUS), and a record another log appends where this one left off is seen.
TEST(RedoLogTest, AMappedLogGrowsAheadAndSurvivesACutBehindItsBack) {
  testing::TempDir dir;
  const std::string path = dir.File("f.dat-redo");
  const DataFileOwner owner{1, 2, static_cast<uint32_t>(geteuid()), 0};
  RedoLog a;
  ASSERT_EQ(a.Open(path, true, owner), 0) << a.why();
  ASSERT_TRUE(a.CutTo(kRedoHeader));
  for (uint64_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(a.Append({seq, RedoOp::kDelete, 10, {}}), 0);
  const uint64_t three = a.end();
  EXPECT_GT(std::filesystem::file_size(path), three);
  EXPECT_EQ(std::filesystem::file_size(path) % 4096, 0u);
  EXPECT_EQ(a.Size(), static_cast<int64_t>(three)) << "nothing changed behind the log's back";
  {
    RedoLog b;
    ASSERT_EQ(b.Open(path, false, owner), 0) << b.why();
    EXPECT_EQ(b.end(), three) << "the end of the records, not of the file";
    ASSERT_TRUE(b.CutTo(b.end()));
  }
  ASSERT_EQ(std::filesystem::file_size(path), three);
  EXPECT_EQ(a.Size(), static_cast<int64_t>(three));
  ASSERT_EQ(a.Append({4, RedoOp::kDelete, 11, {}}), 0);
  const uint64_t four = a.end();
  {
    RedoLog c;
    ASSERT_EQ(c.Open(path, false, owner), 0) << c.why();
    EXPECT_EQ(c.end(), four);
    ASSERT_EQ(c.Append({5, RedoOp::kDelete, 12, {}}), 0);
  }
  EXPECT_NE(a.Size(), static_cast<int64_t>(four)) << "another log's record went unseen";
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(a.ReadAll(bytes));
  std::vector<uint64_t> seqs;
  ScanRedoLog(bytes, [&](const RedoRecord& r) {
    seqs.push_back(r.seq);
    return true;
  });
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

TEST_F(DataFileTest, AcknowledgedChangesOfAKilledProgramAreReplayedOnceBeforeAnyoneReads) {
  {
    auto f = OpenIt();
    for (const char* r : {"AAAAAA0000", "BBBBBB0000", "CCCCCC0000"}) Insert(*f, r);
  }
  const std::vector<std::string> expected = {"AAAAAA1111", "CCCCCC0000", "DDDDDD0000"};
  struct Case {
    const char* what;
    std::function<std::vector<std::string>()> first_reader;
  };
  const std::string recmgr = testing::RecmgrPath();
  const Case cases[] = {
      {"the server's open",
       [&] {
         auto f = OpenIt();
         // The five changes are replayed unless a slow machine let a group's
         // time pass between two of them, which commits the group before the
         // next change; the last change always waits in an open group.
         EXPECT_GE(f->replayed(), 1u);
         EXPECT_LE(f->replayed(), 5u);
         return Records(*f);
       }},
      {"recmgr save",
       [&] {
         EXPECT_EQ(RunProgram(recmgr, {"save", file_, dir_.File("out.seq")}).exit_code, 0);
         std::string saved = ReadFile(dir_.File("out.seq"));
         std::vector<std::string> all;
         for (size_t at = 0; at + 3 < saved.size(); at += 15)
           all.push_back(saved.substr(at + 3, 10));
         return all;
       }},
      {"recmgr stat",
       [&] {
         testing::RunResult stat = RunProgram(recmgr, {"stat", file_});
         EXPECT_NE(stat.out.find("Records: 3\n"), std::string::npos) << stat.out;
         return expected;
       }},
  };
  const std::string pristine = ReadFile(file_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(file_, pristine);
    std::filesystem::remove(file_ + "-wal");
    std::filesystem::remove(file_ + "-shm");
    std::filesystem::remove(file_ + "-redo");
    // Four changes acknowledged, none committed to the database yet.
    ASSERT_EQ(InAKilledProcess([&] {
                DataFile* f = OpenIt().release();  // never closed
                Found at, a;
                int bad = 0;
                bad += f->Find(0, Seek::kFirst, "", 0, a) != 0;
                bad += f->Update(a.id, Bytes("AAAAAA1111"), 0, at) != 0;
                bad += f->Insert(Bytes("DDDDDD0000"), 0, at) != 0;
                bad += f->Insert(Bytes("EEEEEE0000"), 0, at) != 0;
                bad += f->Delete(a.id + 1) != 0;  // BBBBBB
                bad += f->Delete(at.id) != 0;     // EEEEEE
                return bad;
              }),
              0);
    // A record torn at the kill: dropped, and the log goes on after the
    // whole ones.
    std::string log = ReadFile(file_ + "-redo");
    ASSERT_GT(log.size(), kRedoHeader);
    WriteFile(file_ + "-redo", log + log.substr(kRedoHeader, 20));
    EXPECT_EQ(c.first_reader(), expected);
    // Replayed once: the next open finds nothing to do, and a new record
    // takes an id none of the replayed ones had.
    auto f = OpenIt();
    EXPECT_EQ(f->replayed(), 0u);
    EXPECT_EQ(Records(*f), expected);
    EXPECT_GT(Insert(*f, "FFFFFF0000"), 5);
    ASSERT_EQ(f->Delete(6), 0);
  }
}

// A client that stood on a deleted duplicate asks for the next record: a
// duplicate added after the deletion belongs after it, so the new record
// must get a sequence number no record of the key ever had, also when the
// deleted one was the last of its value, after a kill -9 (whose replay must
// give the numbers the killed program answered) and in a file made before
// the numbers were counted. Both engines; the PostgreSQL one when a test
// server is there.
TEST(DuplicateSequenceTest, ANumberOfAKeyIsNeverGivenTwice) {
  FileSpec spec = SixByteKey();
  spec.keys[0].duplicates = true;
  spec.keys[0].modifiable = true;
  struct Engine {
    const char* name;
    std::string database;  // empty: SQLite
  };
  std::vector<Engine> engines = {{"sqlite", ""}};
  const char* db = std::getenv("RECMGR_TEST_DATABASE");
  if (db != nullptr && db[0] != '\0') engines.push_back({"postgresql", db});
  struct Case {
    const char* what;
    bool all_deleted;  // every duplicate of the value deleted, not only the last
    bool moved;        // the new duplicate is an update of another value's record
    bool killed;       // the steps run in a program killed before it closes the file
    bool old_file;     // the file keeps no counter yet
  };
  const Case cases[] = {
      {"the last duplicate deleted, then one inserted", false, false, false, false},
      {"all duplicates deleted, then one inserted", true, false, false, false},
      {"a record moved onto the value whose last duplicate was deleted", false, true, false, false},
      {"all deleted and one inserted in a killed program", true, false, true, false},
      {"a record moved in a killed program", false, true, true, false},
      {"a file that keeps no counter yet", false, false, false, true},
  };
  for (const Engine& e : engines) {
    // Each case on its own, so that one that fails leaves the others to run.
    for (const Case& c : cases)
      [&] {
        SCOPED_TRACE(std::string(e.name) + ": " + c.what);
        TempDir dir;
        const std::string path = dir.File("dup.dat");
        std::string why;
        auto open = [&] {
          std::unique_ptr<DataFile> f;
          const uint16_t s = e.database.empty() ? SqliteFile::Open(path, f, why)
                                                : PgDataFile::Open(e.database, path, f, why);
          EXPECT_EQ(s, 0) << why;
          return f;
        };
        ASSERT_EQ(e.database.empty() ? SqliteFile::Create(path, spec, false, why)
                                     : PgDataFile::Create(e.database, path, spec, false, why),
                  0)
            << why;
        Found first, stand, other;
        {
          auto f = open();
          ASSERT_EQ(f->Insert(Bytes("AAAAAA0001"), 0, first), 0);
          ASSERT_EQ(f->Insert(Bytes("AAAAAA0002"), 0, stand), 0);
          ASSERT_EQ(f->Insert(Bytes("BBBBBB0003"), 0, other), 0);
        }
        if (c.old_file) {
          if (e.database.empty()) {
            Sql(path, "DELETE FROM recmgr_meta WHERE name LIKE 'last_seq_%';");
          } else {
            auto f = open();
            const std::string id = std::to_string(static_cast<PgDataFile*>(f.get())->file_id());
            PGconn* conn = PQconnectdb(e.database.c_str());
            PQclear(PQexec(conn, ("DELETE FROM recmgr_seqs WHERE file_id = " + id).c_str()));
            PQfinish(conn);
          }
        }
        // The steps: the deletion, then the new duplicate; the number it got
        // is written down for the replay to match.
        const std::string told = dir.File("told");
        auto steps = [&](DataFile& f) {
          int bad = f.Delete(stand.id) != 0;
          if (c.all_deleted) bad += f.Delete(first.id) != 0;
          Found at;
          bad += (c.moved ? f.Update(other.id, Bytes("AAAAAA0003"), 0, at)
                          : f.Insert(Bytes("AAAAAA0004"), 0, at)) != 0;
          WriteFile(told, std::to_string(at.seq));
          return bad;
        };
        if (c.killed) {
          ASSERT_EQ(InAKilledProcess([&] { return steps(*open().release()); }), 0);
        } else {
          auto f = open();
          ASSERT_EQ(steps(*f), 0);
        }
        auto f = open();
        const int64_t given = std::stoll(ReadFile(told));
        EXPECT_GT(given, stand.seq);
        if (c.old_file) EXPECT_GT(given, other.seq) << "the greatest number on the key";
        Found next;
        ASSERT_EQ(f->Find(0, Seek::kAfter, stand.place, stand.seq, next), 0);
        EXPECT_EQ(next.data, c.moved ? "AAAAAA0003" : "AAAAAA0004");
        EXPECT_EQ(next.seq, given) << "the replay gave another number";
        // A duplicate added later still goes after it.
        Found later;
        ASSERT_EQ(f->Insert(Bytes("AAAAAA0005"), 0, later), 0);
        EXPECT_GT(later.seq, given);
        EXPECT_EQ(f->Find(0, Seek::kAfter, next.place, next.seq, next), 0);
        EXPECT_EQ(next.data, "AAAAAA0005");
        f.reset();
        if (!e.database.empty()) PgDataFile::Remove(e.database, path, why);
      }();
  }
}

// A data file restored from an older copy beside the log of a later state:
// the log's changes do not follow the file's last applied change, and none of
// them is applied (they would delete and change records the copy never had
// in that state).
TEST_F(DataFileTest, AReplayAppliesOnlyChangesThatFollowTheFilesLastOne) {
  {
    auto f = OpenIt();
    for (const char* r : {"AAAAAA0000", "BBBBBB0000"}) Insert(*f, r);
  }
  const std::string older = ReadFile(file_);
  {
    auto f = OpenIt();
    Insert(*f, "CCCCCC0000");
  }
  ASSERT_EQ(InAKilledProcess([&] {
              DataFile* f = OpenIt().release();  // never closed
              Found a, at;
              int bad = f->Find(0, Seek::kFirst, "", 0, a) != 0;
              bad += f->Delete(a.id) != 0;
              bad += f->Insert(Bytes("DDDDDD0000"), 0, at) != 0;
              return bad;
            }),
            0);
  ASSERT_GT(ReadFile(file_ + "-redo").size(), kRedoHeader);
  WriteFile(file_, older);  // the same file, its bytes as they were two changes earlier
  std::filesystem::remove(file_ + "-wal");
  std::filesystem::remove(file_ + "-shm");
  auto f = OpenIt();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->replayed(), 0u);
  EXPECT_EQ(Records(*f), (std::vector<std::string>{"AAAAAA0000", "BBBBBB0000"}));
}

// A torn record at the log's end is cut off before the next change is
// logged: left in place, the next change would go behind it, and the next
// replay, which stops at the tear, would lose that acknowledged change.
TEST_F(DataFileTest, AChangeMadeAfterATornTailSurvivesTheNextKill) {
  auto change = [&](const char* record) {
    return InAKilledProcess([&] {
      DataFile* f = OpenIt().release();  // never closed
      Found at;
      return f->Insert(Bytes(record), 0, at) != 0 ? 1 : 0;
    });
  };
  ASSERT_EQ(change("AAAAAA0000"), 0);
  const std::string log = ReadFile(file_ + "-redo");
  ASSERT_GT(log.size(), kRedoHeader);
  WriteFile(file_ + "-redo", log + log.substr(kRedoHeader, 20));
  ASSERT_EQ(change("BBBBBB0000"), 0);
  auto f = OpenIt();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Records(*f), (std::vector<std::string>{"AAAAAA0000", "BBBBBB0000"}));
}

// What a user who may create files in the mail directory could put beside a
// data file: a redo log, a WAL, a journal. The changes planted are real (a
// killed program's), so that read back they would delete the kept record
// AAAAAA and insert a forged one.
class PlantedSideFileTest : public DataFileTest {
 protected:
  void SetUp() override {
    DataFileTest::SetUp();
    auto f = OpenIt();
    for (const char* r : {"AAAAAA0000", "BBBBBB0000"}) Insert(*f, r);
  }
  // Leaves the changes in the redo log, as a killed server leaves them.
  void LeaveRedoLog() {
    ASSERT_EQ(InAKilledProcess([&] {
                DataFile* f = OpenIt().release();  // never closed
                Found a, at;
                int bad = f->Find(0, Seek::kFirst, "", 0, a) != 0;
                bad += f->Delete(a.id) != 0;
                bad += f->Insert(Bytes("FORGED0000"), 0, at) != 0;
                return bad;
              }),
              0);
    for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(file_ + side);
    ASSERT_GT(ReadFile(file_ + "-redo").size(), kRedoHeader);
  }
  // Leaves the changes committed in SQLite's WAL, not checkpointed.
  void LeaveWal() {
    ASSERT_EQ(InAKilledProcess([&] {
                sqlite3* db = nullptr;
                sqlite3_open(file_.c_str(), &db);
                return sqlite3_exec(db,
                                    "DELETE FROM records WHERE data = CAST('AAAAAA0000' AS BLOB);"
                                    "INSERT INTO records VALUES(9, CAST('FORGED0000' AS BLOB),"
                                    " CAST('FORGED' AS BLOB), 0);",
                                    nullptr, nullptr, nullptr);
              }),
              0);
    ASSERT_GT(ReadFile(file_ + "-wal").size(), 32u);
  }
  // Open refuses the file and names the planted one; the data file and the
  // planted file are as they were.
  void ExpectRefused(const std::string& planted) {
    const std::string data = ReadFile(file_), side = ReadFile(planted);
    std::unique_ptr<DataFile> f;
    std::string why;
    EXPECT_EQ(DataFile::Open(file_, f, why), kStatusAccessDenied);
    EXPECT_EQ(f, nullptr);
    EXPECT_NE(why.find(planted), std::string::npos) << why;
    EXPECT_EQ(ReadFile(file_), data);
    EXPECT_EQ(ReadFile(planted), side);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(planted)));
  }
  // Without the planted files the file holds what it held: nothing was
  // replayed into it.
  void ExpectUntouched() {
    for (const char* side : {"-redo", "-wal", "-shm", "-journal"})
      std::filesystem::remove(file_ + side);
    auto f = OpenIt();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->replayed(), 0u);
    EXPECT_EQ(Records(*f), (std::vector<std::string>{"AAAAAA0000", "BBBBBB0000"}));
  }
};

TEST_F(PlantedSideFileTest, ALinkOrTheLogOfAnotherFileIsNeverRead) {
  const std::string elsewhere = dir_.File("elsewhere");
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a symbolic link to a log",
       [&] {
         std::filesystem::rename(file_ + "-redo", elsewhere);
         std::filesystem::create_symlink(elsewhere, file_ + "-redo");
       }},
      {"a second name of a log",
       [&] {
         std::filesystem::rename(file_ + "-redo", elsewhere);
         std::filesystem::create_hard_link(elsewhere, file_ + "-redo");
       }},
      {"the log of another file",
       [&] {
         std::string log = ReadFile(file_ + "-redo");
         log[kRedoMagicLength + 8] ^= 1;  // another i-node
         WriteFile(file_ + "-redo", log);
       }},
      {"a symbolic link as the WAL",
       [&] {
         std::filesystem::remove(file_ + "-redo");
         WriteFile(elsewhere, "");
         std::filesystem::create_symlink(elsewhere, file_ + "-wal");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LeaveRedoLog();
    c.plant();
    const bool wal = std::filesystem::is_symlink(file_ + "-wal");
    ExpectRefused(file_ + (wal ? "-wal" : "-redo"));
    std::filesystem::remove(elsewhere);
    ExpectUntouched();
  }
  // The log of the first version names no file; it is the owner's and is
  // replayed, and the next cut gives it the header of this version.
  LeaveRedoLog();
  std::string log = ReadFile(file_ + "-redo");
  WriteFile(file_ + "-redo", kRedoMagicV1 + log.substr(kRedoHeader));
  auto f = OpenIt();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Records(*f), (std::vector<std::string>{"BBBBBB0000", "FORGED0000"}));
}

// Run as root, the files planted belong to another user (nobody).
TEST_F(PlantedSideFileTest, AFileOfAnotherUserIsNeverRead) {
  if (geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* what;
    const char* side;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a redo log", "-redo", [&] { LeaveRedoLog(); }},
      {"a WAL", "-wal", [&] { LeaveWal(); }},
      {"the WAL's index", "-shm",
       [&] {
         LeaveWal();
         ASSERT_EQ(chown((file_ + "-wal").c_str(), 0, 0), 0);
       }},
      {"a rollback journal", "-journal",
       [&] { WriteFile(file_ + "-journal", std::string(512, '\xd9')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    ASSERT_EQ(chown((file_ + c.side).c_str(), kOther, kOther), 0);
    ExpectRefused(file_ + c.side);
    struct stat st;
    ASSERT_EQ(stat((file_ + c.side).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther);
    ExpectUntouched();
  }
  // A log that root makes beside another user's file is that user's, so
  // that the owner's own programs may replay it.
  ASSERT_EQ(chown(file_.c_str(), kOther, kOther), 0);
  LeaveRedoLog();
  struct stat st;
  ASSERT_EQ(stat((file_ + "-redo").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther);
}

// The log a killed server leaves is grown ahead, longer than its records;
// an older record manager's ended with its last record, and a log that cannot
// be mapped is written as that one was. Each replays to its last whole record,
// at the server's open and in the utility's commands.
TEST_F(DataFileTest, ALogGrownAheadOrNotReplaysToItsLastWholeRecord) {
  {
    auto f = OpenIt();
    for (const char* r : {"AAAAAA0000", "BBBBBB0000", "CCCCCC0000"}) Insert(*f, r);
  }
  const std::vector<std::string> expected = {"AAAAAA1111", "CCCCCC0000", "DDDDDD0000"};
  // The end of the log's whole records.
  auto records_end = [](const std::string& log) {
    return ScanRedoLog(Bytes(log), [](const RedoRecord&) { return true; });
  };
  struct Case {
    const char* what;
    bool no_map;  // the log is written, not mapped
    std::function<std::string(const std::string&)> reshape;
  };
  const Case cases[] = {
      {"grown ahead, as the server leaves it", false, [](const std::string& log) { return log; }},
      {"cut to its records, as an older record manager left it", false,
       [&](const std::string& log) { return log.substr(0, records_end(log)); }},
      {"a torn record in the tail grown ahead", false,
       [&](const std::string& log) {
         std::string torn = log;
         const size_t end = records_end(log);
         return torn.replace(end, 20, log.substr(kRedoHeader, 20));
       }},
      {"written where it cannot be mapped", true, [](const std::string& log) { return log; }},
  };
  const std::string recmgr = testing::RecmgrPath();
  const std::string pristine = ReadFile(file_);
  int reader = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(file_, pristine);
    for (const char* side : {"-wal", "-shm", "-redo"}) std::filesystem::remove(file_ + side);
    ASSERT_EQ(InAKilledProcess([&] {
                platform::FaultFileSystem faults;
                faults.FailMaps(c.no_map);
                platform::SetFileSystem(&faults);
                DataFile* f = OpenIt().release();  // never closed
                Found at, a;
                int bad = f->Find(0, Seek::kFirst, "", 0, a) != 0;
                bad += f->Update(a.id, Bytes("AAAAAA1111"), 0, at) != 0;
                bad += f->Insert(Bytes("DDDDDD0000"), 0, at) != 0;
                bad += f->Delete(a.id + 1) != 0;  // BBBBBB
                return bad;
              }),
              0);
    const std::string log = ReadFile(file_ + "-redo");
    const size_t end = records_end(log);
    ASSERT_GT(end, kRedoHeader);
    if (c.no_map) {
      EXPECT_EQ(log.size(), end) << "a log that is written has no tail";
    } else {
      ASSERT_GT(log.size(), end + 20) << "a mapped log is grown ahead";
      EXPECT_EQ(log.find_first_not_of('\0', end), std::string::npos) << "its tail is zeros";
    }
    WriteFile(file_ + "-redo", c.reshape(log));
    // The first to open the file replays the log: in turn the server, and
    // the utility's stat and save.
    switch (reader++ % 3) {
      case 0: {
        auto f = OpenIt();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->replayed(), 3u);
        EXPECT_EQ(Records(*f), expected);
        break;
      }
      case 1: {
        const testing::RunResult stat = RunProgram(recmgr, {"stat", file_});
        EXPECT_EQ(stat.exit_code, 0) << stat.err;
        EXPECT_NE(stat.out.find("Records: 3\n"), std::string::npos) << stat.out;
        break;
      }
      default: {
        EXPECT_EQ(RunProgram(recmgr, {"save", file_, dir_.File("out.seq")}).exit_code, 0);
        const std::string saved = ReadFile(dir_.File("out.seq"));
        std::vector<std::string> all;
        for (size_t at = 0; at + 3 < saved.size(); at += 15)
          all.push_back(saved.substr(at + 3, 10));
        EXPECT_EQ(all, expected);
      }
    }
    // Replayed once, and the file takes changes again behind the replay.
    auto f = OpenIt();
    EXPECT_EQ(f->replayed(), 0u);
    EXPECT_EQ(Records(*f), expected);
    EXPECT_GT(Insert(*f, "FFFFFF0000"), 4);
  }
}

TEST_F(DataFileTest, WithAnFsyncAtEachGroupCommitTheSameChangesAreKept) {
  testing::ScopedEnv fsync("RECMGR_FSYNC", "1");
  // Changes committed in groups of their own, then some a killed program
  // acknowledged: both kinds are there afterwards.
  ASSERT_EQ(InAKilledProcess([&] {
              DataFile* f = OpenIt().release();  // never closed
              Found at;
              int bad = 0;
              bad += f->Insert(Bytes("AAAAAA0000"), 0, at) != 0;
              bad += f->Begin() != 0;  // the group before is committed, fsync first
              bad += f->Insert(Bytes("BBBBBB0000"), 0, at) != 0;
              bad += f->Commit() != 0;
              bad += f->Insert(Bytes("CCCCCC0000"), 0, at) != 0;
              bad += f->Delete(1) != 0;
              return bad;
            }),
            0);
  auto f = OpenIt();
  EXPECT_EQ(Records(*f), (std::vector<std::string>{"BBBBBB0000", "CCCCCC0000"}));
}

TEST_F(DataFileTest, TheLogIsCutAsChangesGoOnAndKeepsNoneTwice) {
  // Records of 1000 bytes: each Update logs a whole one, so some 4,200 of
  // them pass the size at which the log is cut.
  MakeFile(1000);
  auto Record = [](int n, int round) {
    char head[16];
    std::snprintf(head, sizeof head, "%06d%06d", n, round);
    return std::string(head) + std::string(988, 'r');
  };
  {
    auto f = OpenIt();
    for (int n = 0; n < 50; ++n) Insert(*f, Record(n, 0));
  }
  constexpr int kRounds = 120;
  // 6,000 changes of a kilobyte each, and then a kill: the log never held
  // much more than its 4 MiB (exit 1 when it grew past that, 2 when it never
  // reached 1 MiB, 3 when a change failed).
  EXPECT_EQ(InAKilledProcess([&] {
              DataFile* f = OpenIt().release();  // never closed
              uintmax_t largest = 0;
              for (int round = 1; round <= kRounds; ++round) {
                for (int n = 0; n < 50; ++n) {
                  Found at;
                  if (f->Update(n + 1, Bytes(Record(n, round)), 0, at) != 0) return 3;
                }
                largest = std::max(largest, std::filesystem::file_size(file_ + "-redo"));
              }
              return largest > (4u << 20) + 64 * 1024u ? 1 : largest < (1u << 20) ? 2 : 0;
            }),
            0);
  // What the cut log still holds replays onto what the file holds, and the
  // file ends as the last round left it.
  auto again = OpenIt();
  std::vector<std::string> records = Records(*again);
  ASSERT_EQ(records.size(), 50u);
  for (int n = 0; n < 50; ++n) EXPECT_EQ(records[n], Record(n, kRounds)) << n;
}

TEST_F(DataFileTest, AForeignFileIsLookedAtAndNeverChanged) {
  // A database of another program whose last changes are still in its WAL
  // (the program was killed): opening and closing it for writing would
  // checkpoint them into the file.
  const std::string wal_db = dir_.File("other.db");
  ASSERT_EQ(InAKilledProcess([&] {
              sqlite3* db = nullptr;
              sqlite3_open(wal_db.c_str(), &db);
              return sqlite3_exec(db,
                                  "PRAGMA journal_mode=WAL; CREATE TABLE t(x);"
                                  "INSERT INTO t VALUES(1), (2), (3);",
                                  nullptr, nullptr, nullptr);
            }),
            0);
  const std::string plain_db = dir_.File("plain.db");
  Sql(plain_db, "CREATE TABLE recmgr_meta(name, value); INSERT INTO recmgr_meta VALUES(1, 2);");
  WriteFile(dir_.File("text.txt"), "SQLite format 3 is not what this is\n");
  WriteFile(dir_.File("empty"), "");
  for (const std::string& file : {wal_db, plain_db, dir_.File("text.txt"), dir_.File("empty")}) {
    SCOPED_TRACE(file);
    std::map<std::string, std::string> before;
    for (const std::string& side : {"", "-wal", "-journal"})
      if (std::filesystem::exists(file + side)) before[side] = ReadFile(file + side);
    std::unique_ptr<DataFile> f;
    std::string why;
    EXPECT_EQ(DataFile::Open(file, f, why), kStatusNotOurFile) << why;
    for (const auto& [side, bytes] : before) EXPECT_EQ(ReadFile(file + side), bytes) << side;
    EXPECT_FALSE(std::filesystem::exists(file + "-redo"));
  }
  EXPECT_TRUE(std::filesystem::exists(wal_db + "-wal"));
}

// Passes every call to POSIX and writes down each one that changes or syncs
// a file, by the file's name, so that a test sees which of an engine's file
// calls go through the file system in use.
class RecordingFileSystem final : public platform::FileSystem {
 public:
  int Open(const std::string& path, int flags, int mode) override {
    const int fd = posix_.Open(path, flags, mode);
    if (fd >= 0) names_[fd] = path;
    Note("open", path);
    return fd;
  }
  int Close(int fd) override {
    Note("close", names_[fd]);
    names_.erase(fd);
    return posix_.Close(fd);
  }
  ssize_t Read(int fd, void* buffer, size_t count) override {
    return posix_.Read(fd, buffer, count);
  }
  ssize_t Write(int fd, const void* buffer, size_t count) override {
    Note("write", names_[fd]);
    return posix_.Write(fd, buffer, count);
  }
  ssize_t WriteAt(int fd, const void* buffer, size_t count, off_t offset) override {
    Note("write", names_[fd]);
    return posix_.WriteAt(fd, buffer, count, offset);
  }
  off_t Seek(int fd, off_t offset, int whence) override { return posix_.Seek(fd, offset, whence); }
  int Truncate(int fd, off_t length) override {
    Note("truncate", names_[fd]);
    return posix_.Truncate(fd, length);
  }
  int Sync(int fd) override {
    Note("sync", names_[fd]);
    return posix_.Sync(fd);
  }
  int SyncData(int fd) override {
    Note("sync", names_[fd]);
    return posix_.SyncData(fd);
  }
  int Dup(int fd) override { return posix_.Dup(fd); }
  int Unlink(const std::string& path) override {
    Note("unlink", path);
    return posix_.Unlink(path);
  }
  int Rename(const std::string& from, const std::string& to) override {
    Note("rename", from);
    Note("rename", to);
    return posix_.Rename(from, to);
  }

  // The calls made on files whose names end in suffix, in order.
  std::vector<std::string> On(const std::string& suffix) const {
    std::vector<std::string> calls;
    for (const auto& [call, path] : calls_) {
      if (path.size() >= suffix.size() && path.ends_with(suffix)) calls.push_back(call);
    }
    return calls;
  }
  size_t open_files() const { return names_.size(); }

 private:
  void Note(const std::string& call, const std::string& path) { calls_.emplace_back(call, path); }

  platform::FileSystem& posix_ = platform::PosixFileSystem();
  std::map<int, std::string> names_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

// Puts fs in use for the scope, and POSIX back after it.
class UsingFileSystem {
 public:
  explicit UsingFileSystem(platform::FileSystem& fs) { platform::SetFileSystem(&fs); }
  ~UsingFileSystem() { platform::SetFileSystem(nullptr); }
};

// The redo log and the files the SQLite engine makes itself are reached
// through the file system in use, so that a test's faults reach them too:
// every one it opens it closes again there, and a failing sync there is a
// failing sync of the log.
TEST_F(DataFileTest, TheEnginesOwnFileCallsGoThroughTheFileSystemInUse) {
  RecordingFileSystem recording;
  {
    UsingFileSystem using_it(recording);
    MakeFile();
    auto f = OpenIt();
    Insert(*f, "aaaaaa1234");
    Insert(*f, "bbbbbb1234");
  }
  // Made under another name, renamed and looked at; the log looked for at
  // the open, made at the first change with a fresh header, one write per
  // change, synced at the group commit, and removed at the clean close.
  EXPECT_EQ(recording.On(".new-" + std::to_string(getpid())),
            (std::vector<std::string>{"unlink", "open", "close", "rename"}));
  EXPECT_EQ(recording.On("f.dat"), (std::vector<std::string>{"rename", "open", "close"}));
  EXPECT_EQ(recording.On("f.dat-redo"),
            (std::vector<std::string>{"unlink", "open", "open", "truncate", "write", "truncate",
                                      "write", "write", "sync", "unlink", "close"}));
  EXPECT_EQ(recording.open_files(), 0u);

  platform::FaultFileSystem faults;
  faults.FailSync(true);
  RedoLog log;
  {
    UsingFileSystem using_it(faults);
    ASSERT_EQ(log.Open(dir_.File("log"), true, {}), 0);
    ASSERT_TRUE(log.CutTo(kRedoHeader));
  }
  EXPECT_FALSE(log.Sync());
  faults.FailSync(false);
  EXPECT_TRUE(log.Sync());
}

TEST_F(DataFileTest, AFullDiskRefusesChangesAndLosesNoneThatWereAcknowledged) {
  // Records of 1000 bytes, each Update logs a whole one: a file size limit
  // of 40 KiB (the shared-memory file needs 32) is reached within a few
  // dozen changes, by the log or by the group commit.
  MakeFile(1000);
  auto Record = [](int n, char fill) {
    char key[7];
    std::snprintf(key, sizeof key, "%06d", n);
    return std::string(key) + std::string(994, fill);
  };
  {
    auto f = OpenIt();
    ASSERT_EQ(f->Begin(), 0);
    for (int n = 0; n < 200; ++n) Insert(*f, Record(n, 'a'));
    ASSERT_EQ(f->Commit(), 0);
  }
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The child reports each change's status: one byte per Update, in order.
  int code = InAKilledProcess(
      [&] {
        close(pipe_fds[0]);
        DataFile* f = OpenIt().release();  // never closed
        for (int n = 0; n < 200; ++n) {
          Found at;
          uint8_t status = static_cast<uint8_t>(f->Update(n + 1, Bytes(Record(n, 'b')), 0, at));
          if (write(pipe_fds[1], &status, 1) != 1) return 3;
        }
        return 0;
      },
      40 * 1024);
  close(pipe_fds[1]);
  ASSERT_EQ(code, 0);
  std::string statuses;
  char c;
  while (read(pipe_fds[0], &c, 1) == 1) statuses.push_back(c);
  close(pipe_fds[0]);
  ASSERT_EQ(statuses.size(), 200u);
  const size_t made = statuses.find_first_not_of('\0');
  ASSERT_NE(made, std::string::npos) << "the limit was never reached";
  ASSERT_GT(made, 0u) << "nothing fitted";
  // Disk full, and from then on nothing more is taken.
  EXPECT_EQ(statuses.substr(made), std::string(200 - made, static_cast<char>(kStatusDiskFull)));
  // With room again every acknowledged change is there, and only those.
  auto f = OpenIt();
  std::vector<std::string> records = Records(*f);
  ASSERT_EQ(records.size(), 200u);
  for (size_t n = 0; n < 200; ++n)
    EXPECT_EQ(records[n], Record(static_cast<int>(n), n < made ? 'b' : 'a')) << n;
}

// A group commit that fails on a full disk leaves SQLite's transaction
// given up: the group's changes are then only in the redo log. Retrying the
// commit, once or many times, with reads in between or none, must neither drop
// them nor let the log be cut as though the file held them.
TEST_F(DataFileTest, AFailedGroupCommitTriedAgainLosesNoAcknowledgedChange) {
  // Records of 1000 bytes, one page and an overflow page each: a group of
  // dozens of deletes writes a few dozen pages to the WAL.
  auto Record = [](int n) {
    char key[7];
    std::snprintf(key, sizeof key, "%06d", n);
    return std::string(key) + std::string(994, 'a');
  };
  constexpr int kRecords = 200;
  struct Case {
    const char* what;
    bool read_between;  // the records are read after each retry
    bool close;         // the file is closed with room again; else the server is killed
  };
  for (const Case c : {Case{"retries, room again, a clean close", false, true},
                       Case{"retries and reads, then a kill", true, false}}) {
    SCOPED_TRACE(c.what);
    MakeFile(1000);
    {
      auto f = OpenIt();
      ASSERT_EQ(f->Begin(), 0);
      for (int n = 0; n < kRecords; ++n) Insert(*f, Record(n));
      ASSERT_EQ(f->Commit(), 0);
    }
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // The child reports how many deletes were acknowledged; its exit code
    // says what went wrong.
    const int code = InAKilledProcess([&] {
      close(pipe_fds[0]);
      DataFile* f = OpenIt().release();
      // The disk fills: no file grows past 8 KiB, room for a few pages in the
      // WAL and for every delete in the redo log. Only the soft limit, so
      // that room comes back.
      rlimit room;
      if (!testing::LimitFileSizes(8 * 1024, room)) return 20;
      uint8_t acknowledged = 0;
      while (acknowledged < 100 && f->Delete(acknowledged + 1) == 0) ++acknowledged;
      if (write(pipe_fds[1], &acknowledged, 1) != 1) return 21;
      if (acknowledged == 0) return 22;
      auto sees_every_delete = [&] {
        const std::vector<std::string> left = Records(*f);
        return left.size() == size_t(kRecords - acknowledged) &&
               left.front() == Record(acknowledged);
      };
      f->Settle(true);
      if (!f->pending()) return 23;  // the group commit did not fail
      for (int retry = 0; retry < 4; ++retry) {
        if (c.read_between && !sees_every_delete()) return 30 + retry;
        f->Settle(true);
      }
      if (c.read_between && !sees_every_delete()) return 39;
      if (c.close) {
        if (setrlimit(RLIMIT_FSIZE, &room) != 0) return 24;
        delete f;
      }
      return 0;
    });
    close(pipe_fds[1]);
    uint8_t acknowledged = 0;
    ASSERT_EQ(read(pipe_fds[0], &acknowledged, 1), 1);
    close(pipe_fds[0]);
    ASSERT_NE(code, 22) << "nothing fitted";
    ASSERT_NE(code, 23) << "the group commit never failed";
    ASSERT_FALSE(code >= 30 && code < 40)
        << "a read after retry " << code - 30 << " missed an acknowledged delete";
    ASSERT_EQ(code, 0);
    // Opened again, with room: every acknowledged delete is there, and only those.
    auto f = OpenIt();
    const std::vector<std::string> records = Records(*f);
    std::vector<std::string> keys;
    for (const std::string& r : records) keys.push_back(r.substr(0, 6));
    std::vector<std::string> expected, expected_keys;
    for (int n = acknowledged; n < kRecords; ++n) {
      expected.push_back(Record(n));
      expected_keys.push_back(Record(n).substr(0, 6));
    }
    EXPECT_EQ(keys, expected_keys) << int(acknowledged) << " deletes acknowledged";
    EXPECT_TRUE(records == expected);
  }
}

// The data file of the tests below: n records of 10 bytes, key 0 their
// number, in one transaction of the loader (no log).
class ManyRecordsTest : public DataFileTest {
 protected:
  static std::string Record(int n) {
    char key[11];
    std::snprintf(key, sizeof key, "%06dxxxx", n);
    return key;
  }
  void Fill(int n) {
    auto f = OpenIt();
    ASSERT_EQ(f->Begin(), 0);
    for (int i = 1; i <= n; ++i) Insert(*f, Record(i));
    ASSERT_EQ(f->Commit(), 0);
  }
  // Runs work in a killed process (InAKilledProcess) on the file as pristine
  // holds it, with no side files, under a fault file system on its log that
  // set_faults sets up; work writes notes to the descriptor it is given.
  // The child's exit code (-1: killed), and its notes.
  int InAChild(const std::string& pristine,
               const std::function<void(platform::FaultFileSystem&)>& set_faults,
               const std::function<int(DataFile&, platform::FaultFileSystem&, int)>& work,
               std::string& notes) {
    WriteFile(file_, pristine);
    for (const char* side : {"-wal", "-shm", "-redo"}) std::filesystem::remove(file_ + side);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -2;
    const int code = InAKilledProcess([&] {
      close(pipe_fds[0]);
      platform::FaultFileSystem faults;
      faults.OnlyPaths("-redo");
      set_faults(faults);
      platform::SetFileSystem(&faults);
      DataFile* f = OpenIt().release();  // never closed
      return f == nullptr ? 9 : work(*f, faults, pipe_fds[1]);
    });
    close(pipe_fds[1]);
    notes.clear();
    char b;
    while (read(pipe_fds[0], &b, 1) == 1) notes.push_back(b);
    close(pipe_fds[0]);
    return code;
  }
  // The records the database itself holds, as SQLite recovers it, before
  // anything replays the log.
  int CountRows() {
    sqlite3* db = nullptr;
    int rows = -1;
    if (sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW)
        rows = sqlite3_column_int(stmt, 0);
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
  }
  // The records left are the n filled but the first deleted ones.
  void ExpectAllBut(int n, int deleted) {
    auto f = OpenIt();
    ASSERT_NE(f, nullptr);
    std::vector<std::string> expected;
    for (int i = deleted + 1; i <= n; ++i) expected.push_back(Record(i));
    EXPECT_EQ(Records(*f), expected) << deleted << " deleted";
  }
};

// Another program that opens the file (the utility's load, here a second
// opening in the same process) replays the log and cuts it back to its records
// under SQLite's write lock, taking away the tail a server grew ahead for its
// mapping. The server's next group notices before it copies another record
// in: the file is grown again, and no change it acknowledges afterwards lands
// beyond the file's end, where a kill would lose it (or where a page beyond
// the end ends the server with SIGBUS).
TEST_F(ManyRecordsTest, AChangeAfterAnotherProgramCutTheMappedLogSurvivesAKill) {
  Fill(200);
  // Exit codes: 0 done, 1 a change refused, 2 the log was not cut, 3 the
  // other opening failed.
  ASSERT_EQ(InAKilledProcess([&] {
              DataFile* f = OpenIt().release();  // never closed
              for (int id = 1; id <= 50; ++id) {
                if (f->Delete(id) != 0) return 1;
              }
              if (f->Sync() != 0) return 1;
              const uintmax_t grown = std::filesystem::file_size(file_ + "-redo");
              DataFile* other = OpenIt().release();  // never closed either
              if (other == nullptr || other->Begin() != 0 || other->Commit() != 0) return 3;
              if (std::filesystem::file_size(file_ + "-redo") >= grown) return 2;
              for (int id = 51; id <= 150; ++id) {
                if (f->Delete(id) != 0) return 1;
              }
              return 0;
            }),
            0);
  ExpectAllBut(200, 150);
}

// A full disk while the log is mapped: the allocation ahead fails, not the
// copy into the mapping. A change whose record still fits is taken (the
// allocation falls back to the record alone), the one that does not fit
// answers 18, and every acknowledged change is there afterwards, and only
// those.
TEST_F(ManyRecordsTest, AFullDiskWhileTheLogIsMappedRefusesTheChangeThatDoesNotFit) {
  constexpr int kRecords = 3000;  // 3,000 Deletes log 75,000 bytes
  Fill(kRecords);
  const std::string pristine = ReadFile(file_);
  struct Case {
    const char* what;
    uint64_t room;  // bytes the log may grow by
  } const cases[] = {
      {"no room at all", 0},
      {"room for less than a chunk", 1000},
      {"room for a chunk and some records", 65536 + 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The child reports each Delete's status: one byte each, in order.
    std::string statuses;
    const int code = InAChild(
        pristine, [&](platform::FaultFileSystem& faults) { faults.FullDiskAfter(c.room); },
        [&](DataFile& f, platform::FaultFileSystem&, int notes) {
          for (int n = 1; n <= kRecords; ++n) {
            const uint8_t status = static_cast<uint8_t>(f.Delete(n));
            if (write(notes, &status, 1) != 1) return 3;
          }
          return 0;
        },
        statuses);
    ASSERT_EQ(code, 0);
    ASSERT_EQ(statuses.size(), size_t(kRecords));
    const size_t made = statuses.find_first_not_of('\0');
    ASSERT_NE(made, std::string::npos) << "the disk never filled";
    // Refused with less room left than the record needs (25 bytes).
    EXPECT_GT((made + 2) * 25, c.room) << "a change that fitted was refused";
    EXPECT_EQ(statuses.substr(made),
              std::string(kRecords - made, static_cast<char>(kStatusDiskFull)));
    ExpectAllBut(kRecords, static_cast<int>(made));
  }
}

// A power cut at any change of the log (its growth, each record copied into
// its mapping, each sync), with what was never synced kept in part, torn or
// lost: the file opens, holds the filled records but a first part of the
// deleted ones, and every Delete acknowledged before a group commit's sync of
// the log is among those, also when the cut comes before SQLite commits that
// group (the changes are then in the log alone).
TEST_F(ManyRecordsTest, APowerCutKeepsEveryChangeTheLogsLastSyncCovered) {
  constexpr int kRecords = 24, kSyncEvery = 6;
  Fill(kRecords);
  const std::string pristine = ReadFile(file_);
  // Deleted by id, or by the purge's walk as it stands on each record, whose
  // Deletes wait for the group's commit.
  const std::pair<bool, uint64_t> runs[] = {{false, 0}, {false, 2}, {false, 7},
                                            {true, 0},  {true, 2},  {true, 7}};
  for (const auto& [walk, seed] : runs) {
    bool cut = true;
    for (uint32_t point = 1; cut; ++point) {
      SCOPED_TRACE("a cut after change " + std::to_string(point) + ", seed " +
                   std::to_string(seed) + (walk ? ", by a walk" : ", by id"));
      // The child reports D after each acknowledged Delete, and before each
      // Sync call S and the changes of the log recorded so far.
      std::string notes;
      const int code = InAChild(
          pristine, [&](platform::FaultFileSystem& faults) { faults.PowerCutAfter(point, seed); },
          [&](DataFile& f, platform::FaultFileSystem& faults, int out) {
            Found found;
            for (int n = 1; n <= kRecords; ++n) {
              const uint16_t step =
                  !walk    ? 0
                  : n == 1 ? f.Find(0, Seek::kFirst, "", 0, found)
                           : f.Find(0, Seek::kAfter, std::string(found.place), found.seq, found);
              if (step != 0 || (walk && found.id != n)) return 6;
              if (f.Delete(n) != 0) return 3;
              if (write(out, "D", 1) != 1) return 4;
              if (n % kSyncEvery != 0) continue;
              char note[5] = {'S'};
              const uint32_t points = faults.Trace()->Points();
              std::memcpy(note + 1, &points, 4);
              if (write(out, note, 5) != 5) return 4;
              if (f.Sync() != 0) return 5;
            }
            return 0;
          },
          notes);
      cut = code == -1;
      ASSERT_TRUE(cut || code == 0) << "exit code " << code;
      int acknowledged = 0, covered = 0, syncs = 0;
      for (size_t at = 0; at < notes.size(); ++at) {
        if (notes[at] == 'D') {
          ++acknowledged;
          continue;
        }
        uint32_t points = 0;
        std::memcpy(&points, notes.data() + at + 1, 4);
        at += 4;
        // The first change after the note is the group commit's sync of the
        // log, which covers every record before it; from the second Sync call
        // on, the log's name is durable too (the first synced its directory).
        if (++syncs >= 2 && point > points) covered = acknowledged;
      }
      if (!cut) covered = acknowledged;
      auto f = OpenIt();
      ASSERT_NE(f, nullptr);
      const std::vector<std::string> left = Records(*f);
      const int deleted = kRecords - static_cast<int>(left.size());
      EXPECT_GE(deleted, covered) << "an acknowledged change the log's sync covered was lost";
      EXPECT_LE(deleted, acknowledged + 1) << "a change made that was never asked for";
      f.reset();
      ExpectAllBut(kRecords, deleted);
    }
  }
}

// The log is synced every few thousand changes (or milliseconds) while the
// group's SQLite transaction stays open much longer: a power cut then finds
// changes in the log alone, and the opening replays every one a sync of the
// log covered (its name too: the first such sync syncs the directory). At
// most the changes after the last sync are lost, never more than a sync's
// worth; a kill (seed 1) loses none. The purge's walk, standing on each
// record as it deletes it, makes its waiting Deletes in the database on its
// way (once a thousand or so wait), still inside the open group: a cut then
// keeps the same.
TEST_F(ManyRecordsTest, APowerCutWhileTheGroupIsOpenKeepsWhatTheLogsSyncsCovered) {
  constexpr int kRecords = 10000;      // more than two syncs' worth of Deletes
  constexpr int kMostUnsynced = 4096;  // the changes a sync may leave to the next
  Fill(kRecords);
  const std::string pristine = ReadFile(file_);
  int uncommitted = 0;  // the cases whose database held none of the Deletes
  struct Case {
    bool walk;
    uint32_t point;
  };
  std::vector<Case> cases;
  for (const uint32_t point : {4000u, 4200u, 6000u, 8300u, 9990u}) cases.push_back({false, point});
  for (const uint32_t point : {4200u, 9990u}) cases.push_back({true, point});
  for (const auto& [walk, point] : cases) {
    for (const uint64_t seed : {0u, 1u, 9u}) {
      SCOPED_TRACE("a cut after change " + std::to_string(point) + ", seed " +
                   std::to_string(seed) + (walk ? ", by a walk" : ", by id"));
      // The child reports D after each acknowledged Delete, and S after one
      // that left the files with nothing a power cut could take.
      std::string notes;
      const int code = InAChild(
          pristine, [&](platform::FaultFileSystem& faults) { faults.PowerCutAfter(point, seed); },
          [&](DataFile& f, platform::FaultFileSystem& faults, int out) {
            uint32_t before = faults.Trace()->Points();
            Found found;
            for (int n = 1; n <= kRecords; ++n) {
              const uint16_t step =
                  !walk    ? 0
                  : n == 1 ? f.Find(0, Seek::kFirst, "", 0, found)
                           : f.Find(0, Seek::kAfter, std::string(found.place), found.seq, found);
              if (step != 0 || (walk && found.id != n)) return 6;
              if (f.Delete(n) != 0) return 3;
              if (write(out, "D", 1) != 1) return 4;
              const uint32_t now = faults.Trace()->Points();
              // A Delete that only copied its record into the log is one change.
              if (now > before + 1 && faults.Trace()->Choices(now) == 0 && write(out, "S", 1) != 1)
                return 4;
              before = now;
            }
            return 0;
          },
          notes);
      ASSERT_EQ(code, -1) << "the cut never came";
      const int acknowledged = static_cast<int>(std::count(notes.begin(), notes.end(), 'D'));
      const size_t last_sync = notes.rfind('S');
      const int covered =
          last_sync == std::string::npos
              ? 0
              : static_cast<int>(std::count(notes.begin(), notes.begin() + last_sync, 'D'));
      uncommitted += CountRows() == kRecords;
      auto f = OpenIt();
      ASSERT_NE(f, nullptr);
      const int deleted = kRecords - static_cast<int>(Records(*f).size());
      f.reset();
      EXPECT_GE(deleted, covered) << "an acknowledged change the log's sync covered was lost";
      EXPECT_GE(deleted, acknowledged - kMostUnsynced) << "more than a sync's worth was lost";
      if (seed == 1) EXPECT_GE(deleted, acknowledged) << "a kill lost an acknowledged change";
      EXPECT_LE(deleted, acknowledged + 1) << "a change made that was never asked for";
      ExpectAllBut(kRecords, deleted);
    }
  }
  // The cuts came while SQLite had committed nothing of the group.
  EXPECT_GT(uncommitted, 0);
}

// The utility's commands read what the server has committed. A group stays
// open (and the log alone holds it) while the server is busy; once the
// server goes idle its loop settles the file, which commits the group when
// its window has passed, and a second opening, as `recmgr stat` makes, then
// counts exactly the records left.
TEST_F(ManyRecordsTest, TheUtilitySeesAnIdleServersChangesOnceItsGroupIsCommitted) {
  Fill(100);
  auto server = OpenIt();
  ASSERT_NE(server, nullptr);
  for (int id = 1; id <= 40; ++id) ASSERT_EQ(server->Delete(id), 0);
  EXPECT_EQ(CountRows(), 100) << "the group was committed at once";
  for (int i = 0; i < 5000 && server->pending(); ++i) {
    server->Settle(false);
    testing::Pause(1);
  }
  EXPECT_FALSE(server->pending()) << "an idle server never committed its group";
  EXPECT_EQ(CountRows(), 60);
  auto utility = OpenIt();
  ASSERT_NE(utility, nullptr);
  uint32_t records = 0;
  ASSERT_EQ(utility->Count(records), 0);
  EXPECT_EQ(records, 60u);
}

// A sync of the log inside the group that fails is taken as a failed group
// commit: the changes after it answer 18, never 0, until a retry syncs the
// log and commits, and nothing acknowledged is lost.
TEST_F(ManyRecordsTest, ALogSyncThatFailsInTheGroupRefusesLaterChangesUntilARetry) {
  constexpr int kRecords = 6000;  // more than a sync's worth of Deletes
  Fill(kRecords);
  const std::string pristine = ReadFile(file_);
  // Exit codes: 0 done, 3 a Delete failed otherwise, 5 none was refused, 6
  // the retry never came.
  std::string notes;
  const int code = InAChild(
      pristine, [](platform::FaultFileSystem& faults) { faults.FailSync(true); },
      [&](DataFile& f, platform::FaultFileSystem& faults, int out) {
        int refused = 1;
        for (; refused <= kRecords; ++refused) {
          const uint16_t status = f.Delete(refused);
          if (status == kStatusDiskFull) break;
          if (status != 0) return 3;
        }
        if (refused > kRecords) return 5;
        faults.FailSync(false);
        for (int i = 0; i < 5000 && f.pending(); ++i) {
          f.Settle(false);
          testing::Pause(1);
        }
        if (f.Delete(refused) != 0) return 6;
        if (write(out, &refused, sizeof refused) != sizeof refused) return 3;
        return 0;  // never closed: as a kill leaves it
      },
      notes);
  ASSERT_EQ(code, 0);
  ASSERT_EQ(notes.size(), sizeof(int));
  int refused = 0;
  std::memcpy(&refused, notes.data(), sizeof refused);
  EXPECT_GT(refused, 1) << "a change was refused before any sync";
  EXPECT_LE(refused, 4097) << "changes were taken after the sync failed";
  ExpectAllBut(kRecords, refused);
}

}  // namespace
}  // namespace recmgr
