/*
 * Formats a message into one owned string, then writes it whole.
 */
#include "text/error_lines.h"

#include <string>

#include "text/text_streams.h"

void ErrorLine(LinePriority priority, std::string_view text) {
  const std::string line = platform::StderrLine(priority, text);
  // ConstStr only points into line, so line must outlive this call.
  WriteStr(2, ConstStr(line.data(), line.size()));
}
