// A power cut at any point of the store's writes outside a pack loses
// nothing either: the index written at close, the rebuild of a store flagged
// "G" or found damaged, and the records a rebuild writes again under a new
// name. After any state such a cut may leave, and a cut of the opening that
// follows, the store opens with at most the rebuild that its flag "G" asks
// for, holds every record it held byte for byte, brings back no deleted one,
// and passes the check of `ndx check`; and no question is asked that a run
// without a person could not answer.
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "indexed_file/ndx_test_support.h"
#include "platform/clock.h"
#include "platform/fault_file_system.h"
#include "tools/ndx_check.h"

namespace {

int damageCalls = 0;
void RebuildCounted(NdxFile& f) {
  ++damageCalls;
  RepairNdx(f);
}
int truncateQuestions = 0;
bool NeverTruncate() {
  ++truncateQuestions;
  return false;
}

// 60 slots of records of many sizes: about a third deleted in the index
// while their heads still say "O" (as the other programs of the mail system
// delete a message), a few abandoned copies ("G"), some slots with room to
// spare.
std::vector<NdxAreaPart> Mixed() {
  std::mt19937 random(7);
  std::vector<NdxAreaPart> area;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "M" + std::to_string(1000 + i);
    const std::string body(20 + random() % 500, static_cast<char>('a' + i % 26));
    const uint32_t capacity = random() % 4 == 0 ? 700 : 0;
    const uint32_t form = random() % 12;
    const char flag = form == 0 ? 'G' : 'O';
    const NdxEntryForm entry = form < 4 ? NdxEntryForm::kDeleted : NdxEntryForm::kNamed;
    area.push_back(
        Rec(name, {T(body), L({NdxValue::Attachment(name + ".TXT")})}, capacity, flag, entry));
  }
  return area;
}

// What the records found differ in from those expected: the names of those
// that are missing, came back or changed; empty when they agree.
std::string Differences(const std::map<std::string, std::string>& found,
                        const std::map<std::string, std::string>& expected) {
  std::string missing, back, changed;
  for (const auto& [name, bytes] : expected) {
    auto it = found.find(name);
    if (it == found.end()) {
      missing += " " + name;
    } else if (it->second != bytes) {
      changed += " " + name;
    }
  }
  for (const auto& [name, bytes] : found) {
    if (!expected.contains(name)) back += " " + name;
  }
  std::string out;
  if (!missing.empty()) out += "missing:" + missing + "; ";
  if (!back.empty()) out += "not expected:" + back + "; ";
  if (!changed.empty()) out += "other bytes:" + changed;
  return out;
}

// A record's fields: its bytes behind the text that holds its flag and name.
std::string FieldsOf(const std::string& block) {
  const size_t end = block.find(
      "\xFD"
      "E",
      8);
  return end == std::string::npos ? block : block.substr(end);
}

// TRUE when block holds the fields of one of records.
bool IsCopyOfOneOf(const std::string& block, const std::map<std::string, std::string>& records) {
  for (const auto& [name, bytes] : records) {
    if (FieldsOf(bytes) == FieldsOf(block)) return true;
  }
  return false;
}

class NdxWritePowerCutTest : public NdxTest {
 protected:
  void SetUp() override {
    NdxTest::SetUp();
    // The names a rebuild makes for duplicates come from the clock.
    platform::SetPinnedTime(14, 5, 9, 37);
    damageCalls = truncateQuestions = 0;
    NdxDamaged = RebuildCounted;
    truncate_ = TruncateAnswer;
    TruncateAnswer = NeverTruncate;
  }
  void TearDown() override {
    platform::SetFileSystem(nullptr);
    TruncateAnswer = truncate_;
    platform::SetPinnedTime(255, 0, 0, 0);
    NdxTest::TearDown();
  }

  // One write path: the store it starts from and what it does to it.
  struct Path {
    const char* what;
    std::string store;
    std::function<void()> run;
    bool damaged = false;  // the store needs its repair before the path runs
    // A cut between the copies' turning up and the flag "O" leaves a renamed
    // record in both places, and the next rebuild renames the old copy again:
    // the record may then be there twice, under two names.
    bool renamesTwice = false;
  };

