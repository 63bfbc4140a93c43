/*
 * Reduces one line of text to a form that may be passed on: a percent is rebuilt from its parsed
 * number, a STATUS: or PHASE: line is cut to the length limit and stripped of control characters,
 * and other input gives nothing.
 */
#include "RVInstallTool/RVInstallerRelay.hpp"

#include <algorithm>

#include "Renova/RVInstallToolProtocols.hpp"

namespace RVInstallerRelay {

namespace {

constexpr std::string_view kPrefix = "installer:";

// Cuts `text` to `size` bytes without splitting a UTF-8 sequence.
std::string_view CutAt(std::string_view text, std::size_t size) {
  if (text.size() <= size) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

}  // namespace

std::optional<std::string> RelayedLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!line.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = line.substr(kPrefix.size());
  if (rest.starts_with("%")) {
    // Parsed and printed again below, so the sender's own spelling of the number is not what gets
    // relayed.
    std::optional<int> percent = RVInstallerPercent(rest.substr(1));
    if (!percent) return std::nullopt;
    return std::string(kPrefix) + "%" + std::to_string(*percent) + "\n";
  }
  if (!rest.starts_with("STATUS:") && !rest.starts_with("PHASE:")) return std::nullopt;
  // One byte less than the limit leaves room for the newline added at the end.
  std::string relayed(CutAt(line, kRVInstallerLineLimit - 1));
  // One line stays one line.
  std::replace_if(relayed.begin(), relayed.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; }, ' ');
  return relayed + "\n";
}

}  // namespace RVInstallerRelay
