/*
 * Separates boxsweep's own options from the words that are passed on. TakeOptions goes through the
 * command line once: Flag gets each word first, then the two forms of --report, then anything else
 * beginning with "--" is refused, and the rest lands in words. ReadPreenSetting sets the same
 * preen flag from a text value. After a refusal options and words may be half filled, so the
 * result must be checked before either is used.
 */
#include "purge/run_options.h"

#include <cctype>
#include <string_view>

namespace {

constexpr std::string_view kReport = "--report";

bool Flag(std::string_view word, RunOptions& options) {
  if (word == "--help" || word == "-h" || word == "/?") {
    options.help = true;
  } else if (word == "--version") {
    options.version = true;
  } else if (word == "--dry-run") {
    options.dryRun = true;
  } else if (word == "--preen") {
    options.preen = true;
  } else {
    return false;
  }
  return true;
}

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because tolower is undefined for negative values other than EOF, which
    // a plain char above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

bool TakeOptions(int argc, const char* const* argv, RunOptions& options,
                 std::vector<const char*>& words, std::string& error) {
  words.clear();
  if (argc > 0) words.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (Flag(word, options)) continue;
    if (word == kReport) {
      // The value is the next word whatever it looks like: a report named
      // "--x" is the operator's choice.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        error = "BOXSWEEP: --report needs a file name; nothing was done.";
        return false;
      }
      // Stepping over the value keeps it from being read as an option: "--report --dry-run" names
      // a file "--dry-run" and leaves dryRun unset.
      options.reportPath = argv[++i];
      continue;
    }
    // Asking for "=" right after the name sends "--reports=x" on to the unknown-option refusal.
    if (word.starts_with(kReport) && word.size() > kReport.size() && word[kReport.size()] == '=') {
      options.reportPath = word.substr(kReport.size() + 1);
      if (options.reportPath.empty()) {
        error = "BOXSWEEP: --report needs a file name; nothing was done.";
        return false;
      }
      continue;
    }
    // A bare "--" is refused too, while "-x" passes through as an ordinary word.
    if (word.starts_with("--")) {
      error = "BOXSWEEP: unknown option " + std::string(word) +
              " (boxsweep --help lists the options); nothing was done.";
      return false;
    }
    words.push_back(argv[i]);
  }
  return true;
}

bool ReadPreenSetting(const char* value, RunOptions& options) {
  for (const char* on : {"1", "yes", "on"}) {
    if (SameLetters(value, on)) {
      options.preen = true;
      return true;
    }
  }
  for (const char* off : {"0", "no", "off"}) {
    // Off does not clear the flag, so a preen already set stays set.
    if (SameLetters(value, off)) return true;
  }
  return false;
}
