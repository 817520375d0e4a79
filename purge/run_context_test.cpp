// The run context with effects of the test's own: what the report counts,
// and which exit code the run keeps.
#include "purge/run_context.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Effects that change nothing and answer with the statuses they are given.
class ScriptedEffects : public RunEffects {
 public:
  uint16_t DeleteRecord(BtrFile&) override { return Next(); }
  uint16_t DeleteAttachment(ConstStr path) override {
    paths.emplace_back(path.data(), Length(path));
    return Next();
  }
  void PackStore(NdxFile&) override { ++packs; }

  std::vector<uint16_t> statuses;
  std::vector<std::string> paths;
  int packs = 0;

 private:
  uint16_t Next() {
    const uint16_t s = statuses.front();
    statuses.erase(statuses.begin());
    return s;
  }
};

TEST(RunContextTest, OnlyWhatTheEffectsDidIsCountedAsDone) {
  RunContext run;
  ScriptedEffects effects;
  run.UseEffects(effects);
  effects.statuses = {0, 85, 18, 0, 2, 5};
  BtrFile none = nullptr;
  for (int i = 0; i < 3; ++i) run.DeleteRecord(none);
  EXPECT_EQ(run.Report().recordsDeleted, 1u);
  EXPECT_EQ(run.Report().deleteFailures, 2u);

  // A file counts as deleted only when the delete succeeded; a missing or
  // read-only one is not.
  EXPECT_EQ(run.DeleteAttachment("MAIL\\A.TXT", "A.TXT", "OLD01"), 0);
  EXPECT_EQ(run.DeleteAttachment("MAIL\\B.TXT", "B.TXT", "OLD01"), 2);
  EXPECT_EQ(run.DeleteAttachment("MAIL\\C.TXT", "C.TXT", "OLD02"), 5);
  EXPECT_EQ(effects.paths, (std::vector<std::string>{"MAIL\\A.TXT", "MAIL\\B.TXT", "MAIL\\C.TXT"}));
  ASSERT_EQ(run.Report().filesDeleted.size(), 1u);
  EXPECT_EQ(run.Report().filesDeleted[0].name, "A.TXT");
  EXPECT_EQ(run.Report().filesDeleted[0].msgId, "OLD01");

  NdxFile store = kNilNdx;
  run.PackStore(store);
  EXPECT_EQ(effects.packs, 1);
}

TEST(RunContextTest, TheFirstCauseIsTheExitCode) {
  RunContext run;
  EXPECT_EQ(run.Exit(), ExitCode::kDone);
  run.Fail(ExitCode::kWriteFailed);
  run.Fail(ExitCode::kStoreNotSwept);
  EXPECT_EQ(run.Exit(), ExitCode::kWriteFailed);
}

}  // namespace
