#include "bench/mailgen/mail_sample.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "record_manager/utility/sequential.h"

namespace mailgen {

namespace {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr size_t kRecordLength = 148;
constexpr size_t kMsgIdAt = 32, kAgeDateAt = 49, kShortKeepDateAt = 55, kSubjectAt = 61;
constexpr int kShortKeepDays = 3, kLongKeepDays = 15;
constexpr uint32_t kIdSpace = 36 * 36 * 36 * 36 * 36;  // identifiers of 5 characters
constexpr uint32_t kMaxSlots = 65535;                  // entries an index can hold

// The data base's key 0 is the identifier: the 6 bytes at 32 (1-based 33).
constexpr char kMailDescription[] =
    "record=148 variable=y key=1\r\n"
    "position=33 length=6 duplicates=n modifiable=n type=string segment=n\r\n";

// Numbers from the seed alone, the same on every machine.
class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(engine_() % n); }
  bool Chance(double p) { return engine_() < p * 4294967296.0; }
  template <typename T>
  void Shuffle(std::vector<T>& v) {
    for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[Below(static_cast<uint32_t>(i))]);
  }

 private:
  std::mt19937 engine_;
};

// The identifier of number n: 5 characters of 0-9 and A-Z. The step is prime
// to 36, so numbers below kIdSpace give different identifiers, and
// neighbouring numbers do not give neighbouring keys.
std::string Id(uint32_t n, uint32_t seed) {
  const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  uint32_t v = static_cast<uint32_t>((uint64_t{n} * 15485863 + uint64_t{seed} * 104729) % kIdSpace);
  std::string s(5, '0');
  for (int k = 4; k >= 0; --k, v /= 36) s[k] = digits[v % 36];
  return s;
}

struct Words {
  uint16_t year = 0, month = 0, day = 0;
};

Words ToWords(sys_days d) {
  const year_month_day ymd(d);
  return {static_cast<uint16_t>(static_cast<int>(ymd.year())),
          static_cast<uint16_t>(static_cast<unsigned>(ymd.month())),
          static_cast<uint16_t>(static_cast<unsigned>(ymd.day()))};
}

void PutWords(std::string& record, size_t at, Words w) {
  for (uint16_t v : {w.year, w.month, w.day}) {
    record[at++] = static_cast<char>(v & 0xFF);
    record[at++] = static_cast<char>(v >> 8);
  }
}

Words GetWords(const std::string& record, size_t at) {
  auto word = [&](size_t i) {
    return static_cast<uint16_t>(static_cast<uint8_t>(record[i]) |
                                 static_cast<uint8_t>(record[i + 1]) << 8);
  };
  return {word(at), word(at + 2), word(at + 4)};
}

// One data base record.
struct MailRecord {
  std::string id;
  bool stale = false;
};

// A buffered output file that remembers a failed write.
class Output {
 public:
  explicit Output(const fs::path& path) : path_(path.string()) {
    file_.reset(std::fopen(path_.c_str(), "wb"));
  }
  std::FILE* get() const { return file_.get(); }
  void Put(const std::string& text) {
    if (file_ && std::fwrite(text.data(), 1, text.size(), file_.get()) != text.size()) ok_ = false;
  }
  // FALSE with error set when anything failed.
  bool Close(std::string& error) {
    bool ok = file_ != nullptr && ok_;
    if (file_) ok = std::fclose(file_.release()) == 0 && ok;
    if (!ok) error = "cannot write " + path_;
    return ok;
  }
  void Failed() { ok_ = false; }

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::string path_;
  std::unique_ptr<std::FILE, Closer> file_;
  bool ok_ = true;
};

bool WriteLines(const fs::path& path, std::vector<std::string> lines, std::string& error) {
  std::sort(lines.begin(), lines.end());
  Output out(path);
  for (const std::string& line : lines) out.Put(line + "\n");
  return out.Close(error);
}

