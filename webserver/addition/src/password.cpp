#include "addition/password.hpp"

#include <mutex>

namespace addition {

platform::Error PasswordAddition::Set(const std::string& realm, Users users) {
  if (auto refused = digest::CheckRealm(realm)) return refused;
  std::unique_lock lock(rw_);
  realm_ = realm;
  users_ = std::move(users);
  updateHandler();
  return {};
}

std::shared_ptr<digest::Digest> PasswordAddition::Password() {
  std::unique_lock lock(rw_);
  if (!handler_) {
    // The addition lives as long as the server; the handler only borrows it as user store.
    std::shared_ptr<digest::UserStore> store(std::shared_ptr<digest::UserStore>{}, this);
    handler_ = digest::NewDigestHandler(realm_, nullptr, nullptr, store);
    updateHandler();
  }
  return handler_;
}

std::tuple<std::string, bool, platform::Error> PasswordAddition::Lookup(std::string_view user, std::string_view realm) {
  std::shared_lock lock(rw_);
  if (realm != realm_) return {"", false, {}};
  auto found = users_.find(std::string(user));
  if (found == users_.end()) return {"", false, {}};
  return {found->second, true, {}};
}

void PasswordAddition::updateHandler() {
  if (!handler_) return;
  if (!realm_.empty() && !users_.empty()) {
    handler_->SetEnabled(true, realm_);
  } else {
    handler_->SetEnabled(false, "");
  }
}

}  // namespace addition
