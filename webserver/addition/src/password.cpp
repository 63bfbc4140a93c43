#include "addition/password.hpp"

#include <mutex>

namespace addition {

platform::Error PasswordAddition::Set(const std::string& realm, Users users) {
  if (auto refused = digest::CheckRealm(realm)) return refused;
  {
    std::unique_lock lock(rw_);
    realm_ = realm;
    users_ = std::move(users);
    closed_ = false;
    ++version_;
  }
  updateHandler();
  return {};
}

void PasswordAddition::Close() {
  {
    std::unique_lock lock(rw_);
    users_.clear();
    closed_ = true;
    ++version_;
  }
  updateHandler();
}

std::shared_ptr<digest::Digest> PasswordAddition::Password() {
  std::shared_ptr<digest::Digest> made;
  {
    std::unique_lock lock(rw_);
    if (handler_) return handler_;
    // The addition lives as long as the server; the handler only borrows it as user store.
    std::shared_ptr<digest::UserStore> store(std::shared_ptr<digest::UserStore>{}, this);
    handler_ = digest::NewDigestHandler(realm_, nullptr, nullptr, store);
    made = handler_;
  }
  updateHandler();
  return made;
}

std::tuple<std::string, bool, platform::Error> PasswordAddition::Lookup(std::string_view user, std::string_view realm) {
  std::shared_lock lock(rw_);
  if (realm != realm_) return {"", false, {}};
  auto found = users_.find(std::string(user));
  if (found == users_.end()) return {"", false, {}};
  return {found->second, true, {}};
}

void PasswordAddition::updateHandler() {
  for (;;) {
    std::shared_ptr<digest::Digest> handler;
    bool enabled = false;
    std::string realm;
    std::uint64_t version = 0;
    {
      std::shared_lock lock(rw_);
      if (!handler_) return;
      handler = handler_;
      enabled = closed_ || (!realm_.empty() && !users_.empty());
      if (enabled) realm = realm_;
      version = version_;
    }
    handler->SetEnabled(enabled, std::move(realm));
    // A Set that came in meanwhile may have applied its values before these older ones:
    // then this round applies again, so the handler always ends with the latest.
    std::shared_lock lock(rw_);
    if (version_ == version) return;
  }
}

}  // namespace addition
