// A baseline for the record manager's benchmarks: one SQL statement run on a
// data file directly, with the journal settings the record manager uses, so
// that a benchmark can set the record manager's own speed against the
// database below it.
#pragma once

#include <string>

namespace recmgr {

// Runs sql on the data file at path; TRUE when it succeeded, otherwise FALSE
// with why set.
bool RunSql(const std::string& path, const std::string& sql, std::string& why);

}  // namespace recmgr
