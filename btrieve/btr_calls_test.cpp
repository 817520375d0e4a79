#include "btrieve/btr_calls.h"

#include <gtest/gtest.h>

#include <cstring>

#include "call_path/recmgr_test_support.h"
#include "platform/dos_process.h"
#include "platform/record_manager_link.h"
#include "record_manager/engine/data_file.h"
#include "storage/dos_storage.h"

namespace {

using recmgr::testing::ScopedEnv;
using recmgr::testing::ServerGuard;
using recmgr::testing::TempDir;

// A data file of records with a 4-byte name (key 0) and a 1-byte group
// (key 1, duplicates), 6 bytes or longer.
std::string MakeFile(const TempDir& dir) {
  recmgr::FileSpec spec;
  spec.record_length = 6;
  spec.variable = true;
  spec.keys.push_back({false, false, {{1, 4, recmgr::KeyType::kString}}});
  spec.keys.push_back({true, false, {{5, 1, recmgr::KeyType::kString}}});
  std::string why, path = dir.File("T.DAT");
  EXPECT_EQ(recmgr::DataFile::Create(path, spec, false, why), 0);
  std::unique_ptr<recmgr::DataFile> file;
  EXPECT_EQ(recmgr::DataFile::Open(path, file, why), 0);
  // Along key 0: AAAA BBBB CCCC DDDD; along key 1: CCCC DDDD (group 1), AAAA BBBB (group 2).
  for (std::string r : {"AAAA2.", "BBBB2.longer record", "CCCC1.", "DDDD1."}) {
    recmgr::Found at;
    EXPECT_EQ(file->Insert({reinterpret_cast<const uint8_t*>(r.data()), r.size()}, 0, at), 0);
  }
  return path;
}

// The text of s with its NUL, as a string argument.
ConstStr Text(const std::string& s) { return ConstStr(s.c_str(), s.size() + 1); }

class BtrCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitDosStorage();
    StartBtrCalls();
    platform::ResetRecordManagerLink();
    ResetBtrInterface();
    platform::SetDosVersion(5, 0);
    std::memset(data_, 0, sizeof data_);
    std::memset(key_, 0, sizeof key_);
    BtrCreate(f_, data_, sizeof data_, key_, sizeof key_);
  }
  void TearDown() override {
    BtrDispose(f_);
    platform::ResetRecordManagerLink();
  }
  std::string Name() { return std::string(data_, 4); }

  char data_[30];
  char key_[61];
  BtrFile f_ = nullptr;
};

TEST_F(BtrCallsTest, CreateZeroFillsAndRemembersTheBuffers) {
  EXPECT_EQ(f_->dataBuffer, data_);
  EXPECT_EQ(f_->dataSize, 30);
  EXPECT_EQ(f_->dataLength, 30);
  EXPECT_EQ(f_->keyBuffer, key_);
  EXPECT_EQ(f_->keySize, 61);
  EXPECT_EQ(f_->lastKey, 0);
  for (uint8_t b : f_->positionBlock) ASSERT_EQ(b, 0);
}

// The two classes at every boundary of the published lists, lock biases
// included: a code read wrongly would shorten a read or lose the last key.
TEST(BtrOperationClassTest, ReadAndNoKeyClassesAtTheirBoundaries) {
  struct Case {
    int16_t op;
    bool read;
    bool noKey;
  };
  const Case cases[] = {
      {0, false, true},    {1, false, true},    {2, false, false},   {3, false, false},
      {4, false, true},    {5, true, false},    {13, true, false},   {14, false, true},
      {22, false, true},   {23, true, false},   {24, true, true},    {25, false, true},
      {30, false, true},   {31, false, false},  {104, false, false}, {105, true, false},
      {113, true, false},  {114, false, false}, {122, false, false}, {123, true, false},
      {124, true, true},   {125, false, false}, {204, false, false}, {205, true, false},
      {213, true, false},  {214, false, false}, {223, true, false},  {224, true, true},
      {225, false, false}, {-1, false, false},  {305, false, false}, {324, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InReadClass(c.op), c.read) << c.op;
    EXPECT_EQ(InNoKeyClass(c.op), c.noKey) << c.op;
  }
}

