#include "record_manager/data_file.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "call_path/codes.h"
#include "call_path/recmgr_test_support.h"

namespace recmgr {
namespace {

using testing::TempDir;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

FileSpec SixByteKey() {
  FileSpec spec;
  spec.record_length = 10;
  spec.keys.push_back({false, false, {{1, 6, KeyType::kString}}});
  return spec;
}

// Runs sql on the file with a connection of its own.
void Sql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

class DataFileTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeFile(); }
  void MakeFile() {
    std::string why;
    std::filesystem::remove(file_);
    ASSERT_EQ(DataFile::Create(file_, SixByteKey(), false, why), 0) << why;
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
      if (c.old_file) Sql(file_, "DELETE FROM recmgr_meta WHERE name = 'last_id';");
      // An old file knows only its records: an id above them may come again
      // once, but from the first insert on the file keeps its own count.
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

}  // namespace
}  // namespace recmgr