// The data base: its records in load order, stale ones past their limit.
bool WriteDataBase(const SampleOptions& o, const fs::path& dir, Random& random,
                   std::vector<MailRecord>& records, SampleSummary& summary, std::string& error) {
  const sys_days today =
      sys_days(year_month_day(std::chrono::year(o.today.year), std::chrono::month(o.today.month),
                              std::chrono::day(o.today.day)));
  Output seq(dir / "mail.seq");
  std::vector<std::string> kept;
  for (uint32_t i = 0; i < o.records; ++i) {
    MailRecord m{Id(i, o.seed), random.Chance(o.staleShare)};
    std::string r(kRecordLength, '\0');
    const std::string from = "user" + std::to_string(random.Below(1000));
    r.replace(0, from.size(), from);
    r.replace(kMsgIdAt, m.id.size(), m.id);
    const std::string subject = "Message " + m.id + " of the sample mail directory";
    r.replace(kSubjectAt, subject.size(), subject);
    if (m.stale && random.Chance(0.02)) {
      ++summary.undated;  // an age date of all zero is purged under either limit
    } else {
      const bool shortLimit = random.Chance(0.3);
      const int limit = shortLimit ? kShortKeepDays : kLongKeepDays;
      // Ages up to the limit stay, from one day past it they go; the bounds
      // themselves come up often.
      const int age = m.stale ? limit + 1 + static_cast<int>(random.Below(limit + 1))
                              : static_cast<int>(random.Below(limit + 1));
      const bool ahead = random.Chance(0.05);  // counted by the distance all the same
      summary.ahead += ahead;
      const sys_days ageDate = ahead ? today + days(age) : today - days(age);
      PutWords(r, kAgeDateAt, ToWords(ageDate));
      if (shortLimit) {
        // Any valid second date selects the short limit, also one before the age date.
        PutWords(r, kShortKeepDateAt, ToWords(ageDate + days(random.Below(5)) - days(2)));
      } else if (random.Chance(0.05)) {
        // A second date that is not a date leaves the long limit in force.
        PutWords(r, kShortKeepDateAt,
                 random.Chance(0.5) ? Words{static_cast<uint16_t>(o.today.year), 13, 1}
                                    : Words{static_cast<uint16_t>(o.today.year), 6, 0});
      }
      if (m.stale) ++(shortLimit ? summary.staleShort : summary.staleLong);
    }
    if (!m.stale) kept.push_back(m.id);
    if (seq.get() != nullptr &&
        !recmgr::WriteSequentialRecord(
            seq.get(), std::span(reinterpret_cast<const uint8_t*>(r.data()), r.size())))
      seq.Failed();
    records.push_back(std::move(m));
  }
  if (seq.get() != nullptr && !recmgr::WriteSequentialEnd(seq.get())) seq.Failed();
  summary.records = o.records;
  if (!seq.Close(error)) return false;
  Output desc(dir / "mail.desc");
  desc.Put(kMailDescription);
  return desc.Close(error) && WriteLines(dir / "kept-ids.txt", std::move(kept), error);
}

// The length of a text element of n characters without FDh: mark, kind,
// characters, NUL, mark.
size_t TextLength(size_t n) { return 2 + 2 + n + 1 + 2; }
// A FILELIST item: mark, kind, 26 bytes, mark.
constexpr size_t kItemLength = 2 + 2 + 26 + 2;

// One slot of the store.
struct Slot {
  std::string name;
  std::string text;  // the record block in the description
};

