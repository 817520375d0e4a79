/*
 * Turns a description text into a FileSpec in two passes. Split cuts the text into elements that
 * remember their line, and ParseDescription then asks a Reader for them in the fixed order, so a
 * missing or misplaced keyword is found at the first element that does not match. Number, YesNo
 * and Type each take one element through Take, check its value and word the error. The finished
 * layout must also pass ValidateSpec.
 */
#include "record_manager/utility/description.h"

#include <cctype>
#include <vector>

#include "call_path/codes.h"

namespace recmgr {

namespace {

struct Element {
  std::string keyword;  // lower case
  std::string value;
  std::string text;  // as written
  size_t line = 0;
};

std::string Lower(std::string s) {
  // tolower is defined only for unsigned char values and EOF, so a negative char has to be
  // converted first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<Element> Split(std::string_view text) {
  std::vector<Element> elements;
  size_t line = 1, i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\x1A') {
      ++i;
    } else {
      size_t start = i;
      // Stops at the line end without consuming it, so that the outer loop counts the line.
      while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r' &&
             text[i] != '\n')
        ++i;
      Element e;
      e.text = std::string(text.substr(start, i - start));
      e.line = line;
      size_t eq = e.text.find('=');
      // The "=" stays with the keyword: "Length=6" becomes "length=" and "6". A word without "="
      // therefore matches no keyword and is reported as unexpected.
      e.keyword = Lower(e.text.substr(0, eq == std::string::npos ? e.text.size() : eq + 1));
      if (eq != std::string::npos) e.value = e.text.substr(eq + 1);
      elements.push_back(e);
    }
  }
  return elements;
}

class Reader {
 public:
  explicit Reader(std::vector<Element> elements) : elements_(std::move(elements)) {}

  // The value of the next element, which must be keyword=.
  bool Take(const char* keyword, std::string& value, std::string& error) {
    if (next_ >= elements_.size()) {
      error = "the description ends where \"" + std::string(keyword) + "\" is expected";
      return false;
    }
    const Element& e = elements_[next_];
    if (e.keyword != keyword) {
      error = "line " + std::to_string(e.line) + ": expected \"" + keyword + "\" but found \"" +
              e.text + "\"";
      return false;
    }
    // Moves on only after a match. Where() looks at next_ - 1, so it may be called only after a
    // successful Take.
    ++next_;
    value = e.value;
    return true;
  }

  bool Number(const char* keyword, unsigned low, unsigned high, unsigned& n, std::string& error) {
    std::string value;
    if (!Take(keyword, value, error)) return false;
    // Five digits are enough for 65535 and too few to make stoul throw. 65536 passes this test and
    // is refused by the range check below.
    bool digits = !value.empty() && value.size() <= 5;
    for (char c : value) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    n = digits ? static_cast<unsigned>(std::stoul(value)) : 0;
    if (!digits || n < low || n > high) {
      error = Where() + "\"" + keyword + "\" needs a number from " + std::to_string(low) + " to " +
              std::to_string(high) + ", not \"" + value + "\"";
      return false;
    }
    return true;
  }

  bool YesNo(const char* keyword, bool& yes, std::string& error) {
    std::string value;
    if (!Take(keyword, value, error)) return false;
    std::string v = Lower(value);
    if (v != "y" && v != "n") {
      error = Where() + "\"" + keyword + "\" needs y or n, not \"" + value + "\"";
      return false;
    }
    yes = v == "y";
    return true;
  }

  bool Type(KeyType& type, std::string& error) {
    std::string value;
    if (!Take("type=", value, error)) return false;
    if (!KeyTypeFromName(Lower(value), type)) {
      error =
          Where() + "\"type=\" needs string, zstring, integer or unsigned, not \"" + value + "\"";
      return false;
    }
    return true;
  }

  // "line N: " of the element just taken.
  std::string Where() const { return "line " + std::to_string(elements_[next_ - 1].line) + ": "; }
  bool AtEnd() const { return next_ >= elements_.size(); }
  const Element& Next() const { return elements_[next_]; }

 private:
  std::vector<Element> elements_;
  size_t next_ = 0;
};

}  // namespace

bool ParseDescription(std::string_view text, FileSpec& spec, std::string& error) {
  // Clears whatever the caller's spec held; a text refused later can leave it partly filled.
  spec = FileSpec{};
  Reader in(Split(text));
  unsigned record = 0, keys = 0;
  if (!in.Number("record=", 1, 0xFFFF, record, error) ||
      !in.YesNo("variable=", spec.variable, error) || !in.Number("key=", 1, kMaxKeys, keys, error))
    return false;
  spec.record_length = static_cast<uint16_t>(record);
  for (unsigned k = 0; k < keys; ++k) {
    KeySpec key;
    // The loop runs at least once, so a key has at least one segment; segment=y keeps more true
    // and reads another segment for the same key.
    bool more = true;
    while (more) {
      unsigned position = 0, length = 0;
      bool duplicates = false, modifiable = false;
      Segment seg;
      if (!in.Number("position=", 1, 0xFFFF, position, error)) return false;
      // Kept while position= is the element taken last, so that the messages below name the line
      // where the segment starts, not the one where it ends.
      std::string where = in.Where();
      if (!in.Number("length=", 1, kMaxKeyLength, length, error) ||
          !in.YesNo("duplicates=", duplicates, error) ||
          !in.YesNo("modifiable=", modifiable, error) || !in.Type(seg.type, error) ||
          !in.YesNo("segment=", more, error))
        return false;
      // The first segment sets the flags for the key, and later ones must repeat them:
      // duplicates=y followed by duplicates=n is refused.
      if (!key.segments.empty() && (duplicates != key.duplicates || modifiable != key.modifiable)) {
        error = where + "every segment of key " + std::to_string(k) +
                " needs the same duplicates= and modifiable=";
        return false;
      }
      key.duplicates = duplicates;
      key.modifiable = modifiable;
      seg.position = static_cast<uint16_t>(position);
      seg.length = static_cast<uint16_t>(length);
      key.segments.push_back(seg);
      // Checked after the push, so exactly kMaxSegments are allowed and one more is refused.
      if (key.segments.size() > kMaxSegments) {
        error = where + "too many segments";
        return false;
      }
    }
    spec.keys.push_back(key);
  }
  // With key=1 and segment=n, for example, a second position= is left over and is refused here.
  if (!in.AtEnd()) {
    error = "line " + std::to_string(in.Next().line) + ": \"" + in.Next().text +
            "\" follows the last segment of the last key";
    return false;
  }
  std::string why;
  if (ValidateSpec(spec, why) != kStatusOk) {
    error = why;
    return false;
  }
  return true;
}

}  // namespace recmgr
