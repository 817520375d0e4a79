// A baseline for the record manager's benchmarks: one SQL statement run on a
// data file directly (SQLite) or in the database that keeps it (PostgreSQL), with the journal
// settings the record manager uses, so that a benchmark can set the record manager's own speed
// against the database below it.
#pragma once

#include <string>

namespace recmgr {

// Runs sql on the data file at path; TRUE when it succeeded, otherwise FALSE
// with why set.
bool RunSql(const std::string& path, const std::string& sql, std::string& why);

// Runs the one statement sql in the PostgreSQL database of conninfo on a
// connection of its own, committed when it ends; TRUE when it succeeded, with the first column of
// the last row in value (empty without one), otherwise FALSE with why set.
bool RunPgSql(const std::string& conninfo, const std::string& sql, std::string& value,
              std::string& why);

}  // namespace recmgr
