/*
 * Turns text into XML-safe character data in one pass, byte by byte, leaving other bytes
 * unchanged.
 */
#include "platform/markup.hpp"

namespace platform {

std::string EscapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Not idempotent: input that already holds "&lt;" comes out as "&amp;lt;", so escape once.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace platform
