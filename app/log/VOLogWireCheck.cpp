#include "VOLogWireCheck.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "server.pb.h"

namespace {

using google::protobuf::FieldDescriptor;

constexpr int kVarint = 0, kLengthDelimited = 2;

// Per field number below the table's size, the wire form of LogEntry's field of that number,
// taken from the message's own description: a number (varint) or a text; -1 for anything
// else, which the walk leaves to the parser.
using WireForms = std::array<signed char, 32>;

WireForms LogEntryWireForms() {
  WireForms forms;
  forms.fill(-1);
  const google::protobuf::Descriptor* message = protobuf::LogEntry::descriptor();
  for (int i = 0; i < message->field_count(); ++i) {
    const FieldDescriptor* field = message->field(i);
    if (field->number() >= int(forms.size()) || field->is_repeated()) continue;
    switch (field->type()) {
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_INT64:
      case FieldDescriptor::TYPE_ENUM:
        forms[size_t(field->number())] = kVarint;
        break;
      case FieldDescriptor::TYPE_STRING:
        forms[size_t(field->number())] = kLengthDelimited;
        break;
      default:
        break;
    }
  }
  return forms;
}

// A varint of at most ten bytes whose tenth holds only the 64th bit: how any 64-bit value is
// written. False for anything longer or cut short.
inline bool ReadVarint(const unsigned char*& next, const unsigned char* end, std::uint64_t* value) {
  // Tags and most lengths and statuses take one byte.
  if (next < end && *next < 0x80) {
    *value = *next++;
    return true;
  }
  std::uint64_t result = 0;
  for (int i = 0; i < 10 && next < end; ++i) {
    const unsigned char byte = *next++;
    result |= std::uint64_t(byte & 0x7f) << (7 * i);
    if (!(byte & 0x80)) {
      if (i == 9 && byte > 1) return false;
      *value = result;
      return true;
    }
  }
  return false;
}

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF. Runs of ASCII are passed eight bytes at a time.
bool IsUTF8(const unsigned char* text, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    if (size - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text + i, sizeof word);
      if (!(word & 0x8080808080808080u)) {
        i += 8;
        continue;
      }
    }
    const unsigned char lead = text[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                               : lead >= 0xf0 && lead <= 0xf4                                 ? 4
                                                                                              : 0;
    if (length == 0 || size - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((text[i + k] & 0xc0) != 0x80) return false;
    }
    const unsigned char second = text[i + 1];
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) || (lead == 0xf0 && second < 0x90) ||
        (lead == 0xf4 && second > 0x8f)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Whether the bytes are a message as the service writes it; false also for many that parse.
bool IsPlainMessage(QByteArrayView bytes) {
  static const WireForms forms = LogEntryWireForms();
  const auto* next = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = next + bytes.size();
  while (next < end) {
    std::uint64_t tag = 0;
    if (!ReadVarint(next, end, &tag)) return false;
    const std::uint64_t number = tag >> 3;
    const int wire = int(tag & 7);
    if (number == 0 || number >= forms.size() || forms[number] != wire) return false;
    std::uint64_t value = 0;
    if (!ReadVarint(next, end, &value)) return false;
    if (wire == kLengthDelimited) {
      if (value > std::uint64_t(end - next) || !IsUTF8(next, std::size_t(value))) return false;
      next += value;
    }
  }
  return true;
}

}  // namespace

bool VOLogWireCheck::parses(QByteArrayView bytes) {
  if (IsPlainMessage(bytes)) return true;
  // Parsed only to check it: into one message per thread, whose strings stay in the cache.
  thread_local protobuf::LogEntry check;
  return check.ParseFromArray(bytes.data(), int(bytes.size()));
}
