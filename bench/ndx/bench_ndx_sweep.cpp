// The sweep with its pack on stores of 32768 and 65535 records (half of them
// deleted), shuffled and in name order: the time should double, not grow
// fourfold. The data base holds none of the messages, so every message's
// attachments are looked for: the most work a sweep can have.
//
//   bench_ndx_sweep [DIR]   DIR receives the stores and is kept (default: a
//                           fresh temporary folder, removed at the end).
// The figures go to standard error; the sweep's own lines to standard output.
#include "bench/ndx/ndx_bench_data.h"
#include "dos/files.h"
#include "indexed_file/ndx_repair.h"
#include "purge/sweep_message_store.h"
#include "storage/dos_storage.h"
#include "text/conversions.h"
#include "text/text_streams.h"

// In place of the data base: no message is known.
uint16_t LookUpMessage(ConstStr) { return 4; }

int main(int argc, char** argv) {
  using namespace ndx_bench;
  StartNdxRepair();
  StartFiles();
  StartTextStreams();
  StartConversions();
  InitDosStorage();
  const std::filesystem::path dir = Folder(argc, argv, "bench_ndx_sweep");
  std::filesystem::current_path(dir);  // attachments are looked for here
  for (bool nameOrder : {false, true}) {
    double t[2];
    const uint32_t sizes[2] = {32768, 65535};
    for (int k = 0; k < 2; ++k) {
      const std::string bytes = MakeStore(sizes[k], true, nameOrder);
      t[k] = Best(dir / "e-mail.msg", bytes, 3, [] {
        const auto start = Clock::now();
        SweepMessageStore("e-mail.msg", "E-mail.dat");
        return Seconds(start);
      });
    }
    std::fprintf(stderr,
                 "sweep + pack, %s: 32768 records %.3f s, 65535 records %.3f s, ratio %.2f\n",
                 nameOrder ? "name order" : "shuffled", t[0], t[1], t[1] / t[0]);
  }
  std::filesystem::current_path(dir.parent_path());
  Done(argc, dir);
  return 0;
}
