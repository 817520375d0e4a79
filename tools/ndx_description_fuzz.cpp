// Fuzzes the store descriptions of `ndx create`, and the stores they make.
//
// Input: a description. A refused one must say why, on which line. An
// accepted one is built, written and opened with the rebuild installed (the
// truncation question is answered from an empty standard input), and every
// record and field is read. When the description asks for a sound store (no
// lies in the length word or the index, every record current, named and
// readable, nothing outside the elements), the store must pass `ndx check`,
// open without damage, and every record must read back under its name.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "indexed_file/ndx_fuzz_walk.h"
#include "indexed_file/ndx_image.h"
#include "indexed_file/ndx_open.h"
#include "indexed_file/ndx_pack.h"
#include "indexed_file/ndx_records.h"
#include "tools/ndx_check.h"
#include "tools/ndx_description.h"

namespace {

constexpr char kStore[] = "STORE.MSG";
// A record is read into a buffer of its length plus 1000 bytes.
constexpr uint16_t kReadableRecord = 65535 - 1000;

// An element the readers take as it was written: a list of such elements, or
// a payload (a list's kind with a payload is no list).
bool SoundValue(const NdxValue& v) {
  if (v.form != NdxValue::Form::kElement) return false;
  if (v.kind != -1) return true;
  if (!v.bytes.empty()) return false;
  for (const NdxValue& item : v.items) {
    if (!SoundValue(item)) return false;
  }
  return true;
}

// Names, each optionally followed by the list of its subfields.
bool SoundStructure(const std::vector<NdxValue>& structure) {
  bool afterName = false;
  for (const NdxValue& v : structure) {
    if (v.form != NdxValue::Form::kElement) return false;
    if (v.kind == -1) {
      if (!afterName || !v.bytes.empty() || !SoundStructure(v.items)) return false;
      afterName = false;
    } else if (v.kind == -2) {
      afterName = true;
    } else {
      return false;
    }
  }
  return true;
}

// A name that ReadRecord looks up as it stands: 1..19 characters, no NUL or
// tab, no blank at either end, no two blanks in a row.
bool PlainName(const std::string& name) {
  if (name.empty() || name.size() > kRecNameLength - 1) return false;
  if (name.front() == ' ' || name.back() == ' ') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\0' || name[i] == '\t') return false;
    if (name[i] == ' ' && name[i + 1] == ' ') return false;
  }
  return true;
}

bool SoundImage(const NdxImage& image, const std::vector<NdxImageEntry>& entries) {
  if (image.fileFlag != 'O' || image.structureLength || !image.writeIndex || image.indexOffset ||
      image.extraIndexBytes != 0 || !SoundStructure(image.structure)) {
    return false;
  }
  for (const NdxAreaPart& part : image.area) {
    if (!part.isRecord) return false;
    const NdxRecordImage& r = part.record;
    if (r.flag != 'O' || r.entry != NdxEntryForm::kNamed || r.entryName || !PlainName(r.name)) {
      return false;
    }
    for (const NdxValue& v : r.fields) {
      if (!SoundValue(v)) return false;
    }
  }
  for (const NdxImageEntry& e : entries) {
    if (e.length > kReadableRecord) return false;
  }
  return true;
}

void CheckSoundStore(const NdxImage& image, const std::string& bytes) {
  const NdxCheckResult check = CheckNdxBytes(bytes);
  if (!check.problems.empty()) {
    fuzz::Fail(("ndx check refuses a sound store: " + check.problems.front()).c_str());
  }
  NdxFile f = kNilNdx;
  fuzz::damaged = 0;
  if (!OpenNdx(f, kStore)) fuzz::Fail("a sound store does not open");
  if (fuzz::damaged != 0) fuzz::Fail("a sound store is found damaged");
  for (const NdxAreaPart& part : image.area) {
    const std::string& name = part.record.name;
    if (!ReadRecord(f, ConstStr(name.data(), name.size()))) {
      fuzz::Fail(("a record of a sound store does not read: " + name).c_str());
    }
  }
  CloseNdx(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::StartWithCountedRepair(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  NdxImage image;
  std::string error;
  if (!ParseNdxDescription(text, image, error)) {
    // "7: record MSG1 is not closed with end"
    const size_t colon = error.find(": ");
    if (colon == 0 || colon == std::string::npos ||
        !std::all_of(error.begin(), error.begin() + colon,
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      fuzz::Fail(("a refusal without its line: " + error).c_str());
    }
    return 0;
  }
  std::string bytes;
  std::vector<NdxImageEntry> entries;
  if (!BuildNdxImage(image, bytes, error, &entries)) return 0;

  fuzz::Run run;
  fuzz::PutFile(kStore, bytes);
  if (SoundImage(image, entries)) CheckSoundStore(image, bytes);
  fuzz::PutFile(kStore, bytes);
  NdxFile f = kNilNdx;
  if (OpenNdx(f, kStore)) {
    fuzz::ReadEverything(f);
    PackNdx(f);
    CloseNdx(f);
  }
  DropReadBuffer(0);
  return 0;
}
