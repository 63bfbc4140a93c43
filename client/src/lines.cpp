/*
 * Turns addresses and text into the single lines the client prints. NetworkText and TrimSpace both
 * walk their input with Decode, which tells a malformed byte from a character and gives its
 * length, so neither cuts inside a character. IPLine classifies an address and fills the fields of
 * its line. The functions share no state, and none of them needs another to have run first.
 */
#include "client/lines.hpp"

#include <cstdint>
#include <vector>

#include "platform/error.hpp"
#include "platform/line_writer.hpp"

namespace client {
namespace {

// Lies above U+10FFFF, so no decoded character can equal it.
constexpr std::uint32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 character at `at`; kInvalid (one byte long) for a malformed sequence.
std::uint32_t Decode(std::string_view text, std::size_t at, std::size_t* length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  *length = 1;
  if (lead < 0x80) return lead;
  std::size_t n;
  std::uint32_t value, minimum;
  // The high bits of the lead byte give the length, and `minimum` is the smallest value that needs
  // that many bytes. For E2 80 A6, n is 3 and the value grows from 0x2 to 0x80 to 0x2026.
  if ((lead & 0xE0) == 0xC0) n = 2, value = lead & 0x1F, minimum = 0x80;
  else if ((lead & 0xF0) == 0xE0) n = 3, value = lead & 0x0F, minimum = 0x800;
  else if ((lead & 0xF8) == 0xF0) n = 4, value = lead & 0x07, minimum = 0x10000;
  else return kInvalid;
  // A sequence that the end of the text cuts short is malformed, and this check keeps the loop
  // below within bounds.
  if (at + n > text.size()) return kInvalid;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return kInvalid;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // Refuses overlong forms (C0 80 would decode to 0, below 0x80), values past the Unicode range,
  // and surrogates.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kInvalid;
  *length = n;
  return value;
}

bool IsSpace(std::uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string NetworkText(std::string_view text, std::size_t cap) {
  static const std::string_view kCut = "\u2026";
  std::string out;
  std::vector<std::size_t> ends;  // where each piece ends in `out`
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length;
    std::uint32_t c = Decode(text, at, &length);
    std::string piece;
    // Decode reports length one here, so a run of bad bytes gives one U+FFFD per byte.
    if (c == kInvalid) {
      piece = "\uFFFD";
    } else if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      piece = platform::Sprintf("\\x%02x", static_cast<unsigned>(c));
    } else if (c == 0x85 || c == 0x2028 || c == 0x2029) {
      piece = platform::Sprintf("\\u%04x", static_cast<unsigned>(c));
    } else {
      piece = std::string(text.substr(at, length));
    }
    // The cap counts bytes after escaping. With a cap of 8, "abcdefghi" fails at "i"; pieces are
    // dropped until 5 bytes plus the 3 of the mark fit, giving "abcde…".
    if (out.size() + piece.size() > cap) {
      // Room for the mark: drop whole pieces (characters or escapes) from the end.
      while (!ends.empty() && ends.back() + kCut.size() > cap) ends.pop_back();
      out.resize(ends.empty() ? 0 : ends.back());
      return out + std::string(kCut);
    }
    out += piece;
    ends.push_back(out.size());
    at += length;
  }
  return out;
}

std::string TrimSpace(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t length;
    std::uint32_t c = Decode(text, begin, &length);
    // A malformed byte counts as content and ends the trimming.
    if (c == kInvalid || !IsSpace(c)) break;
    begin += length;
  }
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t length;
    std::uint32_t c = Decode(text, start, &length);
    // A length that does not reach `end` means stray continuation bytes follow the character, so
    // they are kept.
    if (c == kInvalid || start + length != end || !IsSpace(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string IPLine(const localservice::IP& ip, bool fromRouter, bool verified) {
  // Boost.Asio's to_v6 throws for an IPv4 address, so is_v4 must be tested first. An IPv4-mapped
  // IPv6 address is shown as IPv4.
  bool v4 = ip.is_v4() || ip.to_v6().is_v4_mapped();
  bool isPrivate = localservice::IsPrivate(ip);
  std::string note;
  if (isPrivate) {
    note = v4 ? "Private address and not publicly accessible."
              : "Unique Local Address (ULA) and not publicly accessible.";
  } else {
    note = verified ? "Verified public address." : "Unverified potentially accessible address.";
  }
  if (fromRouter) {
    note += " Provided by local Network Address Translation (NAT) or Universal Plug and Play (UPnP) device.";
  }
  // Private outranks verified: a private address prints 0 and "private" even when the caller
  // passes `verified`.
  bool shownVerified = verified && !isPrivate;
  const char* state = isPrivate ? "private" : (shownVerified ? "verified" : "unverified");
  std::string address = localservice::IPText(ip);
  // Drops a zone suffix such as "%eth0", which has meaning on this computer alone.
  if (auto zone = address.find('%'); zone != std::string::npos) address.resize(zone);
  return platform::Sprintf("[IP]%s|%s|%s|%d|%s", v4 ? "IPv4" : "IPv6", address.c_str(), note.c_str(),
                           shownVerified ? 1 : 0, state);
}

void Print(std::string_view line) { platform::WriteLine(line); }

}  // namespace client
