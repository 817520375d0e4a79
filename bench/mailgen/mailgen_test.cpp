// A generated sample must make a data base with recmgr and a store that passes
// ndx check, and its expected outcome must agree with the dates it wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>

#include "bench/mailgen/mail_sample.h"
#include "call_path/recmgr_test_support.h"

namespace mailgen {
namespace {

using recmgr::testing::BinDir;
using recmgr::testing::ReadFile;
using recmgr::testing::RunProgram;
using recmgr::testing::RunResult;
using recmgr::testing::TempDir;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

RunResult Tool(const std::string& program, const std::vector<std::string>& args,
               const std::string& dir) {
  RunResult r = RunProgram(BinDir() + "/" + program, args, dir);
  EXPECT_EQ(r.exit_code, 0) << program << " " << args.front() << ": " << r.err;
  return r;
}

struct Entry {
  std::string name;
  long offset = 0, length = 0, capacity = 0;
};

// The rows of `ndx list`, in index order.
std::vector<Entry> IndexEntries(const std::string& listing) {
  std::vector<Entry> entries;
  for (const std::string& line : Lines(listing)) {
    std::istringstream row(line);
    int number = 0;
    Entry e;
    if (!(row >> number >> std::quoted(e.name) >> e.offset >> e.length >> e.capacity)) continue;
    entries.push_back(e);
  }
  return entries;
}

// Whether a record is past its limit on today, worked out from the dates that
// `mailgen list` shows: the absolute distance in days against 3 when the
// second date is a date, 15 otherwise; no age date at all is always past.
bool PastLimit(const std::string& ageDate, const std::string& keepDate, const Day& today) {
  using namespace std::chrono;
  auto parse = [](const std::string& t) {
    return year_month_day{year(std::stoi(t.substr(0, 4))),
                          month(static_cast<unsigned>(std::stoi(t.substr(5, 2)))),
                          day(static_cast<unsigned>(std::stoi(t.substr(8, 2))))};
  };
  if (ageDate == "-") return true;
  const bool shortLimit = keepDate != "-" && parse(keepDate).ok();
  const auto age = (sys_days(parse(ageDate)) -
                    sys_days(year_month_day{year(today.year), month(today.month), day(today.day)}))
                       .count();
  return std::abs(age) > (shortLimit ? 3 : 15);
}

TEST(MailSampleTest, BuildsAStoreThatChecksAndADataBaseThatLoads) {
  for (bool nameOrder : {false, true}) {
    SCOPED_TRACE(nameOrder ? "name order" : "shuffled");
    TempDir dir;
    SampleOptions o;
    o.records = 150;
    o.slots = 40;
    o.deletedShare = 0.2;
    o.nameOrder = nameOrder;
    o.seed = 5;
    o.today = {2024, 3, 2};  // the age dates cross the end of a leap February
    SampleSummary s;
    std::string error;
    ASSERT_TRUE(WriteMailSample(o, dir.path(), s, error)) << error;
    ASSERT_GT(s.deletedSlots, 0u);
    ASSERT_GT(s.slack, 0u);

    Tool("recmgr", {"create", "mail/E-MAIL.DAT", "mail.desc"}, dir.path());
    Tool("recmgr", {"load", "mail.seq", "mail/E-MAIL.DAT"}, dir.path());
    EXPECT_NE(Tool("recmgr", {"stat", "mail/E-MAIL.DAT"}, dir.path()).out.find("Records: 150\n"),
              std::string::npos);
    Tool("ndx", {"create", "mail/E-MAIL.MSG", "store.desc"}, dir.path());
    Tool("ndx", {"check", "mail/E-MAIL.MSG"}, dir.path());

    // Every slot has its entry; the free space sits behind the records meant
    // to have it; in name order the index runs from the highest offset down.
    const std::vector<Entry> entries =
        IndexEntries(Tool("ndx", {"list", "mail/E-MAIL.MSG"}, dir.path()).out);
    ASSERT_EQ(entries.size(), o.slots);
    uint32_t deleted = 0, slack = 0, descending = 0, live = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      if (e.length == 0) {
        ++deleted;
        continue;
      }
      ++live;
      slack += e.capacity > e.length;
      descending += i > 0 && e.offset < entries[i - 1].offset;
    }
    EXPECT_EQ(deleted, s.deletedSlots);
    EXPECT_EQ(slack, s.slack);
    EXPECT_EQ(live, s.messagesKept + s.messagesStale + s.messagesAbsent);
    if (nameOrder)
      EXPECT_EQ(descending, live - 1);
    else
      EXPECT_LT(descending, live - 1);

    // The mail directory holds exactly the attachment files that exist.
    std::set<std::string> files;
    for (const auto& f : std::filesystem::directory_iterator(dir.File("mail")))
      files.insert(f.path().filename().string());
    files.erase("E-MAIL.DAT");
    files.erase("E-MAIL.MSG");
    std::set<std::string> expected;
    for (const char* list : {"kept-files.txt", "gone-files.txt"})
      for (const std::string& f : Lines(ReadFile(dir.File(list)))) expected.insert(f);
    EXPECT_EQ(files, expected);
    EXPECT_EQ(Lines(ReadFile(dir.File("gone-files.txt"))).size(), s.filesGone);
  }
}

TEST(MailSampleTest, KeptIdentifiersAreTheRecordsWithinTheirLimit) {
  TempDir dir;
  SampleOptions o;
  o.records = 400;
  o.slots = 10;
  o.today = {2025, 1, 1};  // the age dates cross the end of a year
  SampleSummary s;
  std::string error;
  ASSERT_TRUE(WriteMailSample(o, dir.path(), s, error)) << error;
  ASSERT_GT(s.undated, 0u);
  ASSERT_GT(s.ahead, 0u);
  ASSERT_GT(s.staleShort, 0u);

  // The records as the data base hands them back, in key order.
  Tool("recmgr", {"create", "E-MAIL.DAT", "mail.desc"}, dir.path());
  Tool("recmgr", {"load", "mail.seq", "E-MAIL.DAT"}, dir.path());
  Tool("recmgr", {"save", "E-MAIL.DAT", "saved.seq"}, dir.path());
  const std::vector<std::string> rows =
      Lines(Tool("mailgen", {"list", "saved.seq"}, dir.path()).out);
  ASSERT_EQ(rows.size(), o.records);
  std::vector<std::string> kept;
  uint32_t past = 0;
  for (const std::string& row : rows) {
    std::istringstream in(row);
    std::string id, ageDate, keepDate;
    in >> id >> ageDate >> keepDate;
    if (PastLimit(ageDate, keepDate, o.today))
      ++past;
    else
      kept.push_back(id);
  }
  EXPECT_EQ(past, s.Stale());
  EXPECT_EQ(kept, Lines(ReadFile(dir.File("kept-ids.txt"))));
}

TEST(MailSampleTest, TheSeedDecidesEverything) {
  auto make = [](uint32_t seed, const TempDir& dir) {
    SampleOptions o;
    o.seed = seed;
    SampleSummary s;
    std::string error;
    EXPECT_TRUE(WriteMailSample(o, dir.path(), s, error)) << error;
  };
  TempDir a, b, c;
  make(3, a);
  make(3, b);
  make(4, c);
  for (const char* file : {"mail.seq", "store.desc", "kept-ids.txt", "kept-files.txt"})
    EXPECT_EQ(ReadFile(a.File(file)), ReadFile(b.File(file))) << file;
  EXPECT_NE(ReadFile(a.File("mail.seq")), ReadFile(c.File("mail.seq")));
}

TEST(MailSampleTest, RefusesWhatAStoreCannotHold) {
  TempDir dir;
  SampleOptions o;
  o.slots = 65536;
  SampleSummary s;
  std::string error;
  EXPECT_FALSE(WriteMailSample(o, dir.path(), s, error));
  EXPECT_NE(error.find("65535"), std::string::npos);
  Day d;
  for (const char* bad : {"2024-02-30", "2050-01-01", "2024-6-20", "2024-06-20x"})
    EXPECT_FALSE(ParseDay(bad, d)) << bad;
  EXPECT_TRUE(ParseDay("2024-02-29", d));
}

}  // namespace
}  // namespace mailgen
