// The JSON form of a state snapshot, written by hand: the rules (sorted keys, empty members
// left out, field names rather than proto3 JSON names) differ from protobuf's own mapping.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/utf8.hpp"
#include "state/state.hpp"

namespace state {
namespace {

// A JSON string literal. Control characters and the characters that could end an HTML
// script block are escaped, so the text can be embedded anywhere.
void AppendString(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = platform::ToValidUTF8(raw);
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end a line in script text.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Writes the members of one object in sorted key order, skipping empty ones.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }

  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    AppendString(out_, key);
    out_ += ':';
  }

 private:
  std::string& out_;
  bool first_ = true;
};

template <typename Map>
std::vector<typename Map::const_pointer> SortedEntries(const Map& map) {
  std::vector<typename Map::const_pointer> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto a, auto b) { return a->first < b->first; });
  return entries;
}

void AppendNode(std::string& out, const ::protobuf::StateSnapshot& node) {
  ObjectWriter object(out);
  if (!node.children().empty()) {
    object.Key("children");
    ObjectWriter children(out);
    for (const auto* entry : SortedEntries(node.children())) {
      children.Key(entry->first);
      AppendNode(out, entry->second);
    }
  }
  if (!node.errors().empty()) {
    object.Key("errors");
    out += '[';
    bool first = true;
    for (const auto& error : node.errors()) {
      if (!first) out += ',';
      first = false;
      ObjectWriter fields(out);
      if (!error.cause().empty()) {
        fields.Key("cause");
        AppendString(out, error.cause());
      }
      if (!error.message().empty()) {
        fields.Key("message");
        AppendString(out, error.message());
      }
      if (!error.option().empty()) {
        fields.Key("option");
        AppendString(out, error.option());
      }
    }
    out += ']';
  }
  if (!node.name().empty()) {
    object.Key("name");
    AppendString(out, node.name());
  }
  if (!node.values().empty()) {
    object.Key("values");
    ObjectWriter values(out);
    for (const auto* entry : SortedEntries(node.values())) {
      values.Key(entry->first);
      AppendString(out, entry->second);
    }
  }
}

}  // namespace

std::string SnapshotJSON(const ::protobuf::StateSnapshot& snapshot) {
  std::string out;
  AppendNode(out, snapshot);
  return out;
}

}  // namespace state
