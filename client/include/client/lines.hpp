#pragma once
// The tagged lines the domain client writes on standard output, one write per line.
#include <cstddef>
#include <string>
#include <string_view>

#include "localservice/localservice.hpp"

namespace client {

// The most bytes of one text from the network that a line carries.
inline constexpr std::size_t kNetworkTextCap = 1024;

// Text from the network made fit for one line: invalid UTF-8 replaced by U+FFFD, control
// characters and the Unicode line separators escaped ("\n", "\t", "\x1b", "\u2028"), and the
// result cut at `cap` bytes on a character boundary, "…" marking the cut.
std::string NetworkText(std::string_view text, std::size_t cap = kNetworkTextCap);

// `text` without white space (Unicode's) at either end.
std::string TrimSpace(std::string_view text);

// "[IP]<version>|<address>|<note>|<verified>|<state>" for one address.
std::string IPLine(const localservice::IP& ip, bool fromRouter, bool verified);

// Writes one line on standard output with one write.
void Print(std::string_view line);

}  // namespace client
