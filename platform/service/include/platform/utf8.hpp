#pragma once
// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF): the form that
// protobuf string fields and JSON texts must hold.
#include <string>
#include <string_view>

namespace platform {

bool IsValidUTF8(std::string_view text);

// The text with every run of bytes that is not valid UTF-8 replaced by one U+FFFD.
std::string ToValidUTF8(std::string_view text);

// Length of the valid UTF-8 sequence at the start of `text` (1 to 4), or 0 when the first
// bytes are not one; `code_point` receives its value when non-null.
size_t DecodeUTF8(std::string_view text, char32_t* code_point = nullptr);

}  // namespace platform
