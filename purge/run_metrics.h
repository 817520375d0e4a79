// The run's figures for monitoring (boxsweep --metrics FILE): the text format
// that Prometheus reads, as node_exporter's textfile collector takes it from a
// file that a timer job leaves in its directory.
//
// Every sample carries the label mail_directory, the directory the run was
// started in, so that one collector can watch several mail directories and a
// file read back names the directory it was written for.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "purge/run_context.h"
#include "purge/run_report.h"

// The metrics of a run as a whole exposition, HELP and TYPE lines first in
// each family. A size the run did not learn has no sample.
std::string MetricsText(const RunReport& report, const RunEnd& end);

// The last success that metrics text written by MetricsText for mailDirectory
// records; none when the text is not such, names another directory or holds
// no success.
std::optional<std::chrono::sys_seconds> MetricsLastSuccess(const std::string& text,
                                                           const std::string& mailDirectory);

// A label value as the text format writes it between its quotes: backslash,
// double quote and line feed escaped, and a byte that is not part of UTF-8
// written as U+FFFD, which the format requires of a label.
std::string LabelValue(const std::string& text);
