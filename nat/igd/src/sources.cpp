/*
 * Holds the process-wide table of discovery functions by name, which Register fills and the other
 * functions copy out under a shared lock.
 */
#include <map>
#include <mutex>
#include <shared_mutex>

#include "igd/igd.hpp"
#include "platform/logger.hpp"

namespace igd {
namespace {

// Created on first use, as is the table, so a source may register during static initialisation
// whatever the order of the translation units.
std::shared_mutex& SourcesLock() {
  static std::shared_mutex lock;
  return lock;
}

std::map<std::string, DiscoverFunc>& SourceTable() {
  static std::map<std::string, DiscoverFunc> table;
  return table;
}

}  // namespace

void Register(const std::string& name, DiscoverFunc discover) {
  std::unique_lock lock(SourcesLock());
  auto& table = SourceTable();
  // The first registration of a name wins; a second is logged and dropped.
  if (table.count(name) != 0) {
    platform::ErrorLogger().Print("[WARNING] Duplicate registration of NAT source discovery '" + name +
                                  "'; likely unintended duplicate import of igd.Device.");
    return;
  }
  table.emplace(name, std::move(discover));
}

std::vector<std::string> SupportedProtocols() {
  std::shared_lock lock(SourcesLock());
  std::vector<std::string> names;
  for (const auto& [name, discover] : SourceTable()) names.push_back(name);
  return names;
}

// Returns copies in name order, so callers run the functions without the lock and may move from
// them.
std::vector<std::pair<std::string, DiscoverFunc>> Sources() {
  std::shared_lock lock(SourcesLock());
  return {SourceTable().begin(), SourceTable().end()};
}

}  // namespace igd
