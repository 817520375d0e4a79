// mailgen: writes a sample mail directory for the demo and the benchmarks.
//
//   mailgen [options] DIR   the inputs, the expected outcome and DIR/mail
//   mailgen list SEQ        the identifiers and dates of a sequential file ("-": stdin)
//
// Options: --records N (300), --slots N (60), --stale SHARE (0.5),
// --deleted SHARE (0.1), --body BYTES (200), --today YYYY-MM-DD (2024-06-20),
// --seed N (1), --name-order, --no-files; --help, --version.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/mailgen/mail_sample.h"
#include "platform/standard_handles.h"
#include "platform/version.h"

namespace {

constexpr char kUsage[] =
    "usage: mailgen [--records N] [--slots N] [--stale SHARE] [--deleted SHARE]\n"
    "               [--body BYTES] [--today YYYY-MM-DD] [--seed N] [--name-order]\n"
    "               [--no-files] DIR\n"
    "       mailgen list SEQ\n"
    "       mailgen --help | --version\n";

int Usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "mailgen: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// The options that take a value.
bool KnownOption(const std::string& a) {
  for (const char* o :
       {"--records", "--slots", "--body", "--seed", "--stale", "--deleted", "--today"}) {
    if (a == o) return true;
  }
  return false;
}

bool Number(const char* text, uint32_t& n) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || v > 0xFFFFFFFFull || text[0] == '-') return false;
  n = static_cast<uint32_t>(v);
  return true;
}

bool Share(const char* text, double& share) {
  char* end = nullptr;
  share = std::strtod(text, &end);
  return end != text && *end == '\0' && share >= 0 && share <= 1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::OpenStandardHandles();
  std::string error;
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("mailgen %s\n", kBoxSweepVersion);
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "list") {
    if (mailgen::ListMailRecords(argv[2], error)) return 0;
    std::fprintf(stderr, "mailgen: %s\n", error.c_str());
    return 1;
  }
  mailgen::SampleOptions o;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (a == "--name-order") {
      o.nameOrder = true;
      continue;
    } else if (a == "--no-files") {
      o.attachments = false;
      continue;
    } else if (a.empty() || a[0] != '-') {
      // Every word that begins with "-" is an option, so that a mistyped one
      // is refused rather than taken for the directory to write.
      if (!dir.empty()) return Usage("one DIR only");
      dir = a;
      continue;
    } else if (!KnownOption(a)) {
      return Usage("unknown option " + a);
    } else if (value == nullptr) {
      return Usage(a + " needs a value");
    } else if (a == "--records") {
      ok = Number(value, o.records);
    } else if (a == "--slots") {
      ok = Number(value, o.slots);
    } else if (a == "--body") {
      ok = Number(value, o.bodyBytes);
    } else if (a == "--seed") {
      ok = Number(value, o.seed);
    } else if (a == "--stale") {
      ok = Share(value, o.staleShare);
    } else if (a == "--deleted") {
      ok = Share(value, o.deletedShare);
    } else if (a == "--today") {
      ok = mailgen::ParseDay(value, o.today);
    }
    if (!ok) return Usage("bad value for " + a + ": " + value);
    ++i;
  }
  if (dir.empty()) return Usage("");
  mailgen::SampleSummary summary;
  if (!mailgen::WriteMailSample(o, dir, summary, error)) {
    std::fprintf(stderr, "mailgen: %s\n", error.c_str());
    return 1;
  }
  std::fputs(mailgen::DescribeSample(summary).c_str(), stdout);
  return 0;
}
