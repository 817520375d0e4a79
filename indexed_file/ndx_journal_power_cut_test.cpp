// A power cut at any point of a pack, or of the opening that finishes it,
// loses nothing: the disk keeps what a sync made durable and any part of the
// rest, sectors torn and reordered, names created or deleted or not.
#include <map>
#include <random>
#include <string>
#include <vector>

#include "indexed_file/ndx_journal_plan.h"
#include "indexed_file/ndx_test_support.h"
#include "platform/fault_file_system.h"
#include "tools/ndx_check.h"

namespace {

int damageCalls = 0;
void NoteDamage(NdxFile&) { ++damageCalls; }

// 200 slots of records of many sizes, about half of them deleted, some with
// room to spare: moves clear of their old places, onto them, from where the
// new index goes and from behind the end of the packed store.
NdxImage HalfDeleted() {
  std::mt19937 random(19);
  std::vector<NdxAreaPart> area;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "M" + std::to_string(1000 + i);
    const std::string body(20 + random() % 700, static_cast<char>('a' + i % 26));
    const uint32_t capacity = random() % 4 == 0 ? 900 : 0;
    const NdxEntryForm entry = random() % 2 == 0 ? NdxEntryForm::kDeleted : NdxEntryForm::kNamed;
    area.push_back(
        Rec(name, {T(body), L({NdxValue::Attachment(name + ".TXT")})}, capacity, 'O', entry));
  }
  return Store(std::move(area));
}

class NdxPowerCutTest : public NdxTest {
 protected:
  void SetUp() override {
    NdxTest::SetUp();
    damageCalls = 0;
    NdxDamaged = NoteDamage;
  }
  void TearDown() override {
    platform::SetFileSystem(nullptr);
    NdxPackWaveBytes = kWaveBytes;
    NdxTest::TearDown();
  }

  // The promise after a crash and the opening that follows it: the store
  // opens without the repair, every record that was live before the pack is
  // there with the same bytes, no other (no deleted one) is, the check of
  // `ndx check` finds nothing, and the journal is gone.
  void ExpectNothingLost(const std::string& what) {
    SCOPED_TRACE(what);
    reports_.clear();
    damageCalls = 0;
    // Through the crash mode as well, only so that its commits are not
    // waited for on the host's disk.
    platform::FaultFileSystem quick;
    quick.TraceCrashes();
    platform::SetFileSystem(&quick);
    const bool opened = OpenNdx(f_, kStoreName);
    if (opened) CloseNdx(f_);
    platform::SetFileSystem(nullptr);
    ASSERT_TRUE(opened);
    EXPECT_EQ(damageCalls, 0) << "the repair ran";
    EXPECT_TRUE(reports_.messages().empty()) << reports_.messages().front();
    const std::string bytes = FileBytes();
    EXPECT_EQ(RecordsOf(bytes), live_);
    const NdxCheckResult check = CheckNdxBytes(bytes);
    EXPECT_TRUE(check.problems.empty()) << check.problems.front();
    EXPECT_FALSE(std::filesystem::exists("STORE.JNL"));
  }

  // Packs the store under the crash mode and checks every crash point of the
  // pack, each with seeds states, and for each of those states finishingCuts
  // crash states of the opening that finishes it; returns the states checked.
  uint64_t CutEverywhere(uint32_t sector, uint32_t seeds, uint32_t finishingCuts) {
    const std::string pristine = Build(HalfDeleted());
    live_ = RecordsOf(pristine);
    PutFile(pristine);
    platform::FaultFileSystem pack;
    pack.TraceCrashes(sector);
    platform::SetFileSystem(&pack);
    EXPECT_TRUE(OpenNdx(f_, kStoreName));
    PackNdx(f_);
    CloseNdx(f_);
    platform::SetFileSystem(nullptr);
    EXPECT_TRUE(reports_.messages().empty()) << reports_.messages().front();
    EXPECT_EQ(RecordsOf(FileBytes()), live_);
    platform::CrashTrace& trace = *pack.Trace();
    uint64_t states = 0;
    for (uint32_t point = 0; point <= trace.Points(); ++point) {
      // Seed 0 keeps only what was synced, 1 all that was written; a point
      // with nothing unsynced has only the one state.
      const uint32_t n = trace.Choices(point) == 0 ? 1 : seeds;
      for (uint32_t seed = 0; seed < n; ++seed) {
        const std::string what = "a power cut after change " + std::to_string(point) + " of " +
                                 std::to_string(trace.Points()) + " of the pack, seed " +
                                 std::to_string(seed);
        SCOPED_TRACE(what);
        EXPECT_TRUE(trace.Write(point, seed));
        // The opening after the cut, traced so that it can be cut short
        // anywhere too (after none of its changes: the crash state itself).
        platform::FaultFileSystem finish;
        finish.TraceCrashes(sector);
        platform::SetFileSystem(&finish);
        const bool opened = OpenNdx(f_, kStoreName);
        if (opened) CloseNdx(f_);
        platform::SetFileSystem(nullptr);
        EXPECT_TRUE(opened);
        platform::CrashTrace& again = *finish.Trace();
        // The crash state itself, then a few cuts of its finishing, each at
        // a point and with a seed of their own.
        std::mt19937 pick(point * 131 + seed);
        for (uint32_t k = 0; k <= finishingCuts; ++k) {
          const uint32_t cut = k == 0 ? 0 : 1 + pick() % std::max<uint32_t>(again.Points(), 1);
          const uint64_t s = k == 0 ? 0 : pick();
          EXPECT_TRUE(again.Write(std::min(cut, again.Points()), s));
          ExpectNothingLost("and after change " + std::to_string(cut) + " of " +
                            std::to_string(again.Points()) + " of its finishing, seed " +
                            std::to_string(s));
          ++states;
          if (HasFailure()) return states;
        }
      }
    }
    return states;
  }

  std::map<std::string, std::string> live_;
};

// Every crash point of a pack and of its finishing, with sectors of 512
// bytes and of 4 KiB, waves of each form: a commit wherever a move reaches an
// old place still needed, the bytes of such records in the journal (a small
// store never fills a wave), and both mixed.
TEST_F(NdxPowerCutTest, APowerCutAnywhereInThePackOrItsFinishingLosesNothing) {
  struct Case {
    const char* what;
    int64_t waveBytes;
    uint32_t sector;
  } const cases[] = {
      {"commits only, 512-byte sectors", 0, 512},
      {"kept bytes only, 512-byte sectors", kWaveBytes, 512},
      {"both, 4 KiB sectors", 2048, 4096},
      {"both, 512-byte sectors", 2048, 512},
  };
  uint64_t states = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NdxPackWaveBytes = c.waveBytes;
    const uint64_t n = CutEverywhere(c.sector, 16, 5);
    std::printf("%s: %llu crash states checked\n", c.what, static_cast<unsigned long long>(n));
    states += n;
    if (HasFailure()) return;
  }
  std::printf("%llu crash states checked in all\n", static_cast<unsigned long long>(states));
  EXPECT_GT(states, 1000u);
}

}  // namespace
