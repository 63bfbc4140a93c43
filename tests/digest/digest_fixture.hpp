/*
 * Supplies both sides of a Digest exchange for the tests. Users plays the server's user store,
 * whose realm, entries and failure can be changed while a handler uses it. Credentials plays the
 * client: it holds the fields of an Authorization header, computes the matching response from them
 * and prints the header. A test takes the nonce out of a challenge with ChallengeNonce, puts it
 * into Credentials and then spoils single fields to see how the handler refuses them.
 */
#pragma once
// Test helpers: a user store, and Authorization headers built the way a client builds them.
#include <map>
#include <mutex>
#include <regex>
#include <string>

#include "digest/digest.hpp"

namespace digesttest {

// Users of one realm (which can change), or a fixed failure.
class Users final : public digest::UserStore {
 public:
  explicit Users(std::string realm) : realm_(std::move(realm)) {}

  void Add(const std::string& user, const std::string& passphrase) {
    std::lock_guard lock(mutex_);
    digests_[user] = digest::StoredDigest(user, realm_, passphrase);
  }
  // Stores the text unhashed, so that a test can plant a malformed digest.
  void SetStored(const std::string& user, const std::string& stored) {
    std::lock_guard lock(mutex_);
    digests_[user] = stored;
  }
  // The old entries were hashed with the old realm and cannot match any more, so they are dropped.
  // The new realm must be in place before the user is hashed with it.
  void SetRealm(std::string realm, const std::string& user, const std::string& passphrase) {
    std::lock_guard lock(mutex_);
    realm_ = std::move(realm);
    digests_.clear();
    digests_[user] = digest::StoredDigest(user, realm_, passphrase);
  }
  void Fail(std::string reason) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(reason);
  }

  std::tuple<std::string, bool, platform::Error> Lookup(std::string_view user, std::string_view realm) override {
    std::lock_guard lock(mutex_);
    // The failure comes before everything else, so even an unknown user gets the error. An empty
    // reason means no failure.
    if (!failure_.empty()) return {"", true, platform::Error(failure_)};
    if (realm != realm_) return {"", false, {}};
    // The map is keyed by std::string and cannot be searched with a string_view directly.
    auto it = digests_.find(std::string(user));
    if (it == digests_.end()) return {"", false, {}};
    return {it->second, true, {}};
  }

 private:
  // Guards the realm, the digests and the failure, which handler threads read while a test may
  // change them.
  std::mutex mutex_;
  std::string realm_;
  std::map<std::string, std::string> digests_;
  std::string failure_;
};

// The parts of a client's answer to a challenge. Empty optional parts are left out.
struct Credentials {
  std::string user = "alice";
  std::string realm = "site";
  std::string passphrase = "secret";
  std::string nonce;
  std::string uri = "/private/file.txt?x=1";
  std::string method = "GET";
  std::string algorithm = "MD5-sess";
  std::string qop = "auth";
  std::string nc = "00000001";
  std::string cnonce = "0a4f113b";
  std::string response;  // computed when empty

  // Mirrors the calculation the handler is expected to make. MD5-sess hashes the stored digest
  // once more with nonce and cnonce. Without a qop the older form is used, which leaves nc, cnonce
  // and qop out of the final hash.
  std::string Response() const {
    std::string ha1 = digest::StoredDigest(user, realm, passphrase);
    if (algorithm == "MD5-sess") ha1 = digest::MD5Hex(ha1 + ":" + nonce + ":" + cnonce);
    std::string ha2 = digest::MD5Hex(method + ":" + uri);
    if (qop.empty()) return digest::MD5Hex(ha1 + ":" + nonce + ":" + ha2);
    return digest::MD5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
  }

  // The hash is taken from the current fields at the moment of the call, so a field changed
  // beforehand is wrong or right in the header and the hash alike. A preset response is sent
  // unchanged.
  std::string Header() const {
    std::string h = "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                    "\", uri=\"" + uri + "\"";
    if (!algorithm.empty()) h += ", algorithm=" + algorithm;
    if (!qop.empty()) h += ", qop=" + qop;
    if (!nc.empty()) h += ", nc=" + nc;
    if (!cnonce.empty()) h += ", cnonce=\"" + cnonce + "\"";
    h += ", response=\"" + (response.empty() ? Response() : response) + "\"";
    return h;
  }
};

// The nonce of a challenge header, or empty text.
inline std::string ChallengeNonce(const std::string& header) {
  std::smatch m;
  // Static, so that the pattern is compiled once however many challenges are read.
  static const std::regex nonce(R"re(nonce="([^"]*)")re");
  return std::regex_search(header, m, nonce) ? m[1].str() : std::string();
}

}  // namespace digesttest