  // The promise after a power cut and the openings that follow it: the store
  // opens, with the rebuild only when the cut left it flagged "G" (or it was
  // damaged before), asks no question, reports no damage it did not have,
  // holds exactly the records the whole path leaves, except that a record
  // the path deletes is there with its old bytes or not at all, and passes
  // the check.
  void ExpectNothingLost(const Path& path, char flag, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(truncateQuestions, 0) << "a question was asked";
    if (!path.damaged && flag != kAbandonedFlag) {
      EXPECT_EQ(damageCalls, 0) << "the repair ran";
    }
    if (!path.damaged) {
      for (const std::string& m : reports_.messages()) {
        EXPECT_EQ(m.find("corrupted"), std::string::npos) << m;
        EXPECT_EQ(m.find("illegal"), std::string::npos) << m;
        EXPECT_EQ(m.find("irreparably"), std::string::npos) << m;
      }
    }
    const std::string bytes = FileBytes();
    std::map<std::string, std::string> records = RecordsOf(bytes);
    for (const auto& [name, old] : maybe_) {
      auto it = records.find(name);
      if (it == records.end()) continue;
      EXPECT_EQ(it->second, old) << name << " kept with other bytes";
      records.erase(it);
    }
    if (path.renamesTwice) {
      for (auto it = records.begin(); it != records.end();) {
        const bool again = !after_.contains(it->first) && IsCopyOfOneOf(it->second, after_);
        it = again ? records.erase(it) : std::next(it);
      }
    }
    EXPECT_EQ(Differences(records, after_), "");
    const NdxCheckResult check = CheckNdxBytes(bytes);
    EXPECT_TRUE(check.problems.empty()) << check.problems.front();
  }

  // Opens the store and closes it again, under fs when it is given (its
  // commits are then not waited for on the host's disk either way).
  bool OpenAndClose(platform::FaultFileSystem* fs) {
    platform::FaultFileSystem quick;
    if (fs == nullptr) {
      quick.TraceCrashes();
      fs = &quick;
    }
    platform::SetFileSystem(fs);
    const bool opened = OpenNdx(f_, kStoreName);
    if (opened) CloseNdx(f_);
    platform::SetFileSystem(nullptr);
    return opened;
  }

  // Runs path under the crash mode and checks every crash point of it, each
  // with seeds states, and for each of those states finishingCuts crash
  // states of the opening that follows; returns the states checked.
  uint64_t CutEverywhere(const Path& path, uint32_t sector, uint32_t seeds,
                         uint32_t finishingCuts) {
    parts_ = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    const std::map<std::string, std::string> before = RecordsOf(path.store);
    // What the path leaves when nothing cuts it short.
    PutFile(path.store);
    path.run();
    after_ = RecordsOf(FileBytes());
    for (const auto& [name, bytes] : before) {
      if (!after_.contains(name)) maybe_[name] = bytes;
    }
    EXPECT_TRUE(CheckNdxBytes(FileBytes()).problems.empty());

    reports_.clear();
    PutFile(path.store);
    platform::FaultFileSystem traced;
    traced.TraceCrashes(sector);
    platform::SetFileSystem(&traced);
    path.run();
    platform::SetFileSystem(nullptr);
    if (!path.damaged) {
      EXPECT_EQ(RecordsOf(FileBytes()), after_);
    }
    platform::CrashTrace& trace = *traced.Trace();
    uint64_t states = 0;
    for (uint32_t point = 0; point <= trace.Points(); ++point) {
      // Seed 0 keeps only what was synced, 1 all that was written; a point
      // with nothing unsynced has only the one state.
      const uint32_t n = trace.Choices(point) == 0 ? 1 : seeds;
      for (uint32_t seed = 0; seed < n; ++seed) {
        const std::string what = "a power cut after change " + std::to_string(point) + " of " +
                                 std::to_string(trace.Points()) + ", seed " + std::to_string(seed);
        SCOPED_TRACE(what);
        EXPECT_TRUE(trace.Write(point, seed));
        const char flag = FileFlag();
        reports_.clear();
        damageCalls = truncateQuestions = 0;
        platform::FaultFileSystem next;
        next.TraceCrashes(sector);
        EXPECT_TRUE(OpenAndClose(&next));
        ExpectNothingLost(path, flag, "the opening after the cut");
        ++states;
        if (Failed()) return states;
        platform::CrashTrace& again = *next.Trace();
        std::mt19937 pick(point * 131 + seed);
        for (uint32_t k = 1; k <= finishingCuts && again.Points() > 0; ++k) {
          const uint32_t cut = 1 + pick() % again.Points();
          const uint64_t s = pick();
          EXPECT_TRUE(again.Write(cut, s));
          const char cutFlag = FileFlag();
          reports_.clear();
          damageCalls = truncateQuestions = 0;
          EXPECT_TRUE(OpenAndClose(nullptr));
          ExpectNothingLost(path, cutFlag,
                            "and after change " + std::to_string(cut) + " of " +
                                std::to_string(again.Points()) + " of that opening, seed " +
                                std::to_string(s));
          ++states;
          if (Failed()) return states;
        }
      }
    }
    return states;
  }

