#include "record_manager/engine/pg_data_file.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "call_path/codes.h"
#include "call_path/recmgr_test_support.h"

namespace recmgr {
namespace {

// The PostgreSQL engine's own cases, against the private server that
// scripts/test.sh starts; skipped without it.
class PgDataFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* db = std::getenv("RECMGR_TEST_DATABASE");
    if (db == nullptr || db[0] == '\0') GTEST_SKIP() << "no test PostgreSQL server";
    conninfo_ = db;
    spec_.record_length = 10;
    KeySpec key;
    key.duplicates = true;
    key.segments.push_back({1, 4, KeyType::kString});
    spec_.keys.push_back(key);
    name_ = dir_.File("e-mail.dat");
    std::string why;
    ASSERT_EQ(PgDataFile::Create(conninfo_, name_, spec_, false, why), 0) << why;
  }
  // Runs sql on a connection of its own.
  std::string Query(const std::string& sql) {
    PGconn* c = PQconnectdb(conninfo_.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    std::string value = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    PQfinish(c);
    return value;
  }
  static std::span<const uint8_t> Rec(const char* text) {
    return {reinterpret_cast<const uint8_t*>(text), 10};
  }

  testing::TempDir dir_;
  std::string conninfo_, name_;
  FileSpec spec_;
};

TEST_F(PgDataFileTest, NamesAreFoundWithoutRegardToCaseAndMadeOnce) {
  std::string why;
  EXPECT_EQ(PgDataFile::Create(conninfo_, dir_.File("E-MAIL.DAT"), spec_, false, why),
            kStatusFileExists);
  std::unique_ptr<DataFile> file;
  ASSERT_EQ(PgDataFile::Open(conninfo_, dir_.File("E-Mail.Dat"), file, why), 0) << why;
  EXPECT_EQ(PgDataFile::Open(conninfo_, dir_.File("other.dat"), file, why), kStatusFileNotFound);
  // The catalogue keeps the name as made and its folded form.
  EXPECT_EQ(Query("SELECT name FROM recmgr_files WHERE name_key = upper('" + name_ + "')"), name_);
  // Replaced, the old records are gone with the old table.
  ASSERT_EQ(PgDataFile::Open(conninfo_, name_, file, why), 0);
  Found at;
  ASSERT_EQ(file->Insert(Rec("AAAA012345"), 0, at), 0);
  file.reset();
  ASSERT_EQ(PgDataFile::Create(conninfo_, name_, spec_, true, why), 0) << why;
  ASSERT_EQ(PgDataFile::Open(conninfo_, name_, file, why), 0);
  uint32_t count = 1;
  EXPECT_EQ(file->Count(count), 0);
  EXPECT_EQ(count, 0u);
}

TEST_F(PgDataFileTest, TablesAreTheOwnersAlone) {
  EXPECT_EQ(Query("SELECT count(*) FROM pg_class c, aclexplode(c.relacl) a"
                  " WHERE c.relname LIKE 'recmgr_%' AND a.grantee = 0"),
            "0");
  EXPECT_EQ(Query("SELECT count(*) FROM pg_class WHERE relname LIKE 'recmgr_%' AND relacl IS NULL"
                  " AND relkind = 'r'"),
            "0");
}

TEST_F(PgDataFileTest, ALostConnectionGivesAStatusAndTheNextCallReconnects) {
  // A name of its own, so that only this connection is ended.
  const std::string app = "recmgr_lost_" + std::to_string(getpid());
  std::unique_ptr<DataFile> file;
  std::string why;
  ASSERT_EQ(PgDataFile::Open(conninfo_ + " application_name=" + app, name_, file, why), 0) << why;
  Found at, found;
  ASSERT_EQ(file->Insert(Rec("BBBB012345"), 0, at), 0);
  // The database server ends the record manager's connection, as a restart
  // or a network fault would.
  EXPECT_EQ(Query("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
                  " WHERE application_name = '" +
                  app + "'"),
            "1");
  EXPECT_EQ(file->Find(0, Seek::kFirst, "", 0, found), kStatusIoError);
  ASSERT_EQ(file->Find(0, Seek::kFirst, "", 0, found), 0);
  EXPECT_EQ(found.id, at.id);
  EXPECT_EQ(file->Delete(at.id), 0);
  EXPECT_EQ(file->Delete(at.id), kStatusInvalidPositioning);
}

}  // namespace
}  // namespace recmgr