bool WriteStore(const SampleOptions& o, const fs::path& dir, Random& random,
                const std::vector<MailRecord>& records, SampleSummary& summary,
                std::string& error) {
  // Messages take their names from records that stay, records that go, and
  // numbers past the data base's, without repeating one.
  std::vector<uint32_t> keptRecords, staleRecords;
  for (uint32_t i = 0; i < records.size(); ++i)
    (records[i].stale ? staleRecords : keptRecords).push_back(i);
  random.Shuffle(keptRecords);
  random.Shuffle(staleRecords);
  size_t nextKept = 0, nextStale = 0;
  uint32_t nextAbsent = o.records;

  const std::string body = [&] {
    std::string b;
    const char* words[] = {"the ", "mail ", "of ", "today ", "and ", "tomorrow ", "reads "};
    while (b.size() < o.bodyBytes) b += words[random.Below(7)];
    b.resize(o.bodyBytes);
    return b;
  }();
  const char* extensions[] = {".DOC", ".TXT", ".ZIP"};
  std::vector<Slot> slots;
  std::vector<std::string> keptFiles, goneFiles;
  const fs::path mail = dir / "mail";
  for (uint32_t s = 0; s < o.slots; ++s) {
    Slot slot;
    const bool deleted = random.Chance(o.deletedShare);
    bool stays = false;
    if (deleted) {
      // A deleted record keeps its bytes in its slot; its entry has no name.
      slot.name = Id(o.records + o.slots + s, o.seed);
      ++summary.deletedSlots;
    } else {
      const uint32_t pick = random.Below(10);
      if (pick < 4 && nextKept < keptRecords.size()) {
        slot.name = records[keptRecords[nextKept++]].id;
        stays = true;
        ++summary.messagesKept;
      } else if (pick < 7 && nextStale < staleRecords.size()) {
        slot.name = records[staleRecords[nextStale++]].id;
        ++summary.messagesStale;
      } else {
        slot.name = Id(nextAbsent++, o.seed);
        ++summary.messagesAbsent;
      }
    }
    // The record block's length: the record's list around the flag and name,
    // the four texts and the FILELIST list.
    std::string subject = "Re: sample " + std::to_string(s);
    size_t length = 4 + TextLength(1 + slot.name.size()) + TextLength(7) + TextLength(8) +
                    TextLength(subject.size()) + TextLength(body.size()) + 4 + 2 + 2;
    if (random.Chance(0.02)) {
      // A byte FDh in a payload is written as two.
      subject += "\\xFD";
      length += 2;
    }
    std::string files, first;
    const uint32_t count = random.Below(4);
    for (uint32_t a = 0; a < count; ++a) {
      const std::string file = slot.name + static_cast<char>('A' + a) + extensions[random.Below(3)];
      if (a == 0) first = file;
      files += " file " + file;
      length += kItemLength;
      if (deleted) continue;
      const bool goneAlready = random.Chance(0.05);
      if (goneAlready || !o.attachments) {
        ++summary.filesMissing;  // named, but not in the mail directory
        continue;
      }
      (stays ? keptFiles : goneFiles).push_back(file);
      ++(stays ? summary.filesKept : summary.filesGone);
      Output f(mail / file);
      f.Put("Attachment " + file + " of message " + slot.name + "\r\n");
      if (!f.Close(error)) return false;
    }
    if (count > 0 && random.Chance(0.03)) {
      // A file named twice is deleted once; the second deletion fails quietly.
      files += " file " + first;
      length += kItemLength;
    }
    slot.text = "record " + slot.name;
    if (deleted) slot.text += " entry=deleted";
    if (!deleted && random.Chance(0.1)) {
      // The record shrank in place: free bytes behind it up to the slot's end.
      slot.text += " capacity=" + std::to_string(length + 1 + random.Below(200));
      ++summary.slack;
    }
    slot.text +=
        "\n  \"Ann Lee\" \"Bob Tate\" \"" + subject + "\" \"" + body + "\" {" + files + " }\nend\n";
    slots.push_back(std::move(slot));
  }
  if (o.nameOrder) {
    // The record area in name order hands the index over in reverse offset order.
    std::sort(slots.begin(), slots.end(),
              [](const Slot& a, const Slot& b) { return a.name < b.name; });
  }
  Output desc(dir / "store.desc");
  desc.Put("structure\n  TO FROM SUBJECT BODY FILELIST\nend\n");
  for (const Slot& slot : slots) desc.Put(slot.text);
  if (!desc.Close(error)) return false;
  if (o.attachments) {
    // Not an attachment of any message: it stays.
    Output other(mail / "KEEP-ME.TXT");
    other.Put("A file of the mail directory that no message names\r\n");
    if (!other.Close(error)) return false;
    keptFiles.push_back("KEEP-ME.TXT");
  }
  return WriteLines(dir / "kept-files.txt", std::move(keptFiles), error) &&
         WriteLines(dir / "gone-files.txt", std::move(goneFiles), error);
}

