// File status codes and their report.
//
// 0 success, 1..18 the DOS error codes, 19 end of file, 20 partial read.
// ReportFileStatus reports 1..18 (and any higher code, with a generic text)
// through ReportError, writes the texts of 19 and 20 to standard error without
// a question, and does nothing for 0.
#pragma once

#include <cstdint>
#include <span>

void FileStatusText(uint16_t code, std::span<char> text);
void ReportFileStatus(uint16_t code);
