// A test helper: captures failure reports instead of asking the user.
//
// While a ScopedReportCapture lives, ReportError records each message (the text
// up to its NUL, or the whole span when it has none) and returns, as if the user
// had answered C. The previous ReportError is put back when the capture ends.
// Captures nest: the innermost one records. Start the modules (InitDosStorage)
// before the first capture: the error module's start installs the standard
// report. Header only, for the unit tests of every folder.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "errors/report_error.h"

class ScopedReportCapture {
 public:
  ScopedReportCapture() : previous_(ReportError), outer_(current_) {
    current_ = this;
    ReportError = &Record;
  }
  ~ScopedReportCapture() {
    ReportError = previous_;
    current_ = outer_;
  }
  ScopedReportCapture(const ScopedReportCapture&) = delete;
  ScopedReportCapture& operator=(const ScopedReportCapture&) = delete;

  // Every message reported so far, oldest first.
  const std::vector<std::string>& messages() const { return messages_; }
  void clear() { messages_.clear(); }

 private:
  static void Record(std::span<const char> message) {
    std::size_t n = 0;
    while (n < message.size() && message[n] != '\0') ++n;
    if (current_ != nullptr) current_->messages_.emplace_back(message.data(), n);
  }

  void (*previous_)(std::span<const char>);
  ScopedReportCapture* outer_;
  std::vector<std::string> messages_;
  static inline ScopedReportCapture* current_ = nullptr;
};
