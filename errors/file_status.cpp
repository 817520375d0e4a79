#include "errors/file_status.h"

#include <string_view>

#include "errors/report_error.h"
#include "text/conversions.h"
#include "text/strings.h"
#include "text/text_streams.h"

namespace {

constexpr uint16_t kEndOfFile = 19;
constexpr uint16_t kPartialRead = 20;
constexpr int kTextCapacity = 80;

constexpr std::string_view kTexts[] = {
    "",
    "Invalid function number",
    "File not found",
    "Path not found",
    "No handles left",
    "Access denied",
    "Invalid handle",
    "Memory control blocks destroyed",
    "Insufficient memory",
    "Invalid memory block address",
    "Invalid environment",
    "Invalid format",
    "Invalid access code",
    "Invalid data",
    "Missing message 14",
    "Invalid drive was specified",
    "Attempt to remove current dir",
    "Different device",
    "No more files",
    "End of file",
    "Partial read",
};
constexpr uint16_t kLastKnown = sizeof kTexts / sizeof kTexts[0] - 1;

// Only the low byte of a status code carries meaning.
uint16_t LowByte(uint16_t code) { return code & 0xFF; }

}  // namespace

// A code that DOS may return but the file services never name gets a text
// that still tells the user which error it was.
void FileStatusText(uint16_t code, std::span<char> text) {
  code = LowByte(code);
  if (code <= kLastKnown) {
    Assign(ConstStr(kTexts[code].data(), kTexts[code].size()), text);
    return;
  }
  char number[6];
  CardToText(code, 0, number);
  Assign("DOS error ", text);
  Append(text, number);
}

void ReportFileStatus(uint16_t code) {
  code = LowByte(code);
  if (code == 0) return;
  char text[kTextCapacity];
  FileStatusText(code, text);
  if (code == kEndOfFile || code == kPartialRead) {
    WriteStr(2, text);
    return;
  }
  ReportError(ConstStr(text));
}
