#include "nat/default_mapping.hpp"

#include <unistd.h>

#include <chrono>
#include <climits>

#include "platform/error.hpp"

namespace nat {
namespace {

// The last element of the running executable's path; empty when it cannot be read.
std::string ExecutableName() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<size_t>(n));
  // The kernel marks an executable replaced on disk while running.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string DefaultMappingDescription(int port) {
  std::string name = ExecutableName();
  if (name.empty() || name == "/") return platform::Sprintf("nat-%d", port);
  return platform::Sprintf("%s-%d", name.c_str(), port);
}

std::shared_ptr<Mapping> NewDefaultMapping(int port) {
  return std::make_shared<Mapping>("TCP", std::nullopt, port, port, DefaultMappingDescription(port),
                                   std::chrono::hours(1));
}

}  // namespace nat
