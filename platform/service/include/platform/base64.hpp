#pragma once
// Standard base64 (RFC 4648 alphabet with "=" padding).
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

std::string EncodeBase64(std::string_view bytes);
// Appends the encoding of `bytes` to `out` (for callers that reuse a buffer); `bytes` must
// not lie inside `out`.
void AppendBase64(std::string_view bytes, std::string* out);

// Decodes `text` into `out`; line breaks are skipped. On failure returns false and, when
// `error` is given, says where: "illegal base64 data at input byte N".
bool DecodeBase64(std::string_view text, std::string* out, std::string* error = nullptr);

// Decodes base64 exactly as EncodeBase64 writes it (whole groups of four, the last padded
// with "=") into `out`, which has room for text.size() / 4 * 3 bytes, taking no memory: the
// decoded size, or -1 for any other text (line breaks included), which DecodeBase64 may still
// take. For readers that decode every line of a busy stream.
std::ptrdiff_t DecodeBase64Exact(std::string_view text, char* out);

}  // namespace platform
