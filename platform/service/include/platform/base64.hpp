#pragma once
// Standard base64 (RFC 4648 alphabet with "=" padding).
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

}  // namespace platform
