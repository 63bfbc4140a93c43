#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "addition/addition.hpp"
#include "digest/digest.hpp"

namespace addition {

// The Digest realm and users of the site. It is the Digest handler's user store and turns
// authentication on (a realm and at least one user) or off; no restart is needed. A site
// whose passwords were refused is closed: it asks for credentials that nobody has.
class PasswordAddition : public Addition, public digest::UserStore {
 public:
  using Users = std::map<std::string, std::string>;  // user name → stored digest

  // Stores the realm and replaces the users, then brings the handler in line. A realm
  // that the handler refuses (control characters) is reported and nothing changes.
  platform::Error Set(const std::string& realm, Users users);

  // Drops every user and keeps authentication on until the next Set, so that no file is
  // served while the site is meant to have passwords that could not be taken. The realm
  // of the challenge stays the last one set.
  void Close();

  // The Digest handler, made on first use with this addition as its user store. Later calls
  // return the same handler.
  std::shared_ptr<digest::Digest> Password();

  // Found only for a user of this addition's own realm.
  std::tuple<std::string, bool, platform::Error> Lookup(std::string_view user, std::string_view realm) override;

 private:
  // Brings the handler in line with the realm and users. Called without rw_ held: the handler's
  // lock is never taken while this addition's lock is held.
  void updateHandler();

  std::shared_mutex rw_;
  std::uint64_t version_ = 0;  // counts the Set calls
  std::string realm_;
  Users users_;
  bool closed_ = false;
  std::shared_ptr<digest::Digest> handler_;
};

}  // namespace addition
