/*
 * Turns a property-list tree into binary form in two passes. The first walks the tree depth first,
 * gives every object a number and finishes the bytes of scalars, texts and data, while containers
 * keep just their members' numbers. The second writes the objects in that order, noting where each
 * begins, then the table of offsets and the trailer. Containers have to wait for the second pass
 * because the width of a reference depends on the final number of objects.
 */
#include "archive/binary_plist_writer.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QString>

namespace archive {
namespace {

// The bytes a number needs in the binary form: 1, 2, 3, 4 or 8.
int NeededBytes(uint64_t value) {
  if (value < (1ULL << 8)) return 1;
  if (value < (1ULL << 16)) return 2;
  if (value < (1ULL << 24)) return 3;
  if (value < (1ULL << 32)) return 4;
  return 8;
}

void AppendBigEndian(std::string& out, uint64_t value, int size) {
  // The highest byte goes first: 300 at size 2 gives 01 2C.
  for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Size 3 has no exponent and would come out as 0, so callers that use this widen 3 to 4 first.
int Log2(int size) { return size == 8 ? 3 : size == 4 ? 2 : size == 2 ? 1 : 0; }

// An integer object: 1, 2, 4 or 8 bytes (never 3).
void AppendInteger(std::string& out, uint64_t value) {
  // 70,000 needs three bytes and is widened to four, giving 12 00 01 11 70.
  int size = NeededBytes(value);
  if (size == 3) size = 4;
  out.push_back(static_cast<char>(0x10 | Log2(size)));
  AppendBigEndian(out, value, size);
}

// A marker with a count: in its low bits below 15, else 15 and an integer object.
void AppendMarker(std::string& out, uint8_t kind, uint64_t count) {
  // A text of 14 characters starts with 5E; one of 20 starts with 5F 10 14.
  out.push_back(static_cast<char>(kind | (count < 15 ? count : 0xf)));
  if (count >= 15) AppendInteger(out, count);
}

struct WrittenObject {
  // Scalars, texts and data: their finished bytes. Containers: their marker kind and members.
  std::string bytes;
  uint8_t container = 0;  // 0xA0 array, 0xD0 dictionary
  std::vector<uint64_t> members;  // dictionary: keys, then values
};

class Writer {
 public:
  bool visit(plist_t node, uint64_t* index);
  // A deque: the maps below look at the objects' bytes where they are.
  std::deque<WrittenObject> objects;

 private:
  // Index of an equal object already written, by its bytes (which differ for any two values
  // the library tells apart), keys apart from everything else. An identifier is looked up by
  // its whole value, since only its low 32 bits are written.
  std::unordered_map<std::string_view, uint64_t> values_, keys_;
  std::unordered_map<uint64_t, uint64_t> identifiers_;

  void share(std::unordered_map<std::string_view, uint64_t>& written, std::string bytes, uint64_t* index) {
    // The object goes into the deque before the lookup because the map's key is a view of its
    // bytes, which must already be in their lasting place. When an equal object exists, the map
    // keeps its older key, so the new object can be taken off again. Adding and removing at the
    // end of a deque leaves the other elements where they are.
    objects.push_back({std::move(bytes), 0, {}});
    auto [found, inserted] = written.try_emplace(std::string_view(objects.back().bytes), objects.size() - 1);
    if (!inserted) objects.pop_back();
    *index = found->second;
  }
  static std::string TextBytes(const char* text, size_t length);
};

std::string Writer::TextBytes(const char* text, size_t length) {
  std::string out;
  bool ascii = true;
  // One byte outside ASCII sends the whole text down the UTF-16 path.
  for (size_t i = 0; i < length; ++i) ascii = ascii && static_cast<unsigned char>(text[i]) < 0x80;
  if (ascii) {
    AppendMarker(out, 0x50, length);
    out.append(text, length);
    return out;
  }
  // The count is in UTF-16 units, not in bytes or characters. "é" is two bytes in UTF-8 but one
  // unit here, giving 61 00 E9, and a character that needs a surrogate pair counts as two.
  const QString utf16 = QString::fromUtf8(text, qsizetype(length));
  AppendMarker(out, 0x60, uint64_t(utf16.size()));
  for (QChar c : utf16) AppendBigEndian(out, c.unicode(), 2);
  return out;
}

// Sets *index to the object's number. After a false the objects are incomplete and the writer must
// be dropped.
bool Writer::visit(plist_t node, uint64_t* index) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      share(values_, std::string(1, value ? '\x09' : '\x08'), index);
      return true;
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      std::string bytes;
      AppendInteger(bytes, value);
      share(values_, std::move(bytes), index);
      return true;
    }
    case PLIST_UID: {
      uint64_t value = 0;
      plist_get_uid_val(node, &value);
      const uint64_t written = static_cast<uint32_t>(value);
      int size = NeededBytes(written);
      if (size == 3) size = 4;
      // The number offered is the one the object gets if it is new, since it is then pushed at
      // that position. Identifiers 5 and 2^32 + 5 give equal bytes but stay two objects.
      auto [found, inserted] = identifiers_.try_emplace(value, objects.size());
      *index = found->second;
      if (!inserted) return true;
      WrittenObject object;
      object.bytes.push_back(static_cast<char>(0x80 | (size - 1)));
      AppendBigEndian(object.bytes, written, size);
      objects.push_back(std::move(object));
      return true;
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      std::string bytes;
      // Four bytes are used when narrowing loses nothing: 0.5 becomes 22 3F 00 00 00, while 0.1
      // keeps eight bytes. Not-a-number never equals itself and so takes eight as well.
      if (value == static_cast<float>(value)) {
        const float narrow = static_cast<float>(value);
        uint32_t bits = 0;
        std::memcpy(&bits, &narrow, sizeof bits);
        bytes.push_back('\x22');
        AppendBigEndian(bytes, bits, 4);
      } else {
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        bytes.push_back('\x23');
        AppendBigEndian(bytes, bits, 8);
      }
      share(values_, std::move(bytes), index);
      return true;
    }
    case PLIST_KEY:
    case PLIST_STRING: {
      char* text = nullptr;
      const bool isKey = plist_get_node_type(node) == PLIST_KEY;
      if (isKey) {
        plist_get_key_val(node, &text);
      } else {
        plist_get_string_val(node, &text);
      }
      // A null text is written as an empty one, the single byte 50. The library hands out a copy,
      // which has to be freed here.
      std::string bytes = TextBytes(text, text ? std::strlen(text) : 0);
      std::free(text);
      share(isKey ? keys_ : values_, std::move(bytes), index);
      return true;
    }
    case PLIST_DATA: {
      char* data = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &data, &length);
      WrittenObject object;
      AppendMarker(object.bytes, 0x40, length);
      if (data) object.bytes.append(data, length);
      std::free(data);
      *index = objects.size();
      objects.push_back(std::move(object));
      return true;
    }
    case PLIST_ARRAY: {
      *index = objects.size();
      // The array takes its number before its members are visited, so the root is always object 0.
      // For [1, "a", 1] the array is 0, the number 1 and the text 2, and the members are 1, 2, 1.
      objects.push_back({{}, 0xA0, {}});
      std::vector<uint64_t> members;
      members.reserve(plist_array_get_size(node));
      plist_array_iter iterator = nullptr;
      plist_array_new_iter(node, &iterator);
      for (plist_t item = nullptr;;) {
        plist_array_next_item(node, iterator, &item);
        if (!item) break;
        uint64_t member = 0;
        if (!visit(item, &member)) {
          std::free(iterator);
          return false;
        }
        members.push_back(member);
      }
      std::free(iterator);
      // Looked up by number, as the visits above have added objects behind this one.
      objects[*index].members = std::move(members);
      return true;
    }
    case PLIST_DICT: {
      *index = objects.size();
      objects.push_back({{}, 0xD0, {}});
      std::vector<uint64_t> keys, values;
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iterator, &key, &value);
        // A null value marks the end of the entries.
        if (!value) {
          std::free(key);
          break;
        }
        // The key's node comes first, as the walk meets it.
        uint64_t keyIndex = 0;
        share(keys_, TextBytes(key, key ? std::strlen(key) : 0), &keyIndex);
        std::free(key);
        uint64_t valueIndex = 0;
        if (!visit(value, &valueIndex)) {
          std::free(iterator);
          return false;
        }
        keys.push_back(keyIndex);
        values.push_back(valueIndex);
      }
      std::free(iterator);
      // The walk numbers keys and values in turn, but the form wants all keys first. {a: 1, b: 2}
      // at the root gives keys 1 and 3 and values 2 and 4, stored as 1, 3, 2, 4.
      keys.insert(keys.end(), values.begin(), values.end());
      objects[*index].members = std::move(keys);
      return true;
    }
    default:
      return false;  // dates and anything newer: the library writes them
  }
}

}  // namespace

