// The data-base purge that the record manager's benchmarks time: a mail data
// base of generated records, every other one stale, purged by a real boxsweep
// run through a real recmgr server, on the engine that RECMGR_DATABASE chooses.
//
// A benchmark that fails throws Failure; main reports it after the guards of
// the run (temporary directories, servers) have stopped and removed what they
// started.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void Fail(const std::string& why);

double Seconds(Clock::time_point since);

// The lowest and the middle of a few timings.
struct Spread {
  double min = 0;
  double median = 0;
};
Spread SpreadOf(std::vector<double> seconds);

// Makes the mail data file path with records n = 1..records, the odd ones
// stale (dated 2020; the others the day before the run's today): record id n
// is record n. In key order record n's MsgId (key 0) is n; out of key order
// the MsgIds are 1..records in a fixed shuffled order, as mail arrives, so
// that a walk by key visits the records scattered over the file.
enum class Order { kKey, kShuffled };
void Generate(const std::string& path, uint32_t records, Order order = Order::kKey);
uint32_t Count(const std::string& path);

// An empty message store in dir, so that the run's sweep has one to open.
void MakeEmptyStore(const std::string& dir);

// Runs boxsweep in dir, which holds the data base and an empty message store,
// with standard output to /dev/null; its run time in seconds.
double RunBoxsweep(const std::string& dir);

}  // namespace bench