std::string Plural(uint32_t n, const char* one, const char* more) {
  return std::to_string(n) + " " + (n == 1 ? one : more);
}

}  // namespace

bool WriteMailSample(const SampleOptions& o, const std::string& dir, SampleSummary& summary,
                     std::string& error) {
  summary = SampleSummary{};
  if (o.slots > kMaxSlots) {
    error = "a store holds at most 65535 records";
    return false;
  }
  if (uint64_t{o.records} + 2 * uint64_t{o.slots} > kIdSpace) {
    error = "too many records for identifiers of 5 characters";
    return false;
  }
  if (o.today.year < 1901 || o.today.year > 2049) {
    error = "today must lie in the years 1901 to 2049";
    return false;
  }
  std::error_code ec;
  fs::create_directories(fs::path(dir) / "mail", ec);
  if (ec) {
    error = "cannot make " + dir + "/mail: " + ec.message();
    return false;
  }
  Random random(o.seed);
  std::vector<MailRecord> records;
  records.reserve(o.records);
  return WriteDataBase(o, dir, random, records, summary, error) &&
         WriteStore(o, dir, random, records, summary, error);
}

std::string DescribeSample(const SampleSummary& s) {
  return "data base: " + Plural(s.records, "record", "records") + ", " + std::to_string(s.Stale()) +
         " past their limit (" + std::to_string(s.staleLong) + " by 15 days, " +
         std::to_string(s.staleShort) + " by 3 days, " + std::to_string(s.undated) + " undated), " +
         std::to_string(s.ahead) + " dated ahead of today\n" + "store: " +
         Plural(s.messagesKept + s.messagesStale + s.messagesAbsent, "message", "messages") + " (" +
         std::to_string(s.messagesKept) + " whose record stays, " +
         std::to_string(s.messagesStale) + " whose record goes, " +
         std::to_string(s.messagesAbsent) + " not in the data base), " +
         Plural(s.deletedSlots, "deleted slot", "deleted slots") + ", " + std::to_string(s.slack) +
         " with free space\n" + "attachments: " + std::to_string(s.filesKept) + " to stay, " +
         std::to_string(s.filesGone) + " to go, " + std::to_string(s.filesMissing) +
         " named but missing\n";
}

bool ParseDay(const std::string& text, Day& day) {
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3)
    return false;
  const year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok() || y < 1901 || y > 2049) return false;
  day = {y, m, d};
  return true;
}

bool ListMailRecords(const std::string& seqFile, std::string& error) {
  std::FILE* in = seqFile == "-" ? stdin : std::fopen(seqFile.c_str(), "rb");
  if (in == nullptr) {
    error = "cannot read " + seqFile + ": " + std::strerror(errno);
    return false;
  }
  recmgr::SequentialReader reader(in);
  std::string record;
  auto date = [](Words w) {
    if (w.year == 0 && w.month == 0 && w.day == 0) return std::string("-");
    char text[24];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", w.year, w.month, w.day);
    return std::string(text);
  };
  for (;;) {
    if (!reader.Next(record, error)) {
      if (!error.empty()) error = seqFile + ": " + error;
      break;
    }
    if (record.size() < kShortKeepDateAt + 6) {
      error = seqFile + ": record " + std::to_string(reader.count()) + " is too short";
      break;
    }
    std::string id = record.substr(kMsgIdAt, 6);
    id.resize(std::strlen(id.c_str()));
    std::printf("%-6s  %s  %s\n", id.c_str(), date(GetWords(record, kAgeDateAt)).c_str(),
                date(GetWords(record, kShortKeepDateAt)).c_str());
  }
  if (in != stdin) std::fclose(in);
  return error.empty();
}

}  // namespace mailgen
