#pragma once
// What the install tool passes on of the installer's standard output: only installer lines,
// each at most kRVInstallerLineLimit bytes with its line feed, percentages as whole numbers
// in 0-100 (anything else is dropped). The tool reads the installer itself and writes these lines to its caller
// without ever waiting, so a caller that stops reading cannot stall an installation.
#include <optional>
#include <string>
#include <string_view>

namespace RVInstallerRelay {

// The line to relay for one line of output (with or without its line break), or nothing.
std::optional<std::string> RelayedLine(std::string_view line);

}  // namespace RVInstallerRelay
