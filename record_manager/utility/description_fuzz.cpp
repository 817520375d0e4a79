// Fuzzes the two readers of a data file's layout: the description file of
// `recmgr create` and the binary form that a Create call carries.
//
// Input: any bytes, read both as a description text and as a binary layout.
// A layout that either reader accepts must be valid, and must come back the
// same from its binary form (the form the record manager stores and answers
// Stat with).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "call_path/codes.h"
#include "record_manager/engine/file_spec.h"
#include "record_manager/utility/description.h"

namespace {

using recmgr::FileSpec;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "description fuzz: %s%s\n", what, detail.c_str());
  std::abort();
}

bool Same(const FileSpec& a, const FileSpec& b) {
  if (a.record_length != b.record_length || a.variable != b.variable ||
      a.keys.size() != b.keys.size())
    return false;
  for (size_t k = 0; k < a.keys.size(); ++k) {
    const recmgr::KeySpec& x = a.keys[k];
    const recmgr::KeySpec& y = b.keys[k];
    if (x.duplicates != y.duplicates || x.modifiable != y.modifiable ||
        x.segments.size() != y.segments.size())
      return false;
    for (size_t s = 0; s < x.segments.size(); ++s) {
      const recmgr::Segment& p = x.segments[s];
      const recmgr::Segment& q = y.segments[s];
      if (p.position != q.position || p.length != q.length || p.type != q.type) return false;
    }
  }
  return true;
}

// A layout that was accepted: valid, and the same after its binary form.
void CheckAccepted(const FileSpec& layout) {
  std::string why;
  const uint16_t status = recmgr::ValidateSpec(layout, why);
  if (status != recmgr::kStatusOk) Fail("an accepted layout is not valid: ", why);
  std::vector<uint8_t> bytes(recmgr::SpecSize(layout));
  recmgr::EncodeSpec(layout, 0, 1024, bytes);
  FileSpec back;
  const uint16_t decoded = recmgr::DecodeSpec(bytes, back);
  if (decoded != recmgr::kStatusOk)
    Fail("the binary form is refused, status ", std::to_string(decoded));
  if (!Same(layout, back)) Fail("the binary form reads back another layout", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FileSpec layout;
  std::string error;
  if (recmgr::ParseDescription(text, layout, error)) {
    CheckAccepted(layout);
  } else if (error.empty()) {
    Fail("a refused description has no reason", "");
  }
  FileSpec binary;
  if (recmgr::DecodeSpec(std::span<const uint8_t>(data, size), binary) == recmgr::kStatusOk) {
    CheckAccepted(binary);
  }
  return 0;
}
