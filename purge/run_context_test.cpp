// The run context with effects of the test's own: what the report counts,
// and which exit code the run keeps.
#include "purge/run_context.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Effects that change nothing and answer with the statuses they are given.
class ScriptedEffects : public RunEffects {
 public:
  bool OpenStore(NdxFile&, ConstStr) override { return true; }
  uint16_t DeleteRecord(BtrFile&, ConstStr) override { return Next(); }
  uint16_t LookUp(BtrFile&, ConstStr) override { return 4; }
  uint16_t MakeDurable(BtrFile&) override { return 0; }
  uint16_t DeleteAttachment(platform::DosDirectory&, const platform::DosEntry& file) override {
    paths.push_back(file.name);
    return Next();
  }
  bool PackStore(NdxFile&, int32_t& bytesAfter) override {
    ++packs;
    bytesAfter = 0;
    return packs == 1;
  }
  void NameRecord(ConstStr msgId) override { named.emplace_back(msgId.data(), Length(msgId)); }
  void NameAttachment(ConstStr name, ConstStr) override {
    named.emplace_back(name.data(), Length(name));
  }
  void NamePack(int32_t, int32_t) override { named.emplace_back("pack"); }

  std::vector<uint16_t> statuses;
  std::vector<std::string> paths;
  std::vector<std::string> named;  // what was named, in order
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
  for (const char* id : {"OLD01", "OLD02", "OLD03"}) run.DeleteRecord(none, ConstStr(id, 6));
  EXPECT_EQ(run.Report().recordsDeleted, 1u);
  EXPECT_EQ(run.Report().deleteFailures, 2u);

  // A file counts as deleted only when the delete succeeded; a missing or
  // read-only one is not.
  platform::DosDirectory dir;
  const auto entry = [](const char* name) { return platform::DosEntry{true, name, {}, {}, {}}; };
  EXPECT_EQ(run.DeleteAttachment(dir, entry("a.txt"), "A.TXT", "OLD01"), 0);
  EXPECT_EQ(run.DeleteAttachment(dir, entry("B.TXT"), "B.TXT", "OLD01"), 2);
  EXPECT_EQ(run.DeleteAttachment(dir, entry("C.TXT"), "C.TXT", "OLD02"), 5);
  EXPECT_EQ(effects.paths, (std::vector<std::string>{"a.txt", "B.TXT", "C.TXT"}));
  ASSERT_EQ(run.Report().filesDeleted.size(), 1u);
  EXPECT_EQ(run.Report().filesDeleted[0].name, "A.TXT");
  EXPECT_EQ(run.Report().filesDeleted[0].msgId, "OLD01");

  NdxFile store = kNilNdx;
  run.PackStore(store);
  EXPECT_EQ(effects.packs, 1);
  EXPECT_EQ(run.Exit(), ExitCode::kDone);
  // A pack that failed leaves the store not swept.
  run.PackStore(store);
  EXPECT_EQ(run.Exit(), ExitCode::kStoreNotSwept);
  // Only what was done is named; a pack is named whatever came of it (its
  // line is the run's own).
  EXPECT_EQ(effects.named, (std::vector<std::string>{"OLD01", "A.TXT", "pack", "pack"}));
}

TEST(RunContextTest, TheFirstCauseIsTheExitCode) {
  RunContext run;
  EXPECT_EQ(run.Exit(), ExitCode::kDone);
  run.Fail(ExitCode::kWriteFailed);
  run.Fail(ExitCode::kStoreNotSwept);
  EXPECT_EQ(run.Exit(), ExitCode::kWriteFailed);
}

}  // namespace
