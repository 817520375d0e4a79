#include "purge/run_options.h"

#include <cctype>
#include <string_view>

namespace {

bool Flag(std::string_view word, RunOptions& options) {
  if (word == "--help") {
    options.help = true;
  } else if (word == "--version") {
    options.version = true;
  } else if (word == "--dry-run") {
    options.dryRun = true;
  } else if (word == "--preen") {
    options.preen = true;
  } else if (word == "--quiet") {
    options.quiet = true;
  } else {
    return false;
  }
  return true;
}

// An option that takes the next word (or the text after "=") as its value.
struct ValueOption {
  std::string_view name;
  std::string RunOptions::*value;
  const char* what;  // what the value names, for the refusal
};

constexpr ValueOption kValueOptions[] = {
    {"--report", &RunOptions::reportPath, "a file name"},
    {"--metrics", &RunOptions::metricsPath, "a file name"},
    {"--history", &RunOptions::historyDir, "a directory name"},
};

const ValueOption* ValueOptionOf(std::string_view word, bool& inWord) {
  for (const ValueOption& o : kValueOptions) {
    if (word == o.name) {
      inWord = false;
      return &o;
    }
    if (word.size() > o.name.size() && word.starts_with(o.name) && word[o.name.size()] == '=') {
      inWord = true;
      return &o;
    }
  }
  return nullptr;
}

// The words DOS numbers when every word but the "--" options (and the values
// they take from the next word) is passed: the command tail is split at
// blanks and tabs, so an argument holding a blank is two words, and under the
// launcher its own first word is not counted.
int MailSystemWords(int argc, const char* const* argv, bool underLauncher) {
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word.starts_with("--")) {
      bool inWord = false;
      if (ValueOptionOf(word, inWord) != nullptr && !inWord) ++i;
      continue;
    }
    bool between = true;
    for (char c : word) {
      const bool blank = c == ' ' || c == '\t';
      if (between && !blank) ++count;
      between = blank;
    }
  }
  return underLauncher && count > 0 ? count - 1 : count;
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

std::string Unknown(std::string_view word) {
  return "BOXSWEEP: unknown option " + std::string(word) +
         " (boxsweep --help lists the options); nothing was done.";
}

}  // namespace

bool TakeOptions(int argc, const char* const* argv, bool underLauncher, RunOptions& options,
                 std::vector<const char*>& words, std::string& error) {
  words.clear();
  if (argc > 0) words.push_back(argv[0]);
  const bool shortForms = MailSystemWords(argc, argv, underLauncher) < kLauncherWords;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (!word.starts_with("--")) {
      if (shortForms && (word == "-h" || word == "/?")) {
        options.help = true;
        continue;
      }
      if (shortForms && word.starts_with("-")) {
        error = Unknown(word);
        return false;
      }
      words.push_back(argv[i]);
      continue;
    }
    if (Flag(word, options)) continue;
    bool inWord = false;
    if (const ValueOption* o = ValueOptionOf(word, inWord)) {
      // The value of the next word is taken whatever it looks like: a report
      // named "--x" is the operator's choice.
      std::string value;
      if (inWord) {
        value = word.substr(o->name.size() + 1);
      } else if (i + 1 < argc) {
        value = argv[++i];
      }
      if (value.empty()) {
        error = "BOXSWEEP: " + std::string(o->name) + " needs " + o->what + "; nothing was done.";
        return false;
      }
      options.*(o->value) = value;
      continue;
    }
    error = Unknown(word);
    return false;
  }
  return true;
}

bool ReadPreenSetting(const char* value, RunOptions& options) {
  return ReadSwitchSetting(value, options.preen);
}

bool ReadSwitchSetting(const char* value, bool& flag) {
  for (const char* on : {"1", "yes", "on"}) {
    if (SameLetters(value, on)) {
      flag = true;
      return true;
    }
  }
  for (const char* off : {"0", "no", "off"}) {
    if (SameLetters(value, off)) return true;
  }
  return false;
}