TEST_F(BtrCallsTest, WithNoRecordManagerEveryCallIsStatus20) {
  TempDir dir;
  ScopedEnv nowhere("RECMGR_SOCKET", dir.File("none").c_str());
  ScopedEnv unshared("RECMGR_SHARED_SOCKET", nullptr);
  f_->dataLength = 7;
  for (int16_t op : {kBtrVersion, kBtrStop, kBtrDelete}) {
    EXPECT_EQ(BtrOp(f_, op, 0), RecordManagerInactive) << op;
    EXPECT_EQ(f_->dataLength, 7) << op;  // no call: nothing changed it
  }
  EXPECT_EQ(BtrOp(f_, kBtrGetFirst, 2), RecordManagerInactive);
  EXPECT_EQ(f_->dataLength, 30);  // a read sets the full size before the call
  EXPECT_EQ(f_->lastKey, 0);
  EXPECT_EQ(BtrStrOp(f_, kBtrOpen, "T.DAT", 0), RecordManagerInactive);
}

TEST_F(BtrCallsTest, KeyNumberRulesOfBtrOpAndBtrStrOp) {
  ServerGuard server;
  TempDir dir;
  std::string path = MakeFile(dir);
  // Open with key number -1 (an open mode): BtrStrOp keeps it as the last key.
  ASSERT_EQ(BtrStrOp(f_, kBtrOpen, Text(path), -1), 0);
  EXPECT_EQ(f_->lastKey, -1);
  // A successful Get Equal on key 1, then Get Next with -1 goes along key 1.
  ASSERT_EQ(BtrStrOp(f_, kBtrGetEqual, "1", 1), 0);
  EXPECT_EQ(Name(), "CCCC");
  EXPECT_EQ(f_->lastKey, 1);
  ASSERT_EQ(BtrOp(f_, kBtrGetNext, -1), 0);
  EXPECT_EQ(Name(), "DDDD");
  // A failed Get Equal on key 0 leaves the last key at 1.
  EXPECT_EQ(BtrStrOp(f_, kBtrGetEqual, "ZZZZ", 0), 4);
  EXPECT_EQ(f_->lastKey, 1);
  ASSERT_EQ(BtrOp(f_, kBtrGetNext, -1), 0);
  EXPECT_EQ(Name(), "AAAA");
  // Delete is of the no-key class for BtrOp, not for BtrStrOp.
  ASSERT_EQ(BtrOp(f_, kBtrDelete, 0), 0);
  EXPECT_EQ(f_->lastKey, 1);
  ASSERT_EQ(BtrOp(f_, kBtrGetNext, -1), 0);
  EXPECT_EQ(Name(), "BBBB");
  ASSERT_EQ(BtrStrOp(f_, kBtrDelete, "", 0), 0);
  EXPECT_EQ(f_->lastKey, 0);
}

