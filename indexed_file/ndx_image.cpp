/*
 * Turns a store description held in memory into file bytes, front to back: length word, structure
 * block, record area, index. Blocks go through Encode, which frames nested elements recursively
 * and escapes payloads. BuildNdxImage notes a record's offset just before appending its block, so
 * the index can be written only once the area is complete. Names are cut to their stored form
 * before sorting, so order and duplicates are judged on what the file will hold.
 */
#include "indexed_file/ndx_image.h"

#include <algorithm>
#include <cstring>

#include "indexed_file/ndx_format.h"

NdxValue NdxValue::Text(std::string text) {
  NdxValue v;
  v.kind = kTextKind;
  v.bytes = std::move(text);
  return v;
}

NdxValue NdxValue::ListOf(std::vector<NdxValue> items) {
  NdxValue v;
  v.kind = kSubListKind;
  v.items = std::move(items);
  return v;
}

NdxValue NdxValue::Bytes(int16_t kind, std::string payload) {
  NdxValue v;
  v.kind = kind;
  v.bytes = std::move(payload);
  return v;
}

NdxValue NdxValue::Verbatim(std::string bytes) {
  NdxValue v;
  v.form = Form::kVerbatim;
  v.bytes = std::move(bytes);
  return v;
}

NdxValue NdxValue::Attachment(const std::string& fileName, int16_t kind) {
  std::string item(26, '\0');
  // The name lies in bytes 13 to 25; one of 13 or more characters fills them and leaves no NUL.
  std::memcpy(item.data() + 13, fileName.data(), std::min<size_t>(fileName.size(), 13));
  return Bytes(kind, item);
}

namespace {

void AppendWord(std::string& out, uint16_t w) {
  out.push_back(static_cast<char>(w & 0xFF));
  out.push_back(static_cast<char>(w >> 8));
}

void AppendLong(std::string& out, int32_t n) {
  uint32_t u = static_cast<uint32_t>(n);
  AppendWord(out, static_cast<uint16_t>(u & 0xFFFF));
  AppendWord(out, static_cast<uint16_t>(u >> 16));
}

// A mark byte grows to two bytes, so size limits must be tested on the encoded block, not on the
// payload.
void AppendEscaped(std::string& out, const std::string& payload) {
  for (char c : payload) {
    if (c == kMarkByte) {
      out.append(EscapeMark, 2);
    } else {
      out.push_back(c);
    }
  }
}

void Encode(const NdxValue& v, std::string& out) {
  if (v.form == NdxValue::Form::kVerbatim) {
    out += v.bytes;
    return;
  }
  out.append(BeginMark, 2);
  AppendWord(out, static_cast<uint16_t>(v.kind));
  if (v.kind == kSubListKind) {
    // Nested items arrive already framed; escaping them here would turn their marks into data.
    for (const NdxValue& item : v.items) Encode(item, out);
  } else {
    AppendEscaped(out, v.bytes);
    if (v.kind == kTextKind) out.push_back('\0');
  }
  out.append(EndMark, 2);
}

// A list block whose first element is the text flag + head.
std::string ListBlock(char flag, const std::string& head, const std::vector<NdxValue>& rest) {
  std::vector<NdxValue> items;
  items.reserve(rest.size() + 1);
  // The flag leads the first element so that it lands at kStateFlagOffset: length word 2, list
  // opening 4, element opening 4, which makes 10.
  items.push_back(NdxValue::Text(std::string(1, flag) + head));
  items.insert(items.end(), rest.begin(), rest.end());
  return EncodeNdxValue(NdxValue::ListOf(std::move(items)));
}

}  // namespace

std::string StoredEntryName(const std::string& name) {
  std::string s = name.substr(0, kRecNameLength);
  // Without a NUL, find gives npos and the whole cut name stays.
  return s.substr(0, s.find('\0'));
}

std::string EncodeRecordBlock(const NdxRecordImage& record) {
  return ListBlock(record.flag, record.name, record.fields);
}

