/*
 * Turns a store description into an NdxImage, one line at a time. ParseNdxDescription cuts the
 * text at newlines and hands the lines to a Parser, which tokenizes them and sends the tokens to
 * TopLine, or to Values while a structure or record is open. Values appends to the innermost open
 * list, kept on a stack, and the word end leads to Close, which checks sizes and entry names
 * before going back to the top level. A failing step stores its message with a line number and
 * returns false, and reading stops there.
 */
#include "tools/ndx_description.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <vector>

namespace {

// Changes ASCII a to z only; other bytes stay as they are, whatever the locale.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

struct Token {
  enum Type { kWord, kQuoted, kOpen, kClose, kOption } type = kWord;
  std::string text;  // a word's or quoted text's bytes; an option's value
  std::string key;   // an option's name
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that IsHex accepts. Digits sort below letters in ASCII, and the 0x20 bit
// folds upper case to lower: 'F' (0x46) becomes 'f' (0x66), giving 15.
int HexValue(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Reads a quoted text starting at line[i] == '"'; i ends past the closing quote.
bool ReadQuoted(std::string_view line, size_t& i, std::string& out, std::string& error) {
  // Step over the opening quote. The text is appended to out, and since the parser passes single
  // lines, a quoted text cannot run across a newline.
  ++i;
  while (i < line.size() && line[i] != '"') {
    char c = line[i++];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash as the last character leaves the loop and is reported below as a text that is
    // not closed.
    if (i >= line.size()) break;
    char e = line[i++];
    if (e == '"' || e == '\\') {
      out.push_back(e);
    } else if (e == 'x' && i + 1 < line.size() && IsHex(line[i]) && IsHex(line[i + 1])) {
      // \x41 gives 4 * 16 + 1 = 65. Exactly two digits are taken, so \x414 is that byte followed
      // by the character 4; with fewer than two the escape is refused.
      out.push_back(static_cast<char>(HexValue(line[i]) * 16 + HexValue(line[i + 1])));
      i += 2;
    } else {
      error = "unknown escape \\" + std::string(1, e) + " (use \\\", \\\\ or \\xHH)";
      return false;
    }
  }
  if (i >= line.size()) {
    error = "a quoted text is not closed";
    return false;
  }
  ++i;
  return true;
}

// Splits one line into tokens. On failure the error has no line number yet; Parser::Line adds it.
bool Tokenize(std::string_view line, std::vector<Token>& tokens, std::string& error) {
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    // Carriage return counts as a blank, so descriptions with CR LF line ends read the same.
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      // The rest of the line is a comment. A # inside quotes does not get here because ReadQuoted
      // consumes it; one directly after a word ends the word, so A#B is the word A.
      break;
    } else if (c == '{' || c == '}') {
      tokens.push_back({c == '{' ? Token::kOpen : Token::kClose, {}, {}});
      ++i;
    } else if (c == '"') {
      Token t{Token::kQuoted, {}, {}};
      if (!ReadQuoted(line, i, t.text, error)) return false;
      tokens.push_back(std::move(t));
    } else {
      size_t start = i;
      while (i < line.size() &&
             std::string_view(" \t\r{}\"#").find(line[i]) == std::string_view::npos) {
        ++i;
      }
      std::string word(line.substr(start, i - start));
      size_t eq = word.find('=');
      // A word with = after its first character is an option, split at the first =: a=b=c has the
      // key a and the value b=c. A word that begins with = stays a plain word.
      if (eq == std::string::npos || eq == 0) {
        tokens.push_back({Token::kWord, word, {}});
        continue;
      }
      Token t{Token::kOption, word.substr(eq + 1), word.substr(0, eq)};
      // The word stopped at the quote, so for flag="#" the value is still empty here and the
      // quoted text supplies it. In a=b"c" the value is b, and "c" becomes a token of its own.
      if (t.text.empty() && i < line.size() && line[i] == '"') {
        if (!ReadQuoted(line, i, t.text, error)) return false;
      }
      tokens.push_back(std::move(t));
    }
  }
  return true;
}

// Accepts a decimal number only if it uses up the whole string: empty text, a leading + and
// trailing characters are refused. n may have been changed even when the result is false.
bool ParseNumber(const std::string& s, int64_t low, int64_t high, int64_t& n) {
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, n);
  return ec == std::errc() && p == end && n >= low && n <= high;
}