std::optional<QByteArray> WriteBinaryPlist(plist_t root) {
  if (!root) return std::nullopt;
  Writer writer;
  uint64_t rootIndex = 0;
  if (!writer.visit(root, &rootIndex)) return std::nullopt;
  const uint64_t count = writer.objects.size();
  // Taken from the count, not the highest number: 256 objects use two-byte references although 255
  // would fit in one. Three bytes are allowed here, unlike in integer objects.
  const int referenceSize = NeededBytes(count);
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  offsets.reserve(count);
  for (const WrittenObject& object : writer.objects) {
    offsets.push_back(out.size());
    if (!object.container) {
      out += object.bytes;
      continue;
    }
    // A dictionary's marker counts pairs, half of its members.
    AppendMarker(out, object.container, object.container == 0xD0 ? object.members.size() / 2 : object.members.size());
    for (uint64_t member : object.members) AppendBigEndian(out, member, referenceSize);
  }
  const uint64_t tableOffset = out.size();
  // The table starts behind every object, so a width that holds its position holds every offset.
  const int offsetSize = NeededBytes(tableOffset);
  for (uint64_t offset : offsets) AppendBigEndian(out, offset, offsetSize);
  // The trailer is 32 bytes: six zeros, the two widths at 6 and 7, then the count, the root's
  // number and the table's position at 8, 16 and 24.
  out.append(6, '\0');
  out.push_back(static_cast<char>(offsetSize));
  out.push_back(static_cast<char>(referenceSize));
  AppendBigEndian(out, count, 8);
  AppendBigEndian(out, rootIndex, 8);
  AppendBigEndian(out, tableOffset, 8);
  return QByteArray(out.data(), qsizetype(out.size()));
}

}  // namespace archive
