// The SQL text of a step along a key path, as both SQL engines of the record
// manager keep their records: a table with, per key n, the column k<n> of the
// key's order-preserving values and s<n> of the sequence numbers that order
// duplicates. The engines differ only in the table's name and in how a
// statement names its parameters.
#pragma once

#include <string>

#include "record_manager/engine/data_file.h"

namespace recmgr {

// The statement that finds the record at seek in key n's path of table,
// selecting id, data, k<n> and s<n>. place and seq are the engine's names of
// the two parameters ("?1", "?2" or "$1", "$2"): the value searched for or
// stepped from, and (kAfter, kBefore) the sequence number.
std::string SeekSql(Seek seek, const std::string& table, const std::string& n,
                    const std::string& place, const std::string& seq);

// The statement of kAfter without its limit: every record after the place
// and sequence number, in the path's order, for a walk that goes on stepping
// where a Get Next would seek again.
std::string WalkSql(const std::string& table, const std::string& n, const std::string& place,
                    const std::string& seq);

// The same walk on a key without duplicates, whose records all have
// sequence number 0: every record after the value, a bound that the path's
// seek applies once, instead of a comparison of both columns on every row.
// Equal to WalkSql's from a sequence number of 0 or more.
std::string WalkUniqueSql(const std::string& table, const std::string& n, const std::string& place);

}  // namespace recmgr