TEST_F(BtrCallsTest, DataLengthAndKeyBufferAsEachOperationLeavesThem) {
  ServerGuard server;
  TempDir dir;
  std::string path = MakeFile(dir);
  ASSERT_EQ(BtrStrOp(f_, kBtrOpen, Text(path), 0), 0);
  ASSERT_EQ(BtrOp(f_, kBtrGetFirst, 0), 0);
  EXPECT_EQ(f_->dataLength, 6);  // the short record AAAA
  // Get Next sets the full buffer size first, so the longer record fits.
  ASSERT_EQ(BtrOp(f_, kBtrGetNext, 0), 0);
  EXPECT_EQ(f_->dataLength, 19);
  EXPECT_EQ(std::string(data_, 19), "BBBB2.longer record");
  // Delete leaves the length as the last call returned it.
  f_->dataLength = 11;
  ASSERT_EQ(BtrOp(f_, kBtrDelete, 0), 0);
  EXPECT_EQ(f_->dataLength, 11);
  // BtrStrOp clears the whole key buffer before the key goes in; an empty key
  // sends zero bytes only.
  std::memset(key_, 'x', sizeof key_);
  EXPECT_EQ(BtrStrOp(f_, kBtrGetEqual, "", 0), 4);
  for (char c : key_) ASSERT_EQ(c, 0);
  std::memset(key_, 'x', sizeof key_);
  EXPECT_EQ(BtrStrOp(f_, kBtrGetEqual, "CC", 0), 4);
  EXPECT_EQ(std::string(key_, 3), std::string("CC\0", 3));
  for (size_t i = 2; i < sizeof key_; ++i) ASSERT_EQ(key_[i], 0);
  // A successful read returns the record's key into the key buffer.
  ASSERT_EQ(BtrStrOp(f_, kBtrGetEqual, "DDDD", 0), 0);
  EXPECT_EQ(std::string(key_, 5), std::string("DDDD\0", 5));
}

TEST_F(BtrCallsTest, TheMultiUserTestIsMadeOnceAndNotUnderDos2) {
  ServerGuard shared(ServerGuard::kMultiUser);
  TempDir dir;
  ScopedEnv nowhere("RECMGR_SOCKET", dir.File("none").c_str());
  std::string path = MakeFile(dir);
  // DOS 2: no multiplex interrupt, so the single-user path, where nobody is.
  platform::SetDosVersion(2, 11);
  EXPECT_EQ(BtrOp(f_, kBtrVersion, 0), RecordManagerInactive);
  platform::SetDosVersion(5, 0);
  EXPECT_EQ(BtrOp(f_, kBtrVersion, 0), RecordManagerInactive);  // the test is not repeated
  // A new run under DOS 5 finds the multi-user record manager.
  ResetBtrInterface();
  platform::ResetRecordManagerLink();
  ASSERT_EQ(BtrOp(f_, kBtrVersion, 0), 0);
  EXPECT_EQ(f_->dataLength, 5);
  ASSERT_EQ(BtrStrOp(f_, kBtrOpen, Text(path), 0), 0);
  ASSERT_EQ(BtrOp(f_, kBtrGetFirst, 0), 0);
  EXPECT_EQ(Name(), "AAAA");
}

// Over the shared region a call is encoded straight into the region and its
// answer decoded there. A server killed between two calls leaves the next
// call undelivered in the dead server's region: it goes again, whole, to the
// server that took the socket since, and its answer still lands in the
// caller's buffers alone.
TEST_F(BtrCallsTest, ACallAfterItsServerWasKilledGoesWholeToTheNextServer) {
  ServerGuard server;
  TempDir dir;
  std::string path = MakeFile(dir);
  ASSERT_EQ(BtrOp(f_, kBtrVersion, 0), 0);
  ASSERT_EQ(f_->dataLength, 5);
  const std::string version(data_, 5);
  ASSERT_EQ(BtrStrOp(f_, kBtrOpen, Text(path), 0), 0);
  server.Kill();
  ASSERT_TRUE(server.Start());
  std::memset(data_, 'x', sizeof data_);
  ASSERT_EQ(BtrOp(f_, kBtrVersion, 0), 0);
  EXPECT_EQ(f_->dataLength, 5);
  EXPECT_EQ(std::string(data_, 5), version);
  for (size_t i = 5; i < sizeof data_; ++i) ASSERT_EQ(data_[i], 'x') << i;
  // The new server never opened the file: the old position block names
  // nothing there.
  EXPECT_EQ(BtrOp(f_, kBtrGetFirst, 0), 3);
  ASSERT_EQ(BtrStrOp(f_, kBtrOpen, Text(path), 0), 0);
  ASSERT_EQ(BtrOp(f_, kBtrGetFirst, 0), 0);
  EXPECT_EQ(Name(), "AAAA");
}

}  // namespace
