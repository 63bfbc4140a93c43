/*
 * Reads the name=value list of a Digest header into a Parameters that can be filled again and
 * again. ParseParameters moves a Scanner over the text in one pass and writes each value straight
 * into the slot that Add returns; after an error, out keeps what was read so far. The Scanner's
 * views point into the text, which must outlive them.
 */
#include "digest/parameters.hpp"

#include "platform/utf8.hpp"

namespace digest {
namespace {

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  // Needs a position before the end; callers test AtEnd first.
  char Peek() const { return text_[pos_]; }
  void Advance() { ++pos_; }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(Peek())) ++pos_;
  }
  // The text up to the next quote or backslash (or the end), consumed.
  std::string_view PlainRun() {
    size_t start = pos_;
    while (!AtEnd() && Peek() != '"' && Peek() != '\\') ++pos_;
    return text_.substr(start, pos_ - start);
  }
  std::string_view Token() {
    size_t start = pos_;
    while (!AtEnd() && IsNameChar(Peek())) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // The code point at the current position (U+FFFD for a byte that starts no valid sequence).
  unsigned CodePoint() const {
    char32_t code = 0xFFFD;
    platform::DecodeUTF8(text_.substr(pos_), &code);
    return static_cast<unsigned>(code);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

platform::Error NoName() { return platform::Error("expected name, got didn't get one"); }

}  // namespace

Parameters::Parameters(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  for (const auto& [name, value] : entries) Add(name) = value;
}

const std::string* Parameters::Find(std::string_view name) const {
  // Searches from the back, so the later of two entries with the same name wins: a=1, a=2 gives 2.
  for (std::size_t i = size_; i > 0; --i) {
    if (entries_[i - 1].first == name) return &entries_[i - 1].second;
  }
  return nullptr;
}

std::string& Parameters::Add(std::string_view name) {
  // Slots past size_ are taken again before the list grows, which reuses their strings' memory;
  // value.clear() below removes the text left in such a slot.
  if (size_ == entries_.size()) entries_.emplace_back();
  auto& [key, value] = entries_[size_++];
  key.assign(name);
  value.clear();
  return value;
}

bool Parameters::operator==(const Parameters& other) const {
  auto holds_all_of = [](const Parameters& a, const Parameters& b) {
    for (std::size_t i = 0; i < b.size_; ++i) {
      // Compares what Find gives, not the entries themselves: order does not matter, and a=1, a=2
      // equals a=2 alone.
      const std::string* value = a.Find(b.entries_[i].first);
      if (value == nullptr || *value != *b.Find(b.entries_[i].first)) return false;
    }
    return true;
  };
  return holds_all_of(*this, other) && holds_all_of(other, *this);
}

platform::Error ParseParameters(std::string_view text, Parameters* out) {
  out->Clear();
  Scanner s(text);
  for (;;) {
    std::string_view name = s.Token();
    // Also reached after a comma with nothing behind it, so a trailing comma is an error.
    if (name.empty()) return NoName();
    s.SkipSpace();
    if (s.AtEnd() || s.Peek() != '=') {
      return platform::Error(platform::Sprintf("Malformed %.*s parameter, no equals",
                                               static_cast<int>(name.size()), name.data()));
    }
    s.Advance();
    s.SkipSpace();
    if (s.AtEnd()) return platform::Error("EOF");
    std::string& value = out->Add(name);
    if (s.Peek() == '"') {
      s.Advance();
      for (;;) {
        // Plain runs are copied whole; only the quote and the escape need a look.
        value.append(s.PlainRun());
        if (s.AtEnd()) return platform::Error("premature end of value: EOF");
        char c = s.Peek();
        s.Advance();
        if (c == '"') break;
        if (s.AtEnd()) return platform::Error("premature end of value: EOF");
        // The character after a backslash is taken as it is, even a quote: "x\"y" gives x"y, from
        // two plain runs.
        value += s.Peek();
        s.Advance();
      }
    } else {
      std::string_view token = s.Token();
      // An unquoted value needs at least one name character; only the quoted form can be empty.
      if (token.empty()) return NoName();
      value = token;
    }
    if (s.AtEnd()) return {};
    if (s.Peek() != ',') {
      return platform::Error(platform::Sprintf("expected comma, got %u", s.CodePoint()));
    }
    s.Advance();
    s.SkipSpace();
  }
}

}  // namespace digest
