// One line of ours on standard error, written as a text stream writes.
//
// The line takes the form of platform/stderr_lines.h (its priority prefix
// when standard error is the journal, LF at its end) and goes out in one
// WriteStr on handle 2, so that a failed write of standard error ends the run
// as a failed write of any text stream does.
#pragma once

#include <string_view>

#include "platform/stderr_lines.h"

using platform::LinePriority;

void ErrorLine(LinePriority priority, std::string_view text);