// A quoted text never counts as a keyword, whatever it says.
bool IsKeyword(const Token& t, const char* word) {
  return t.type == Token::kWord && t.text == word;
}

// Call Line for the lines in order, stop at the first false, and call Finish once after the last.
// The image is held by reference, so it must outlive the parser.
class Parser {
 public:
  // Resets the image to its defaults, so nothing from an earlier use of it remains.
  explicit Parser(NdxImage& image) : image_(image) { image_ = NdxImage{}; }

  bool Line(size_t lineNo, std::string_view text) {
    line_ = lineNo;
    std::vector<Token> tokens;
    std::string why;
    if (!Tokenize(text, tokens, why)) return Fail(why);
    // Blank and comment lines are accepted everywhere, even after the index line. TopLine relies
    // on this check when it reads tokens[0].
    if (tokens.empty()) return true;
    if (section_ != Section::kTop) return Values(tokens, 0);
    return TopLine(tokens);
  }

  // Catches text that ends inside a section. The error names the line where the section was
  // opened, not the last line.
  bool Finish() {
    if (section_ == Section::kStructure)
      return Fail(sectionLine_, "structure is not closed with end");
    if (section_ == Section::kRecord) {
      return Fail(sectionLine_, "record " + record_.name + " is not closed with end");
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  enum class Section { kTop, kStructure, kRecord };

  // Returns false so that callers can report and leave in one statement. A later call replaces the
  // earlier message.
  bool Fail(size_t line, const std::string& why) {
    error_ = std::to_string(line) + ": " + why;
    return false;
  }
  bool Fail(const std::string& why) { return Fail(line_, why); }

  // Hex pairs from tokens[from..], separated or not ("FD 51", "FD51").
  bool Hex(const std::vector<Token>& tokens, size_t from, std::string& out) {
    for (size_t k = from; k < tokens.size(); ++k) {
      const std::string& t = tokens[k].text;
      // Each token must hold whole pairs: "F D" is refused though it has two digits. Quoted texts,
      // braces and options are refused as well, so neither raw nor bytes can be followed by a
      // closing brace on the same line.
      bool ok = tokens[k].type == Token::kWord && t.size() % 2 == 0;
      for (char c : t) ok = ok && IsHex(c);
      if (!ok) return Fail("expected hex bytes (pairs of hex digits), found \"" + t + "\"");
      for (size_t j = 0; j < t.size(); j += 2) {
        out.push_back(static_cast<char>(HexValue(t[j]) * 16 + HexValue(t[j + 1])));
      }
    }
    return true;
  }

  // Hex may leave a general message when this fails; the callers replace it with one that names
  // their own option. Empty text passes Hex but yields no byte, hence the size check.
  bool OneHexByte(const std::string& text, char& out) {
    std::string b;
    if (!Hex({Token{Token::kWord, text, {}}}, 0, b) || b.size() != 1) return false;
    out = b[0];
    return true;
  }

  bool OneByte(const Token& option, char& out) {
    if (option.text.size() != 1) return Fail(option.key + " takes one character");
    out = option.text[0];
    return true;
  }

  bool TopLine(const std::vector<Token>& tokens) {
    const Token& k = tokens[0];
    if (indexSeen_) return Fail("nothing may follow the index line");
    if (k.type != Token::kWord) return Fail("a line starts with a keyword");
    if (k.text == "store") return StoreLine(tokens);
    if (k.text == "structure") {
      // Any part of the area counts here, raw and pad included, not just records.
      if (structureSeen_ || !image_.area.empty()) {
        return Fail(structureSeen_ ? "a second structure"
                                   : "the structure must come before the records");
      }
      structureSeen_ = true;
      // Values may start on the structure line itself, from token 1, and even end there.
      return Open(Section::kStructure, image_.structure, tokens, 1);
    }
    if (k.text == "record") return RecordLine(tokens);
    if (k.text == "raw" || k.text == "pad") {
      NdxAreaPart part;
      part.isRecord = false;
      if (!(k.text == "raw" ? Hex(tokens, 1, part.bytes) : Pad(tokens, part.bytes))) return false;
      image_.area.push_back(std::move(part));
      return true;
    }
    if (k.text == "index") return IndexLine(tokens);
    if (k.text == "end") return Fail("end without structure or record");
    return Fail("unknown keyword \"" + k.text + "\"");
  }

  bool StoreLine(const std::vector<Token>& tokens) {
    if (storeSeen_ || structureSeen_ || !image_.area.empty()) {
      return Fail("store must be the first line, once");
    }
    storeSeen_ = true;
    for (size_t i = 1; i < tokens.size(); ++i) {
      const Token& t = tokens[i];
      int64_t n = 0;
      if (t.type == Token::kOption && t.key == "flag") {
        if (!OneByte(t, image_.fileFlag)) return false;
      } else if (t.type == Token::kOption && t.key == "length") {
        if (!ParseNumber(t.text, 0, 65535, n)) return Fail("length must be 0..65535");
        image_.structureLength = static_cast<uint16_t>(n);
      } else {
        return Fail("store takes flag= and length=");
      }
    }
    return true;
  }

  bool RecordLine(const std::vector<Token>& tokens) {
    if (tokens.size() < 2 || (tokens[1].type != Token::kWord && tokens[1].type != Token::kQuoted)) {
      return Fail("record needs a name");
    }
    // Start from defaults, so that options left out here do not take the previous record's values.
    record_ = NdxRecordImage{};
    record_.name = tokens[1].text;
    for (size_t i = 2; i < tokens.size(); ++i) {
      const Token& t = tokens[i];
      int64_t n = 0;
      if (t.type != Token::kOption)
        return Fail("unexpected \"" + t.text + "\" after the record name");
      if (t.key == "flag") {
        if (!OneByte(t, record_.flag)) return false;
      } else if (t.key == "capacity") {
        if (!ParseNumber(t.text, 0, 65535, n)) return Fail("capacity must be 0..65535");
        record_.capacity = static_cast<uint32_t>(n);
      } else if (t.key == "fill") {
        if (!OneHexByte(t.text, record_.fill)) return Fail("fill takes one hex byte");
      } else if (t.key == "entry") {
        if (t.text == "named") {
          record_.entry = NdxEntryForm::kNamed;
        } else if (t.text == "deleted") {
          record_.entry = NdxEntryForm::kDeleted;
        } else if (t.text == "none") {
          record_.entry = NdxEntryForm::kNone;
        } else {
          return Fail("entry is named, deleted or none");
        }
      } else if (t.key == "entryname") {
        record_.entryName = t.text;
      } else {
        return Fail("unknown record option " + t.key);
      }
    }
    // The options have used up the whole line, so the record's values begin on the next one.
    return Open(Section::kRecord, record_.fields, tokens, tokens.size());
  }

  bool IndexLine(const std::vector<Token>& tokens) {
    // Set before the options are read; from now on TopLine refuses every further line that has
    // tokens.
    indexSeen_ = true;
    for (size_t i = 1; i < tokens.size(); ++i) {
      const Token& t = tokens[i];
      int64_t n = 0;
      if (IsKeyword(t, "none")) {
        image_.writeIndex = false;
      } else if (t.type == Token::kOption && t.key == "offset") {
        if (!ParseNumber(t.text, INT32_MIN, INT32_MAX, n))
          return Fail("offset must be a 32-bit number");
        image_.indexOffset = static_cast<int32_t>(n);
      } else if (t.type == Token::kOption && t.key == "extra") {
        if (!ParseNumber(t.text, 0, 1 << 20, n)) return Fail("extra must be 0..1048576");
        image_.extraIndexBytes = static_cast<uint32_t>(n);
      } else {
        return Fail("index takes none, offset= and extra=");
      }
    }
    return true;
  }

  bool Open(Section s, std::vector<NdxValue>& top, const std::vector<Token>& tokens, size_t from) {
    section_ = s;
    sectionLine_ = line_;
    // The bottom entry is the section's own value list. It stays until Close, which is how Values
    // tells a stray closing brace from one that ends a list.
    stack_.assign(1, {&top, line_});
    return Values(tokens, from);
  }

  bool Pad(const std::vector<Token>& tokens, std::string& out) {
    int64_t n = 0;
    char byte = '\0';
    // tokens[0] is the word pad itself. "pad 4 20" appends four bytes of 0x20, and without the
    // second number the bytes are zero. One pad is limited to 16777216 bytes.
    if (tokens.size() < 2 || tokens.size() > 3 || !ParseNumber(tokens[1].text, 0, 1 << 24, n) ||
        (tokens.size() == 3 && !OneHexByte(tokens[2].text, byte))) {
      return Fail("pad takes a count and an optional hex byte");
    }
    out.append(static_cast<size_t>(n), byte);
    return true;
  }

  // Values of the open structure or record, from tokens[i] to the line's end.
  bool Values(const std::vector<Token>& tokens, size_t i) {
    for (; i < tokens.size(); ++i) {
      const Token& t = tokens[i];
      std::vector<NdxValue>& into = *stack_.back().values;
      // Quoting is the way to store a text that is also a keyword: "end" in quotes is a value, the
      // bare word closes the section. Keywords match in lower case only.
      if (t.type == Token::kQuoted || (t.type == Token::kWord && !IsValueKeyword(t.text))) {
        // Field names are stored in upper case: a field is looked up by its
        // name in upper case, so a name kept in lower case is never found.
        into.push_back(NdxValue::Text(section_ == Section::kStructure ? Upper(t.text) : t.text));
      } else if (t.type == Token::kOpen) {
        into.push_back(NdxValue::ListOf({}));
        // The stack points into the vector that holds the new list. That is sound because only the
        // innermost list grows: the outer vector gets no further element, and so does not move its
        // items, until this list is popped.
        stack_.push_back({&into.back().items, line_});
      } else if (t.type == Token::kClose) {
        if (stack_.size() == 1) return Fail("} without {");
        stack_.pop_back();
      } else if (t.type == Token::kOption) {
        return Fail("unexpected option " + t.key + "=");
      } else if (t.text == "end") {
        if (stack_.size() > 1)
          return Fail("end inside the list opened on line " + std::to_string(stack_.back().line));
        if (i + 1 < tokens.size()) return Fail("nothing may follow end on its line");
        return Close();
      } else if (t.text == "file") {
        return File(tokens, i, into);
      } else if (t.text == "pad") {
        // Pad expects its keyword at index 0, as on a top-level line, so it gets a copy that
        // starts there.
        std::vector<Token> rest(tokens.begin() + static_cast<long>(i), tokens.end());
        std::string bytes;
        if (!Pad(rest, bytes)) return false;
        into.push_back(NdxValue::Verbatim(bytes));
        return true;
      } else {  // bytes K HH..., raw HH...: the rest of the line
        std::string bytes;
        int64_t kind = 0;
        bool isRaw = t.text == "raw";
        if (!isRaw &&
            (i + 1 >= tokens.size() || !ParseNumber(tokens[i + 1].text, -32768, 32767, kind))) {
          return Fail("bytes takes a kind (-32768..32767) and hex bytes");
        }
        // Hex begins after the keyword for raw, and after the keyword and the kind for bytes.
        if (!Hex(tokens, i + (isRaw ? 1 : 2), bytes)) return false;
        into.push_back(isRaw ? NdxValue::Verbatim(bytes)
                             : NdxValue::Bytes(static_cast<int16_t>(kind), bytes));
        return true;
      }
    }
    return true;
  }

  // Takes the name and an optional kind=, then passes the rest of the line back to Values. The
  // caller returns that result at once, so its own loop does not read those tokens again.
  bool File(const std::vector<Token>& tokens, size_t& i, std::vector<NdxValue>& into) {
    if (i + 1 >= tokens.size() ||
        (tokens[i + 1].type != Token::kWord && tokens[i + 1].type != Token::kQuoted)) {
      return Fail("file needs a file name");
    }
    const std::string& name = tokens[i + 1].text;
    if (name.size() > 12) return Fail("the file name " + name + " is longer than 12 characters");
    int64_t kind = 0;
    i += 1;
    if (i + 1 < tokens.size() && tokens[i + 1].type == Token::kOption &&
        tokens[i + 1].key == "kind") {
      if (!ParseNumber(tokens[i + 1].text, -32768, 32767, kind))
        return Fail("kind must be -32768..32767");
      i += 1;
    }
    into.push_back(NdxValue::Attachment(name, static_cast<int16_t>(kind)));
    return Values(tokens, i + 1);
  }

  static bool IsValueKeyword(const std::string& w) {
    return w == "end" || w == "file" || w == "bytes" || w == "raw" || w == "pad";
  }

  // Encodes the finished section just to measure it, since its length must fit in 16 bits. Errors
  // point to the section's first line.
  bool Close() {
    if (section_ == Section::kStructure) {
      if (EncodeStructureBlock(image_.fileFlag, image_.structure).size() > 0xFFFF) {
        return Fail(sectionLine_, "the structure block is longer than 65535 bytes");
      }
    } else {
      size_t length = EncodeRecordBlock(record_).size();
      if (length > 0xFFFF) {
        return Fail(sectionLine_, "record " + record_.name + " is " + std::to_string(length) +
                                      " bytes long; at most 65535 fit");
      }
      if (record_.entry == NdxEntryForm::kNamed) {
        // Names are compared in the form StoredEntryName gives them, and entryname= takes
        // precedence over the record's name. Records with a deleted entry or none are left out, so
        // they may repeat a name.
        std::string name = StoredEntryName(record_.entryName.value_or(record_.name));
        if (name.empty()) return Fail(sectionLine_, "a record with a named entry needs a name");
        // emplace keeps the existing element on a duplicate, so it->second is the line of the
        // first record with that name.
        auto [it, fresh] = names_.emplace(name, sectionLine_);
        if (!fresh) {
          return Fail(sectionLine_, "two entries are named " + name + " (the first on line " +
                                        std::to_string(it->second) + ")");
        }
      }
      NdxAreaPart part;
      part.record = std::move(record_);
      image_.area.push_back(std::move(part));
    }
    section_ = Section::kTop;
    // The stack still points at the list of the section just closed, which for a record has been
    // moved away.
    stack_.clear();
    return true;
  }

  // An open value list and the line it was opened on, which the message for an end inside a list
  // reports.
  struct Open_ {
    std::vector<NdxValue>* values;
    size_t line;
  };

  NdxImage& image_;
  Section section_ = Section::kTop;
  size_t line_ = 0, sectionLine_ = 0;
  bool storeSeen_ = false, structureSeen_ = false, indexSeen_ = false;
  // The record being read. It enters the area only in Close, after its checks.
  NdxRecordImage record_;
  std::vector<Open_> stack_;
  // Stored entry names seen so far, each with the line of its record.
  std::map<std::string, size_t> names_;
  std::string error_;
};

}  // namespace

bool ParseNdxDescription(std::string_view text, NdxImage& image, std::string& error) {
  Parser parser(image);
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a final newline the last line runs to the end of the text, and the empty view then
    // ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!parser.Line(++lineNo, line)) {
      error = parser.error();
      return false;
    }
  }
  // Only here is it known that no more lines follow, so an open section can be reported.
  if (!parser.Finish()) {
    error = parser.error();
    return false;
  }
  return true;
}