std::string EncodeStructureBlock(char fileFlag, const std::vector<NdxValue>& structure) {
  return ListBlock(fileFlag, StructureWord, structure);
}

std::string EncodeNdxValue(const NdxValue& value) {
  std::string out;
  Encode(value, out);
  return out;
}

std::string EncodeIndexEntry(const NdxImageEntry& entry) {
  std::string out(kRecNameLength, '\0');
  std::string name = StoredEntryName(entry.name);
  std::memcpy(out.data(), name.data(), name.size());
  AppendLong(out, entry.offset);
  AppendWord(out, entry.length);
  AppendWord(out, entry.capacity);
  return out;
}

bool BuildNdxImage(const NdxImage& image, std::string& bytes, std::string& error,
                   std::vector<NdxImageEntry>* entriesOut) {
  std::string structure = EncodeStructureBlock(image.fileFlag, image.structure);
  // Tested before the cast below, which would otherwise wrap the length word.
  if (structure.size() > 0xFFFF) {
    error = "the structure block is longer than 65535 bytes";
    return false;
  }
  // A refused structure leaves the caller's bytes untouched; a later refusal leaves a partial
  // image in them.
  bytes.clear();
  AppendWord(bytes, image.structureLength.value_or(static_cast<uint16_t>(structure.size())));
  bytes += structure;

  std::vector<NdxImageEntry> named, deleted;
  for (const NdxAreaPart& part : image.area) {
    if (!part.isRecord) {
      bytes += part.bytes;
      continue;
    }
    const NdxRecordImage& r = part.record;
    std::string block = EncodeRecordBlock(r);
    // A block of 24 bytes with capacity 30 gets a slot of 30 and 6 fill bytes; with capacity 0 the
    // slot is 24.
    size_t slot = std::max<size_t>(block.size(), r.capacity);
    if (slot > 0xFFFF) {
      error = "record " + r.name + " needs a slot of " + std::to_string(slot) +
              " bytes; at most 65535 fit";
      return false;
    }
    NdxImageEntry e;
    e.offset = static_cast<int32_t>(bytes.size());
    e.capacity = static_cast<uint16_t>(slot);
    if (r.entry == NdxEntryForm::kNamed) {
      e.name = StoredEntryName(r.entryName.value_or(r.name));
      e.length = static_cast<uint16_t>(block.size());
      named.push_back(e);
    } else if (r.entry == NdxEntryForm::kDeleted) {
      // Name and length keep their empty defaults; only the offset and the slot size are recorded.
      deleted.push_back(e);
    }
    bytes += block;
    bytes.append(slot - block.size(), r.fill);
  }

  // Descending by name, compared as unsigned bytes (std::string compares so);
  // deleted entries last, in file order.
  std::stable_sort(named.begin(), named.end(),
                   [](const NdxImageEntry& a, const NdxImageEntry& b) { return a.name > b.name; });
  // Sorting has put equal names side by side, so comparing neighbours finds them, including names
  // that differ only after byte 20.
  for (size_t i = 0; i < named.size(); ++i) {
    if (named[i].name.empty() || (i > 0 && named[i].name == named[i - 1].name)) {
      error = named[i].name.empty() ? "a named entry needs a name"
                                    : "two entries are named " + named[i].name;
      return false;
    }
  }
  named.insert(named.end(), deleted.begin(), deleted.end());

  if (image.writeIndex) {
    // Taken before the mark is appended, because the closing offset points at the mark itself.
    int32_t p = static_cast<int32_t>(bytes.size());
    bytes.append(IndexMark, 2);
    for (const NdxImageEntry& e : named) bytes += EncodeIndexEntry(e);
    bytes.append(image.extraIndexBytes, '\0');
    AppendLong(bytes, image.indexOffset.value_or(p));
  }
  // Moved out last, since the index loop still reads it; the caller gets the entries even when no
  // index was written.
  if (entriesOut != nullptr) *entriesOut = std::move(named);
  return true;
}
