// Packing a store of 65535 records (about 100 MB, half of them deleted),
// shuffled and in name order, against cp of the same file in the same run.
//
//   bench_ndx_pack [DIR]   DIR receives the stores and is kept (default: a
//                          fresh temporary folder, removed at the end).
#include "bench/ndx/ndx_bench_data.h"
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
  cp = std::min(cp, Seconds(start));
  Shell("sync '" + to.string() + "'");
  synced = std::min(synced, Seconds(start));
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
  for (bool nameOrder : {false, true}) {
    const std::string bytes = MakeStore(65535, true, nameOrder);
    double cp = 1e9, synced = 1e9;
    const double pack = Best(store, bytes, 3, [&] {
      Copy(store, copy, cp, synced);
      return Pack(store);
    });
    std::printf(
        "pack of 65535 records (%.1f MB, half deleted, %s): %.3f s; cp %.3f s (ratio %.2f); "
        "cp + sync %.3f s (ratio %.2f)\n",
        static_cast<double>(bytes.size()) / 1e6, nameOrder ? "name order" : "shuffled", pack, cp,
        pack / cp, synced, pack / synced);
  }
  std::error_code ignored;
  std::filesystem::remove(copy, ignored);
  Done(argc, dir);
  return 0;
}
