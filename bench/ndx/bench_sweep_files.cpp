// The sweep with its pack against a bare loop of unlink calls: on a mail
// directory from mailgen, the sweep deletes the attachment files of the
// messages the data base no longer keeps and packs the store; the baseline
// unlinks the same names in the same directory, each from the same state (the
// deleted files put back from a copy, the store restored, everything synced).
//
//   bench_sweep_files DIR [RUNS [STATE]]
//       DIR as mailgen writes it, with the store made (DIR/mail/E-MAIL.MSG);
//       RUNS default 3; STATE "disk" or "written" measures that state alone
//       (to profile one), both by default. DIR is left as it was found.
//
// The data base's answers come from DIR/kept-ids.txt, so that the figure is
// the sweep's own and not the record manager's. It measures with the files on
// the disk (as a night finds them; each unlink frees the file's blocks) and
// just written (the unlinks free nothing on the disk: the figure is the file
// calls'), the sweep first in odd runs and the loop first in even ones. Each run's figures, and
// their medians, go to standard output as lines "sweep files on disk: ..." and "sweep files just
// written: ..."; the sweep's own lines go where the run's would (standard output and error).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bench/ndx/ndx_bench_data.h"
#include "dos/files.h"
#include "indexed_file/ndx_repair.h"
#include "purge/sweep_message_store.h"
#include "storage/dos_storage.h"
#include "text/conversions.h"
#include "text/text_streams.h"

namespace fs = std::filesystem;
using namespace ndx_bench;

namespace {

std::set<std::string> kept;  // the messages the data base keeps

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Puts back the files a run deletes and the store as it was, so that each
// measurement starts from the same state: the store on the disk, and the
// files either on the disk too, as a night finds them, or just written, so
// that an unlink frees no blocks on the disk and the figure is the calls'.
// Each file is made anew (removed first when it is there: the first run finds
// mailgen's), in name order, so that the sweep and the loop find the same
// inodes and directory entries, made in the same order, whichever ran before.
void Restore(const fs::path& spare, const fs::path& mail, const std::vector<std::string>& gone,
             bool onDisk) {
  fs::copy_file(spare / "E-MAIL.MSG", mail / "E-MAIL.MSG", fs::copy_options::overwrite_existing);
  for (const std::string& name : gone) fs::remove(mail / name);
  sync();
  for (const std::string& name : gone) fs::copy_file(spare / name, mail / name);
  if (onDisk) sync();
}

size_t Left(const fs::path& mail, const std::vector<std::string>& names) {
  size_t n = 0;
  for (const std::string& name : names) n += fs::exists(fs::symlink_status(mail / name)) ? 1 : 0;
  return n;
}

}  // namespace

// In place of the data base: the messages mailgen says it keeps.
uint16_t LookUpMessage(ConstStr name) {
  return kept.count(std::string(name.data(), Length(name))) != 0 ? 0 : 4;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_sweep_files DIR [RUNS]\n");
    return 2;
  }
  const fs::path dir = fs::absolute(argv[1]);
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  if (!only.empty() && only != "disk" && only != "written") {
    std::fprintf(stderr, "bench: STATE is disk or written\n");
    return 2;
  }
  StartNdxRepair();
  StartFiles();
  StartTextStreams();
  StartConversions();
  InitDosStorage();
  for (const std::string& id : Lines(dir / "kept-ids.txt")) kept.insert(id);
  const std::vector<std::string> gone = Lines(dir / "gone-files.txt");
  const std::vector<std::string> stay = Lines(dir / "kept-files.txt");
  const fs::path mail = dir / "mail";
  // The spare copies lie on the same disk, beside the mail directory.
  const fs::path spare = dir / "spare";
  fs::create_directories(spare);
  for (const std::string& name : gone) fs::copy_file(mail / name, spare / name);
  fs::copy_file(mail / "E-MAIL.MSG", spare / "E-MAIL.MSG");
  // The names as the bare loop hands them to unlink, made before it starts.
  std::vector<const char*> names;
  for (const std::string& name : gone) names.push_back(name.c_str());

  for (const bool onDisk : {true, false}) {
    if (!only.empty() && onDisk != (only == "disk")) continue;
    const char* state = onDisk ? "on disk" : "just written";
    std::vector<double> sweeps, bares, ratios;
    for (int r = 0; r < runs; ++r) {
      double sweep = 0, bare = 0;
      auto timeSweep = [&] {
        Restore(spare, mail, gone, onDisk);
        fs::current_path(mail);
        const auto start = Clock::now();
        SweepMessageStore("E-MAIL.MSG", "E-MAIL.DAT");
        sweep = Seconds(start);
        if (Left(mail, gone) != 0 || Left(mail, stay) != stay.size()) {
          std::fprintf(stderr, "bench: the sweep left %zu of the %zu files it should delete\n",
                       Left(mail, gone), gone.size());
          std::exit(1);
        }
      };
      auto timeLoop = [&] {
        Restore(spare, mail, gone, onDisk);
        fs::current_path(mail);
        const auto start = Clock::now();
        size_t failed = 0;
        for (const char* name : names) failed += unlink(name) != 0 ? 1 : 0;
        bare = Seconds(start);
        if (failed != 0) {
          std::fprintf(stderr, "bench: %zu unlinks of the bare loop failed\n", failed);
          std::exit(1);
        }
      };
      // Each goes first every other run, so that neither always finds what
      // the other left behind in the caches and the disk's queue.
      if (r % 2 == 0) {
        timeSweep();
        timeLoop();
      } else {
        timeLoop();
        timeSweep();
      }
      sweeps.push_back(sweep);
      bares.push_back(bare);
      ratios.push_back(sweep / bare);
      std::printf(
          "sweep files %s: run %d: sweep + pack %.3f s, bare unlink loop of %zu names "
          "%.3f s, ratio %.2f\n",
          state, r + 1, sweep, gone.size(), bare, sweep / bare);
      std::fflush(stdout);
    }
    std::printf(
        "sweep files %s: median of %d: sweep + pack %.3f s, bare unlink loop of %zu names "
        "%.3f s, ratio %.2f\n",
        state, runs, Median(sweeps), gone.size(), Median(bares), Median(ratios));
    std::fflush(stdout);
  }
  Restore(spare, mail, gone, true);
  fs::current_path(dir);
  fs::remove_all(spare);
  return 0;
}
