/*
 * Converts bytes to standard padded base64 and back, with one alphabet serving both directions
 * through a reverse table built at compile time. Encoding appends to a caller's string. Decoding
 * has two forms: a tolerant one that skips line breaks and reports where the text goes wrong, and
 * a strict one that writes straight into a caller's buffer and answers only with a length or -1.
 */
#include "platform/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its six-bit value. Everything outside the alphabet, "=" and line breaks
// included, stays -1, which the decoders test by sign.
constexpr std::array<std::int8_t, 256> MakeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kTable = MakeTable();

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  AppendBase64(bytes, &out);
  return out;
}

void AppendBase64(std::string_view bytes, std::string* out) {
  const size_t start = out->size();
  // The output size is exact: 4 input bytes make (4 + 2) / 3 * 4 = 8 characters. Filling with "="
  // means the tail below stores only its real characters. The resize may move the string, so
  // `bytes` must not point into `*out`.
  out->resize(start + (bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out->data() + start;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t v =
        static_cast<std::uint32_t>(in[i]) << 16 | static_cast<std::uint32_t>(in[i + 1]) << 8 | in[i + 2];
    // The four characters are made before any is stored: a store through `o` could change
    // the input as far as the compiler knows, which would make it read the input again.
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                          kAlphabet[v & 63]};
    std::memcpy(o, quad, sizeof quad);
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(in[i + 1]) << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
}

// Collects six bits per character and emits three bytes per four characters. `*out` is assigned
// only on success, so a failure leaves it as it was.
bool DecodeBase64(std::string_view text, std::string* out, std::string* error) {
  std::string result;
  result.reserve(text.size() / 4 * 3);
  std::uint32_t quantum = 0;
  int have = 0;     // sextets in the current quantum
  int padding = 0;  // "=" seen in the current quantum
  size_t position = 0;
  auto fail = [&](size_t at) {
    if (error) *error = "illegal base64 data at input byte " + std::to_string(at);
    return false;
  };
  for (; position < text.size(); ++position) {
    char c = text[position];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding completes a quantum that holds two or three sextets.
      if (have < 2) return fail(position);
      ++padding;
      if (have + padding > 4) return fail(position);
      if (have + padding == 4) {
        // Two sextets hold 12 bits, so the low 4 are dropped; three hold 18, so the low 2 are. For
        // "TQ==" the quantum is 19 * 64 + 16 = 1232, and 1232 >> 4 is 77, "M".
        if (have == 2) result += static_cast<char>(quantum >> 4);
        if (have == 3) {
          result += static_cast<char>(quantum >> 10);
          result += static_cast<char>((quantum >> 2) & 0xFF);
        }
        // Nothing but line breaks may follow the padding.
        for (size_t rest = position + 1; rest < text.size(); ++rest) {
          if (text[rest] != '\r' && text[rest] != '\n') return fail(rest);
        }
        *out = std::move(result);
        return true;
      }
      continue;
    }
    if (padding > 0) return fail(position);
    int value = kTable[static_cast<unsigned char>(c)];
    if (value < 0) return fail(position);
    quantum = quantum << 6 | static_cast<std::uint32_t>(value);
    if (++have == 4) {
      result += static_cast<char>(quantum >> 16);
      result += static_cast<char>((quantum >> 8) & 0xFF);
      result += static_cast<char>(quantum & 0xFF);
      quantum = 0;
      have = 0;
    }
  }
  // Unpadded text ends here too: "TQ" fails at byte 2.
  if (have != 0 || padding != 0) return fail(text.size());
  *out = std::move(result);
  return true;
}

// `out` needs room for three bytes per four characters, less one per "=". On -1 it may already
// hold the groups decoded before the bad one. Empty text gives 0.
std::ptrdiff_t DecodeBase64Exact(std::string_view text, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  if (size % 4) return -1;
  const int padding = size == 0 || in[size - 1] != '=' ? 0 : in[size - 2] == '=' ? 2 : 1;
  const size_t whole = padding ? size - 4 : size;
  char* next = out;
  for (size_t i = 0; i < whole; i += 4) {
    const int a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
    // One -1 among the values makes the whole OR negative, so a single test covers all four,
    // including a "=" before the last group.
    if ((a | b | c | d) < 0) return -1;
    const std::uint32_t group = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
    next[0] = static_cast<char>(group >> 16);
    next[1] = static_cast<char>(group >> 8);
    next[2] = static_cast<char>(group);
    next += 3;
  }
  if (padding) {
    const int a = kTable[in[whole]], b = kTable[in[whole + 1]];
    const int c = padding == 1 ? kTable[in[whole + 2]] : 0;
    if ((a | b | c) < 0) return -1;
    const std::uint32_t group = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6;
    *next++ = static_cast<char>(group >> 16);
    if (padding == 1) *next++ = static_cast<char>(group >> 8);
  }
  return next - out;
}

}  // namespace platform
