#include "text/set_texts.h"

#include <algorithm>

#include "errors/report_error.h"
#include "text/conversions.h"

CharSet DigitSet;
CharSet PrintableSet;

namespace {

constexpr uint16_t kTextLimit = 80;  // characters of a set text that are read

enum class ValueKind { kDecimal, kOctal, kCharacter };

// One value of a set text as it was read: its digits, or the quoted character.
struct ValueText {
  char text[kTextLimit + 1];
  ValueKind kind;

  void Clear() {
    text[0] = '\0';
    kind = ValueKind::kDecimal;
  }
  bool IsEmpty() const { return text[0] == '\0'; }
  // Computed in 16 bits; the wrap above 65535 is meant. Octal digits 8 and 9
  // are taken at face value.
  uint16_t Value() const {
    if (kind == ValueKind::kCharacter) return static_cast<unsigned char>(text[0]);
    const uint16_t base = kind == ValueKind::kOctal ? 8 : 10;
    uint16_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) v = static_cast<uint16_t>(v * base + (*p - '0'));
    return v;
  }
};

// The reader of one set text: the text, the reading position and the current
// character (NUL once the text is used up).
class SetReader {
 public:
  explicit SetReader(ConstStr text) {
    Assign(text, buffer_);
    length_ = Length(buffer_);
  }

  // Returns the error code; the elements read before an error are in s.
  uint16_t Read(WordSet s) {
    uint16_t error = 0;
    NextNonBlank();
    if (ch_ != '{') return 1;
    NextNonBlank();
    if (ch_ != '}') {
      lower_.Clear();
      upper_.Clear();
      bool finished = false;
      while (!finished) {
        ReadValue(error, finished);
        // Runs after a failed value too, so its code may replace that one.
        switch (ch_) {
          case '\0':
            error = 5;
            finished = true;
            break;
          case ',':
            AddPending(s);
            NextNonBlank();
            break;
          case '.':
            NextChar();
            if (ch_ != '.') {
              error = 2;
              finished = true;
            } else {
              lower_ = upper_;
              upper_.Clear();
            }
            NextNonBlank();
            break;
          case '}':
            finished = true;
            break;
          default:
            error = 4;
            finished = true;
        }
      }
    }
    if (ch_ == '}' && error == 0) AddPending(s);
    return error;
  }

 private:
  void NextChar() { ch_ = position_ < length_ ? buffer_[position_++] : '\0'; }
  void NextNonBlank() {
    do NextChar();
    while (ch_ == ' ');
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  void ReadValue(uint16_t& error, bool& finished) {
    if (ch_ == '\'' || ch_ == '"') {
      const char quote = ch_;
      NextChar();
      upper_.text[0] = ch_;
      upper_.text[1] = '\0';
      upper_.kind = ValueKind::kCharacter;
      NextChar();
      if (ch_ != quote) {
        error = 3;
        finished = true;
      }
      NextNonBlank();
    } else if (IsDigit(ch_)) {
      uint16_t n = 0;
      while (IsDigit(ch_)) {
        upper_.text[n++] = ch_;
        NextChar();
      }
      upper_.text[n] = '\0';
      upper_.kind = ValueKind::kDecimal;
      if (ch_ == 'C' || ch_ == 'c') {
        upper_.kind = ValueKind::kOctal;
        NextChar();
      }
      if (ch_ == ' ') NextNonBlank();
    } else {
      error = 4;
      finished = true;
    }
  }

  void AddPending(WordSet s) {
    if (!upper_.IsEmpty()) {
      if (lower_.IsEmpty()) {
        Incl(upper_.Value(), s);
      } else {
        const uint32_t high = upper_.Value();
        for (uint32_t e = lower_.Value(); e <= high; ++e) Incl(static_cast<uint16_t>(e), s);
      }
    }
    lower_.Clear();
    upper_.Clear();
  }

  char buffer_[kTextLimit];
  uint16_t length_;
  uint16_t position_ = 0;
  char ch_ = ' ';
  ValueText lower_{};
  ValueText upper_{};
};

constexpr char kOutOfRange[] = "Set element out of range";

}  // namespace

void ClearSet(WordSet s) { std::fill(s.begin(), s.end(), 0); }

void AppendSet(ConstStr text, WordSet s) {
  SetReader reader(text);
  const uint16_t error = reader.Read(s);
  if (error == 0) return;
  char message[40] = "Programmer error #";
  char code[8];
  CardToText(error, 1, code);
  Append(message, code);
  Append(message, "in AppendSet.");
  ReportError(ConstStr(message));
}

void Incl(uint16_t e, WordSet s) {
  const uint16_t word = e / 16;
  if (word >= s.size()) {
    ReportError(ConstStr(kOutOfRange));
    return;
  }
  s[word] = static_cast<uint16_t>(s[word] | (1u << (e % 16)));
}

bool InSet(uint16_t e, ConstWordSet s) {
  const uint16_t word = e / 16;
  if (word >= s.size()) {
    ReportError(ConstStr(kOutOfRange));
    return false;
  }
  return (s[word] >> (e % 16)) & 1u;
}

void UnionSet(ConstWordSet a, ConstWordSet b, WordSet c) {
  // The three sets have the same size; the shortest bounds the walk all the same.
  const size_t words = std::min({a.size(), b.size(), c.size()});
  for (size_t i = 0; i < words; ++i) c[i] = a[i] | b[i];
}

void StartSetTexts() {
  static bool started = false;
  if (started) return;
  started = true;
  StartStrings();
  StartConversions();
  ClearSet(DigitSet);
  AppendSet("{'0'..'9'}", DigitSet);
  ClearSet(PrintableSet);
  AppendSet("{' '..'~'}", PrintableSet);
}
