/*
 * Parses the raw bytes of a store and collects what is wrong as lines of text. CheckNdxBytes
 * follows the layout: a length word and the structure block at the front, the record area, then
 * the index, whose offset is in the last four bytes. From the index it goes through the slots to
 * the records. A bad structure does not end the check, but an index that cannot be placed does,
 * since the entries are read from it. ReadElement is the parser for the structure and the records
 * alike.
 */
#include "tools/ndx_check.h"

#include <algorithm>
#include <cstring>

#include "indexed_file/ndx_format.h"

namespace {

// One parsed element as a tree: a list (kind -1) has items, any other kind has a payload.
struct Element {
  // Offset of the begin mark in the file, for the messages.
  size_t at = 0;
  int16_t kind = 0;
  std::string payload;  // unescaped, for elements that are not lists
  std::vector<Element> items;
};

// Low byte first: 34 12 gives 0x1234. The casts keep a byte above 0x7F from being sign-extended
// over the other half. The caller makes sure that both bytes exist.
uint16_t Word(const std::string& b, size_t p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[p]) | static_cast<uint8_t>(b[p + 1]) << 8);
}

// Put together unsigned, so that no bit is shifted into a sign; the last cast turns FF FF FF FF
// into -1.
int32_t Long(const std::string& b, size_t p) {
  uint32_t u = Word(b, p) | static_cast<uint32_t>(Word(b, p + 2)) << 16;
  return static_cast<int32_t>(u);
}

// A mark is two bytes, and both must lie before limit.
bool MarkAt(const std::string& b, size_t p, size_t limit, char letter) {
  return p + 2 <= limit && b[p] == kMarkByte && b[p + 1] == letter;
}

// Reads the element at p, which must end at or before limit; end is the
// offset just past it. FALSE with the reason in why.
bool ReadElement(const std::string& b, size_t p, size_t limit, Element& e, size_t& end,
                 std::string& why) {
  e = Element{};
  e.at = p;
  // The head of an element is four bytes: the mark with B, then the kind word.
  if (!MarkAt(b, p, limit, 'B') || p + 4 > limit) {
    why = "no element begins at offset " + std::to_string(p);
    return false;
  }
  e.kind = static_cast<int16_t>(Word(b, p + 2));
  p += 4;
  if (e.kind == -1) {
    // A list that is never closed ends here too: at limit no E mark fits, and the call below fails
    // because no element begins there.
    while (!MarkAt(b, p, limit, 'E')) {
      Element item;
      // p goes in by value as the start and by reference as the end, so success moves it past the
      // item.
      if (!ReadElement(b, p, limit, item, p, why)) return false;
      e.items.push_back(std::move(item));
    }
    end = p + 2;
    return true;
  }
  for (;;) {
    if (p >= limit) {
      why = "the element at offset " + std::to_string(e.at) + " is not closed";
      return false;
    }
    if (b[p] != kMarkByte) {
      e.payload.push_back(b[p++]);
    } else if (MarkAt(b, p, limit, 'E')) {
      end = p + 2;
      return true;
    } else if (MarkAt(b, p, limit, 'R')) {
      // A mark byte that belongs to the data is stored as mark and R, and becomes one byte again.
      // That leaves a mark with E as the sure end of the payload.
      e.payload.push_back(kMarkByte);
      p += 2;
    } else {
      why = "a mark byte that is no escape inside the payload at offset " + std::to_string(p);
      return false;
    }
  }
}

// A text element's characters (up to its NUL).
std::string TextOf(const Element& e) { return e.payload.substr(0, e.payload.find('\0')); }

// The bytes an entry claims, end exclusive, kept for the overlap test.
struct Slot {
  int32_t offset;
  uint32_t end;
  std::string label;
};

std::string Label(size_t i, const std::string& name) {
  return "entry " + std::to_string(i + 1) + (name.empty() ? " (deleted)" : " \"" + name + "\"");
}

void CheckStructure(const std::string& b, NdxCheckResult& r, size_t& areaStart) {
  const uint16_t length = Word(b, 0);
  // The length does not count its own two bytes: 50 puts the record area at 52. It is set before
  // any problem can return, because the caller measures the index and the slots against it.
  areaStart = 2 + static_cast<size_t>(length);
  if (areaStart > b.size()) {
    r.problems.push_back("the structure length " + std::to_string(length) +
                         " runs past the end of the file");
    return;
  }
  Element s;
  size_t end = 0;
  std::string why;
  // Parsing is not enough: the list must also end exactly where the length says.
  if (!ReadElement(b, 2, areaStart, s, end, why) || s.kind != -1 || end != areaStart) {
    r.problems.push_back("the structure block is not one list of " + std::to_string(length) +
                         " bytes" + (why.empty() ? "" : ": " + why));
    return;
  }
  // The text is one flag character followed by the word. The min makes an empty text compare as
  // empty, where substr(1) would throw.
  if (s.items.empty() || s.items[0].kind != kTextKind ||
      TextOf(s.items[0]).substr(std::min<size_t>(1, TextOf(s.items[0]).size())) != StructureWord) {
    r.problems.push_back("the structure does not begin with the flag and STRUCTURE");
    return;
  }
  if (TextOf(s.items[0])[0] == kAbandonedFlag) {
    r.problems.push_back("the state flag is G: a change of the file was begun and not finished");
  }
  // A list is allowed only right after a field name. Starting with true catches a list in the
  // first place; after that, the second of two lists in a row is caught.
  bool previousList = true;
  for (size_t i = 1; i < s.items.size(); ++i) {
    const bool list = s.items[i].kind == kSubListKind;
    if (list && previousList) {
      r.problems.push_back("the structure holds a list where a field name belongs (offset " +
                           std::to_string(s.items[i].at) + ")");
    }
    previousList = list;
  }
}