  bool Failed() const {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() >
           parts_;
  }

  static char FileFlag() {
    const std::string bytes = FileBytes();
    return bytes.size() > kStateFlagOffset ? bytes[kStateFlagOffset] : '\0';
  }

  // Deletes the named record at entry i of the open store's index as the
  // other programs of the mail system do: its entry loses its name and its
  // length and goes to the end of the index, with the deleted ones.
  void DeleteEntry(uint16_t i) {
    IndexEntry e{};
    int16_t kind = 0;
    GetElmt(D()->index, i, &e, sizeof e, kind);
    Delete(D()->index, i, 1);
    std::memset(e.recName, 0, sizeof e.recName);
    e.length = 0;
    InsertBytes(&e, sizeof e, kIndexEntryKind, D()->index, ListLength(D()->index) + 1);
    D()->dirty = true;
  }

  std::map<std::string, std::string> after_, maybe_;
  bool (*truncate_)() = nullptr;
  int parts_ = 0;  // the test's results when the path began
};

std::string StoreOf(std::vector<NdxAreaPart> area, char fileFlag = 'O', bool index = true) {
  NdxImage image = Store(std::move(area));
  image.fileFlag = fileFlag;
  image.writeIndex = index;
  std::string bytes, error;
  EXPECT_TRUE(BuildNdxImage(image, bytes, error)) << error;
  return bytes;
}

TEST_F(NdxWritePowerCutTest, APowerCutAnywhereInAnIndexWriteOrARebuildLosesNothing) {
  // A record that runs into the end of the file, as a torn write leaves it.
  std::vector<NdxAreaPart> torn = Mixed();
  torn.push_back(Raw(EncodeRecordBlock(Rec("M2000", {T("cut short")}).record).substr(0, 17)));
  // Two records of one name, and one whose name holds two blanks in a row:
  // both are written again under their new names.
  std::vector<NdxAreaPart> renamed = Mixed();
  renamed.push_back(Rec("M1004", {T("a second M1004")}, 0, 'O', NdxEntryForm::kNone));
  renamed.insert(renamed.begin() + 30,
                 Rec("M1040", {T("a second M1040")}, 0, 'O', NdxEntryForm::kNone));

  const auto openClose = [this] {
    ASSERT_TRUE(OpenNdx(f_, kStoreName));
    CloseNdx(f_);
  };
  const Path paths[] = {
      {"the index written at close after a record was deleted", StoreOf(Mixed()),
       [this] {
         ASSERT_TRUE(OpenNdx(f_, kStoreName));
         DeleteEntry(7);
         CloseNdx(f_);
       }},
      {"the index written at close as it was", StoreOf(Mixed()),
       [this] {
         ASSERT_TRUE(OpenNdx(f_, kStoreName));
         D()->dirty = true;
         CloseNdx(f_);
       }},
      {"the rebuild of a store flagged G", StoreOf(Mixed(), 'G'), openClose},
      {"the rebuild of a store whose last record runs into the end", StoreOf(torn, 'O', false),
       openClose, true},
      {"the rebuild that writes records again under new names", StoreOf(renamed, 'G'), openClose,
       false, true},
  };
  struct Sector {
    const char* what;
    uint32_t bytes;
  } const sectors[] = {{"512-byte sectors", 512}, {"4 KiB sectors", 4096}};
  uint64_t states = 0;
  for (const Path& path : paths) {
    for (const Sector& sector : sectors) {
      SCOPED_TRACE(std::string(path.what) + ", " + sector.what);
      after_.clear();
      maybe_.clear();
      const uint64_t n = CutEverywhere(path, sector.bytes, 16, 3);
      std::printf("%s, %s: %llu crash states checked\n", path.what, sector.what,
                  static_cast<unsigned long long>(n));
      states += n;
      if (HasFailure()) return;
    }
  }
  std::printf("%llu crash states checked in all\n", static_cast<unsigned long long>(states));
  EXPECT_GT(states, 500u);
}

}  // namespace
