// The consistency check of `ndx check`: a store's bytes read on their own.
//
// The check reads the file as it lies, without opening it as a store (an open
// would rebuild a damaged index), and lists every way in which the file is not
// what a packed or freshly written store is: the structure block, the state
// flag, the place and size of the index, the order and uniqueness of the
// names, each slot inside the record area and apart from the others, and each
// record block well formed, of its entry's length and holding its entry's
// name under the flag "O".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct NdxCheckResult {
  std::vector<std::string> problems;  // empty: the store is consistent
  uint32_t live = 0;                  // entries with a name
  uint32_t deleted = 0;               // entries without one
};

NdxCheckResult CheckNdxBytes(const std::string& bytes);
