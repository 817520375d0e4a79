// Packing a store of 65535 records (about 100 MB, half of them deleted),
// shuffled and in name order, against cp of the same file in the same run.
// Each of 7 runs packs a fresh copy right after a cp (and sync) of it; the
// line gives the best times, and the ratio of each pack to its own cp + sync
// at its best and its median, with the commits the pack's waves need and the
// record bytes its journal keeps.
//
//   bench_ndx_pack [DIR]   DIR receives the stores and is kept (default: a
//                          fresh temporary folder, removed at the end).
#include "bench/ndx/ndx_bench_data.h"
#include "indexed_file/ndx_journal_plan.h"
#include "indexed_file/ndx_open.h"
#include "indexed_file/ndx_pack.h"
#include "indexed_file/ndx_repair.h"
#include "storage/dos_storage.h"

namespace {

using namespace ndx_bench;

// cp of the file, and cp followed by putting the copy on the disk (the pack
// commits what it moved; cp alone leaves its writes in the cache).
void Copy(const std::filesystem::path& from, const std::filesystem::path& to, double& cp,
          double& synced) {
  std::filesystem::remove(to);
  const auto start = Clock::now();
  Shell("cp '" + from.string() + "' '" + to.string() + "'");
  cp = Seconds(start);
  Shell("sync '" + to.string() + "'");
  synced = Seconds(start);
}

// The pack's plan, for its figures: the commits between waves and the record
// bytes kept in the journal.
PackPlan Plan(const std::filesystem::path& file) {
  const std::string name = file.string();
  NdxFile f = kNilNdx;
  PackPlan plan;
  if (OpenNdx(f, ConstStr(name.c_str(), name.size() + 1))) {
    MakePackPlan(NdxAddress(f), plan);
    CloseNdx(f);
  }
  return plan;
}

double Pack(const std::filesystem::path& file) {
  const std::string name = file.string();
  const auto start = Clock::now();
  NdxFile f = kNilNdx;
  if (!OpenNdx(f, ConstStr(name.c_str(), name.size() + 1))) {
    std::fprintf(stderr, "bench: %s does not open\n", name.c_str());
    std::exit(1);
  }
  PackNdx(f);
  CloseNdx(f);
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  StartNdxRepair();
  InitDosStorage();
  const std::filesystem::path dir = Folder(argc, argv, "bench_ndx_pack");
  const std::filesystem::path store = dir / "e-mail.msg", copy = dir / "copy.msg";
  constexpr int kRuns = 7;
  for (bool nameOrder : {false, true}) {
    const std::string bytes = MakeStore(65535, true, nameOrder);
    double pack = 1e9, cp = 1e9, synced = 1e9;
    std::vector<double> ratios;
    for (int i = 0; i < kRuns; ++i) {
      Put(store, bytes);
      double c = 0, s = 0;
      Copy(store, copy, c, s);
      const double p = Pack(store);
      pack = std::min(pack, p);
      cp = std::min(cp, c);
      synced = std::min(synced, s);
      ratios.push_back(p / s);
    }
    std::sort(ratios.begin(), ratios.end());
    Put(store, bytes);
    const PackPlan plan = Plan(store);
    std::printf(
        "pack of 65535 records (%.1f MB, half deleted, %s): %.3f s; cp %.3f s (ratio %.2f); "
        "cp + sync %.3f s (ratio %.2f); per run against cp + sync: min %.2f, median %.2f; "
        "%u commits between moves, %.1f MB kept in the journal\n",
        static_cast<double>(bytes.size()) / 1e6, nameOrder ? "name order" : "shuffled", pack, cp,
        pack / cp, synced, pack / synced, ratios.front(), ratios[kRuns / 2], plan.commits,
        static_cast<double>(plan.keptBytes) / 1e6);
  }
  std::error_code ignored;
  std::filesystem::remove(copy, ignored);
  Done(argc, dir);
  return 0;
}
