#pragma once
#include <shared_mutex>
#include <string>

#include "addition/addition.hpp"

namespace addition {

// The host name granted by the domain service; publishes "domain-url" while the site is
// served at reach 2 with the name enabled.
class DomainAddition : public Addition {
 public:
  void SetEnabled(bool enabled);
  void SetDomain(const std::string& domain);
  void Sync(ServerCore& core) override;

 private:
  std::shared_mutex rw_;
  bool enabled_ = false;
  std::string domain_;
};

}  // namespace addition
