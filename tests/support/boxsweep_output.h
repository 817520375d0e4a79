// Test support for the tests that compare boxsweep's standard output: the
// mail system's own texts it begins with and ends with when the data base
// does not open, byte for byte with their CR LF.
//
// Header only, with nothing but the standard library.
#pragma once

#include <string>

namespace test_support {

// The banner every run past the refusals writes first: two empty lines and
// the program's notice.
inline const std::string kBanner =
    "\r\n\r\n"
    "BOXSWEEP - nightly maintenance of the network mail directory\r\n"
    "Deletes old mail, stray attachment files, and packs the message store.\r\n";

// The eight lines that end a run whose data base did not open.
inline const std::string kUsage =
    "Could not open E-mail File - program terminated\r\n"
    "Usage - make network drive current drive \r\n"
    "        and mail directory current dir before starting\r\n"
    "\r\n"
    "               - OR - \r\n"
    "\r\n"
    " BOXSWEEP /path to e-mail.dat / path to e-mail.msg\r\n"
    "\r\n";

}  // namespace test_support
