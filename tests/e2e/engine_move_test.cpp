// Moving a data file between the record manager's two storage engines with
// the file utility: `recmgr save` from one, `recmgr create` and `recmgr load`
// into the other, and back. Each command chooses its engine by
// RECMGR_DATABASE (unset: an SQLite file; a connection string: the private
// PostgreSQL server that scripts/test.sh starts, without which the test is
// skipped).
#include <filesystem>
#include <optional>

#include "record_manager/engine/pg_data_file.h"
#include "record_manager/engine/sql_baseline.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

// One key of two segments: two bytes compared unsigned, then a signed
// little-endian word; duplicates allowed; records longer than the fixed part.
constexpr char kDescription[] =
    "record=4 variable=y key=1\r\n"
    "position=1 length=2 duplicates=y modifiable=n type=string segment=y\r\n"
    "position=3 length=2 duplicates=y modifiable=n type=integer segment=n\r\n";

std::string Record(const std::string& two, int16_t word, const std::string& tail = "") {
  std::string r = two;
  r += static_cast<char>(static_cast<uint16_t>(word) & 0xFF);
  r += static_cast<char>(static_cast<uint16_t>(word) >> 8);
  return r + tail;
}

class EngineMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* db = std::getenv("RECMGR_TEST_DATABASE");
    if (db == nullptr || db[0] == '\0') GTEST_SKIP() << "no test PostgreSQL server";
    database_ = db;
    WriteFile(dir_.File("file.desc"), kDescription);
  }
  void TearDown() override {
    std::string why;
    for (const std::string& name : in_database_)
      recmgr::PgDataFile::Remove(database_, dir_.File(name), why);
  }

  // recmgr with args in the test's directory, on PostgreSQL when pg is TRUE.
  RunResult Recmgr(bool pg, const std::vector<std::string>& args) {
    std::map<std::string, std::optional<std::string>> env;
    env["RECMGR_DATABASE"] = pg ? std::optional<std::string>(database_) : std::nullopt;
    return RunProgram(Binary("recmgr"), args, dir_.path(), env);
  }
  // Makes file on one engine from the sequential file seq; the records saved
  // back from it.
  std::string MakeAndSave(bool pg, const std::string& file, const std::string& seq) {
    if (pg) in_database_.push_back(file);
    RunResult created = Recmgr(pg, {"create", file, "file.desc"});
    EXPECT_EQ(created.exit_code, 0) << created.err;
    RunResult loaded = Recmgr(pg, {"load", seq, file});
    EXPECT_EQ(loaded.exit_code, 0) << loaded.err;
    RunResult saved = Recmgr(pg, {"save", file, "-"});
    EXPECT_EQ(saved.exit_code, 0) << saved.err;
    return saved.out;
  }
  std::string Stat(bool pg, const std::string& file) {
    RunResult stat = Recmgr(pg, {"stat", file});
    EXPECT_EQ(stat.exit_code, 0) << stat.err;
    return stat.out;
  }

  TempDir dir_;
  std::string database_;
  std::vector<std::string> in_database_;
};

TEST_F(EngineMoveTest, SaveFromOneEngineAndLoadIntoTheOtherKeepsRecordsAndKeyOrder) {
  // In load order; bytes above 7Fh, a negative word, the sequential form's
  // own CR, LF, comma and Ctrl-Z inside a record, and two duplicates.
  const std::vector<std::string> loaded = {Record("b\x80", -1, "first of two"),
                                           Record("b\x80", 5),
                                           Record("a\xff", 300),
                                           Record("b\x80", -1, "second of two"),
                                           Record("b\x7f", 0),
                                           Record(std::string("A\0", 2), -300, "\r\n,\x1a")};
  // Key order: the two bytes unsigned, then the word signed, duplicates as
  // they were inserted.
  const std::vector<std::string> ordered = {loaded[5], loaded[2], loaded[4],
                                            loaded[0], loaded[3], loaded[1]};
  WriteFile(dir_.File("in.seq"), Sequential(loaded));

  const std::string from_sqlite = MakeAndSave(false, "FIRST.DAT", "in.seq");
  EXPECT_EQ(Records(from_sqlite), ordered);
  EXPECT_TRUE(std::filesystem::exists(dir_.File("FIRST.DAT")));
  WriteFile(dir_.File("first.seq"), from_sqlite);

  // Into PostgreSQL: the data file lives only in the database.
  const std::string from_pg = MakeAndSave(true, "MOVED.DAT", "first.seq");
  EXPECT_EQ(from_pg, from_sqlite);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("MOVED.DAT")));
  // The catalogue names it by its whole path as spelled, though recmgr was
  // given a name relative to its directory, so a table leads back to its file.
  std::string name, why;
  ASSERT_TRUE(recmgr::RunPgSql(database_,
                               "SELECT name FROM recmgr_files WHERE name_key = '" +
                                   recmgr::PgDataFile::NameKey(dir_.File("moved.dat")) + "'",
                               name, why))
      << why;
  EXPECT_EQ(name, dir_.File("MOVED.DAT"));
  WriteFile(dir_.File("moved.seq"), from_pg);

  // And back into an SQLite file.
  const std::string back = MakeAndSave(false, "BACK.DAT", "moved.seq");
  EXPECT_EQ(back, from_sqlite);

  // Both engines describe the same file alike.
  const std::string sqlite_stat = Stat(false, "BACK.DAT"), pg_stat = Stat(true, "MOVED.DAT");
  EXPECT_NE(sqlite_stat.find("Records: 6\n"), std::string::npos) << sqlite_stat;
  EXPECT_EQ(pg_stat, sqlite_stat);

  // Each engine finds only its own: the SQLite name is not in the database
  // and the database's file is not on disk.
  EXPECT_NE(Recmgr(true, {"stat", "FIRST.DAT"}).exit_code, 0);
  EXPECT_NE(Recmgr(false, {"stat", "MOVED.DAT"}).exit_code, 0);
}

}  // namespace
}  // namespace e2e
