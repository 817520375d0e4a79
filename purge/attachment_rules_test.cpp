// The decision on an attachment, made on what its name is in the store's
// directory when it is asked, not on what a listing of the directory said.
#include "purge/attachment_rules.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "dos/file_handles.h"
#include "dos/files.h"
#include "tests/support/test_temp_root.h"

namespace {

namespace fs = std::filesystem;

// The store's directory is the current one, a fresh one per test, holding a
// data base and a few attachments.
class AttachmentRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartFiles();
    previous_ = fs::current_path();
    dir_ = test_support::MakeTestDirectory("rules");
    ASSERT_FALSE(dir_.empty());
    fs::current_path(dir_);
    for (const char* f : {"DATA.DAT", "a.txt", "B.TXT", "kept.doc"}) std::ofstream(f) << f;
    rules_.NoteRunFiles(kNilNdx, "DATA.DAT");
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }
  KeepReason Decide(const char* name, platform::DosEntry& file) {
    std::string keptBy;
    return rules_.MayDeleteAttachment(ConstStr(name, std::strlen(name) + 1), file, keptBy);
  }

  fs::path previous_, dir_;
  AttachmentRules rules_;
};

TEST_F(AttachmentRulesTest, ANameIsDecidedOnAsItStandsWhenAsked) {
  platform::DosEntry file;
  // A miss reads the directory's listing.
  ASSERT_EQ(Decide("NOFILE.TXT", file), KeepReason::kNone);
  EXPECT_FALSE(file.exists);
  // Another case of a stray file: it may go, under its own name.
  ASSERT_EQ(Decide("b.txt", file), KeepReason::kNone);
  ASSERT_TRUE(file.exists);
  EXPECT_EQ(file.name, "B.TXT");
  EXPECT_EQ(Decide("data.dat", file), KeepReason::kUsedByRun);

  // Replaced since the listing by another name of the data base, a hard link
  // and then a symbolic one: the file the run uses, under any spelling.
  fs::remove("a.txt");
  fs::create_hard_link("DATA.DAT", "a.txt");
  EXPECT_EQ(Decide("A.TXT", file), KeepReason::kUsedByRun);
  EXPECT_EQ(file.name, "a.txt");
  fs::remove("a.txt");
  fs::create_symlink("DATA.DAT", "a.txt");
  EXPECT_EQ(Decide("a.txt", file), KeepReason::kUsedByRun);
  EXPECT_EQ(Decide("A.TXT", file), KeepReason::kUsedByRun);

  // Removed since the listing: nothing to delete, under either spelling.
  fs::remove("B.TXT");
  EXPECT_EQ(Decide("b.txt", file), KeepReason::kNone);
  EXPECT_FALSE(file.exists);
  // Made since the listing under another case: not found, nothing deleted.
  std::ofstream("NEW.TXT") << "new";
  EXPECT_EQ(Decide("new.txt", file), KeepReason::kNone);
  EXPECT_FALSE(file.exists);
  EXPECT_TRUE(fs::exists("NEW.TXT"));
  // Not plain: never looked up.
  EXPECT_EQ(Decide("..\\a.txt", file), KeepReason::kNotPlainName);
  EXPECT_FALSE(file.exists);
}

}  // namespace
