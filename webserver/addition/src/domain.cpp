/*
 * Publishes the site's URL under its host name: a setter that changes something requests a sync,
 * and Sync rebuilds the whole value, left empty when a condition fails.
 */
#include "addition/domain.hpp"

#include <mutex>

#include "state/state.hpp"

namespace addition {

void DomainAddition::SetEnabled(bool enabled) {
  {
    std::unique_lock lock(rw_);
    if (enabled_ == enabled) return;
    enabled_ = enabled;
  }
  NeedsSync();
}

void DomainAddition::SetDomain(const std::string& domain) {
  {
    std::unique_lock lock(rw_);
    if (domain_ == domain) return;
    domain_ = domain;
  }
  NeedsSync();
}

void DomainAddition::Sync(ServerCore& core) {
  std::unique_lock lock(rw_);
  std::string url;
  if (enabled_ && !domain_.empty() && core.IsServing() && core.IsReachingOstrel()) {
    // A colon marks an IPv6 literal, bracketed so that its colons aren't read as the port
    // separator.
    std::string host = domain_.find(':') != std::string::npos ? "[" + domain_ + "]" : domain_;
    url = "http://" + host;
    int port = core.ExternalPort();
    if (port != 80) url += ":" + std::to_string(port);
  }
  core.State()->SetValue("domain-url", url);
}

}  // namespace addition
