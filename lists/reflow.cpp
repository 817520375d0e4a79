// Reflow: the layout of one paragraph of a text list to a given width.
#include <cstring>

#include "lists/gen_list.h"
#include "lists/list_nodes.h"
#include "lists/text_lists.h"
#include "storage/vstorage.h"
#include "text/strings.h"

using namespace genlist;

namespace {

constexpr uint32_t kLargestBlock = 65532;

class Layout {
 public:
  Layout(List l, uint16_t indent, uint16_t width, uint16_t& cursorLine, uint16_t& cursorColumn,
         int16_t& linesAdded, int16_t& charsAdded)
      : l_(l),
        indent_(indent),
        width_(width),
        cursorLine_(cursorLine),
        cursorColumn_(cursorColumn),
        linesAdded_(linesAdded),
        charsAdded_(charsAdded) {}

  // Joins line d with the next one when that continues the paragraph. FALSE
  // when the paragraph ends at d (or the join could not be made).
  bool Join(uint16_t d) {
    if (d >= ListLength(l_)) return false;
    if (FirstNonBlank(l_, d + 1) != static_cast<int32_t>(indent_)) return false;
    const uint16_t length = TextLength(l_, d);
    if (length > 0 && Chars(d)[length - 1] != ' ') {
      InsertText(l_, d, " ", 1, length);
      if (ListStatus == 6) return false;
      Add(charsAdded_, 1);
    }
    const uint16_t joined = TextLength(l_, d);
    const uint16_t nextLength = TextLength(l_, d + 1);
    InsertText(l_, d, Chars(d + 1) + indent_, nextLength - indent_, joined);
    // Without the appended text the next line must stay.
    if (ListStatus == 6) return false;
    if (cursorLine_ > d + 1) {
      --cursorLine_;
    } else if (cursorLine_ == d + 1) {
      // The line's first indent blanks are gone: the cursor keeps its
      // character.
      const uint16_t into = cursorColumn_ > indent_ ? cursorColumn_ - indent_ : 0;
      cursorLine_ = d;
      cursorColumn_ = static_cast<uint16_t>(joined + into);
    }
    Add(charsAdded_, -static_cast<int32_t>(indent_) - 2);
    Delete(l_, d + 1, 1);
    Add(linesAdded_, -1);
    return true;
  }

  // Breaks line d when it is longer than the width. TRUE when it was broken.
  bool Break(uint16_t d) {
    const uint16_t length = TextLength(l_, d);
    if (length <= width_) return false;
    uint8_t* chars = Chars(d);
    uint32_t keep = static_cast<uint32_t>(FindLastOf(BreakChars, width_, chars)) + 1;
    // A new line starts with indent blanks, so a cut that keeps no more than
    // that would never make the text shorter.
    if (keep <= indent_) keep = static_cast<uint32_t>(width_) + 1;
    if (keep <= indent_) return false;
    const uint32_t rest = length - keep;
    const uint32_t size = indent_ + rest + 1;
    if (size > kLargestBlock || !DosAvail(size)) {
      ListStatus = 6;
      ReportLackMemory();
      return false;
    }
    Address temporary;
    DosAlloc(temporary, static_cast<uint16_t>(size));
    auto* text = static_cast<uint8_t*>(temporary);
    std::memset(text, ' ', indent_);
    std::memcpy(text + indent_, chars + keep, rest);
    text[size - 1] = 0;
    InsertBytes(temporary, static_cast<uint16_t>(size), kTextKind, l_, d + 1);
    DosDealloc(temporary, static_cast<uint16_t>(size));
    if (ListStatus == 6) return false;
    if (cursorLine_ > d) {
      ++cursorLine_;
    } else if (cursorLine_ == d && cursorColumn_ >= keep) {
      cursorLine_ = d + 1;
      cursorColumn_ = static_cast<uint16_t>(cursorColumn_ - keep);
    }
    Add(linesAdded_, 1);
    // The line keeps its storage. A line that keeps all its characters has
    // nothing to cut, and may have no byte after them to hold a NUL.
    if (keep < length) chars[keep] = 0;
    if (indent_ > 0) {
      if (cursorLine_ == d + 1) cursorColumn_ = static_cast<uint16_t>(cursorColumn_ + indent_);
      Add(charsAdded_, indent_ + 2);
    } else {
      Add(charsAdded_, 2);
    }
    return true;
  }

 private:
  uint8_t* Chars(uint16_t n) {
    Address address;
    uint16_t size;
    int16_t kind;
    Get(l_, n, address, size, kind);
    return static_cast<uint8_t*>(address);
  }

  // The counters are 16-bit and wrap, as the callers expect.
  static void Add(int16_t& counter, int32_t n) { counter = static_cast<int16_t>(counter + n); }

  List l_;
  uint16_t indent_;
  uint16_t width_;
  uint16_t& cursorLine_;
  uint16_t& cursorColumn_;
  int16_t& linesAdded_;
  int16_t& charsAdded_;
};

}  // namespace

void Reflow(List l, uint16_t indent, uint16_t width, uint16_t& line, uint16_t& cursorLine,
            uint16_t& cursorColumn, int16_t& linesAdded, int16_t& charsAdded, uint32_t& offset) {
  const bool wantOffset = offset > 0;
  linesAdded = 0;
  charsAdded = 0;
  Layout layout(l, indent, width, cursorLine, cursorColumn, linesAdded, charsAdded);
  uint32_t d = line;
  bool done = false;
  while (!done && d <= ListLength(l)) {
    const auto n = static_cast<uint16_t>(d);
    done = !layout.Join(n);
    if (layout.Break(n)) done = false;
    ++d;
  }
  if (wantOffset) {
    offset = cursorLine > 1 ? TextTotal(l, 1, cursorLine - 1) + cursorColumn : cursorColumn;
  }
  line = static_cast<uint16_t>(d);
}