// Expects an entry whose slot and length have passed the caller's checks, since the block is read
// from offset up to offset + length.
void CheckRecord(const std::string& b, const IndexEntry& e, const std::string& name,
                 const std::string& label, NdxCheckResult& r) {
  Element rec;
  size_t end = 0;
  std::string why;
  const size_t limit = static_cast<size_t>(e.offset) + e.length;
  if (!ReadElement(b, static_cast<size_t>(e.offset), limit, rec, end, why) || rec.kind != -1 ||
      end != limit) {
    r.problems.push_back(label + ": the record block at offset " + std::to_string(e.offset) +
                         " is not one list of " + std::to_string(e.length) + " bytes" +
                         (why.empty() ? "" : ": " + why));
    return;
  }
  const std::string head = rec.items.empty() ? "" : TextOf(rec.items[0]);
  if (rec.items.empty() || rec.items[0].kind != kTextKind || head.empty()) {
    r.problems.push_back(label + ": the record does not begin with its flag and name");
  } else if (head.substr(1) != name) {
    r.problems.push_back(label + ": the record holds the name \"" + head.substr(1) + "\"");
  } else if (head[0] == kAbandonedFlag) {
    r.problems.push_back(label + ": the record is an abandoned copy (flag G)");
  }
}

}  // namespace

NdxCheckResult CheckNdxBytes(const std::string& b) {
  NdxCheckResult r;
  // Leaves room for the length word and for an index without entries, so the reads at both ends of
  // the file have their bytes.
  if (b.size() < 2 + kIndexOverhead) {
    r.problems.push_back("the file is too short for a store (" + std::to_string(b.size()) +
                         " bytes)");
    return r;
  }
  size_t areaStart = 0;
  CheckStructure(b, r, areaStart);

  const int32_t p = Long(b, b.size() - 4);
  // The bytes left for entries, in 64 bits so that a wild offset cannot overflow: 1 << 30 in a
  // small file gives a negative count, which is refused below.
  const int64_t count = static_cast<int64_t>(b.size()) - p - kIndexOverhead;
  if (p < 0 || static_cast<size_t>(p) > b.size() || count < 0 || count % kIndexEntrySize != 0 ||
      (count > 0 && !MarkAt(b, static_cast<size_t>(p), b.size(), 'X'))) {
    r.problems.push_back("the index offset " + std::to_string(p) +
                         " does not point at an index that ends the file");
    return r;
  }
  if (count == 0 && !MarkAt(b, static_cast<size_t>(p), b.size(), 'X')) {
    r.problems.push_back("the empty index has no index mark");
  }
  if (static_cast<size_t>(p) < areaStart) {
    r.problems.push_back("the index lies inside the structure block");
    return r;
  }

  std::vector<Slot> slots;
  std::string previous;
  // The names come first, in descending order, and the deleted entries after them: B, A, (deleted)
  // passes.
  bool deletedSeen = false;
  const size_t n = static_cast<size_t>(count / kIndexEntrySize);
  for (size_t i = 0; i < n; ++i) {
    IndexEntry e;
    // Copied, because an entry may lie at an odd address; the struct must have the layout of the
    // file.
    std::memcpy(&e, b.data() + p + 2 + i * kIndexEntrySize, sizeof e);
    const std::string name(e.recName, strnlen(e.recName, kRecNameLength));
    const std::string label = Label(i, name);
    if (name.empty()) {
      ++r.deleted;
      deletedSeen = true;
    } else {
      ++r.live;
      if (deletedSeen) {
        r.problems.push_back(label + " comes after a deleted entry");
      } else if (i > 0 && name == previous) {
        r.problems.push_back(label + ": the name is in the index twice");
      } else if (i > 0 && name > previous) {
        r.problems.push_back(label + " is out of order (the names must descend)");
      }
      previous = name;
    }
    const uint32_t slotEnd = static_cast<uint32_t>(e.offset) + e.capacity;
    // A negative offset fails the first comparison, which is made in signed 64 bits.
    if (e.offset < static_cast<int64_t>(areaStart) || slotEnd > static_cast<uint32_t>(p)) {
      r.problems.push_back(label + ": the slot at offset " + std::to_string(e.offset) + " of " +
                           std::to_string(e.capacity) + " bytes lies outside the record area");
      continue;
    }
    if (e.length > e.capacity) {
      r.problems.push_back(label + ": the length " + std::to_string(e.length) +
                           " exceeds the slot's " + std::to_string(e.capacity) + " bytes");
      continue;
    }
    slots.push_back({e.offset, slotEnd, label});
    // A deleted entry still claims its slot, but its bytes are not parsed.
    if (!name.empty() && e.length > 0) CheckRecord(b, e, name, label, r);
  }
  // In order of offset it is enough to compare neighbours: a slot that reaches into a later one
  // also reaches past the start of the next. Slots that just touch pass.
  std::sort(slots.begin(), slots.end(), [](auto& x, auto& y) { return x.offset < y.offset; });
  for (size_t i = 1; i < slots.size(); ++i) {
    if (static_cast<uint32_t>(slots[i].offset) < slots[i - 1].end) {
      r.problems.push_back("the slots of " + slots[i - 1].label + " and " + slots[i].label +
                           " overlap");
    }
  }
  return r;
}
