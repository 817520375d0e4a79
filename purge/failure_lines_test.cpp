#include "purge/failure_lines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// The meanings a failure line gives are the table of the protocol notes,
// word for word, and every status there has one.
TEST(FailureLinesTest, EachStatusIsNamedWithTheMeaningTheProtocolNotesGive) {
  std::ifstream doc(std::string(BOXSWEEP_SOURCE_DIR) + "/doc/recmgr-protocol.md");
  ASSERT_TRUE(doc) << "the protocol notes are not readable";
  std::string line;
  bool inTable = false;
  int rows = 0;
  while (std::getline(doc, line)) {
    if (line == "## Statuses") inTable = true;
    if (!inTable) continue;
    if (line.rfind("## ", 0) == 0 && line != "## Statuses") break;
    // "| 12 | the file (or its directory) does not exist |"
    if (line.size() < 4 || line[0] != '|' || line[2] < '0' || line[2] > '9') continue;
    const size_t bar = line.find(" | ", 2);
    ASSERT_NE(bar, std::string::npos) << line;
    const int status = std::stoi(line.substr(2, bar - 2));
    std::string meaning = line.substr(bar + 3, line.size() - 2 - (bar + 3));
    // A link to another page is for the reader of the notes, not of a line.
    const size_t link = meaning.find(" ([");
    if (link != std::string::npos && meaning.ends_with("))")) meaning.erase(link);
    EXPECT_EQ(StatusText(static_cast<uint16_t>(status)),
              "status " + std::to_string(status) + " (" + meaning + ")");
    ++rows;
  }
  EXPECT_GE(rows, 25);
  EXPECT_EQ(StatusText(99), "status 99 (a status this record manager does not give)");
}

}  // namespace
