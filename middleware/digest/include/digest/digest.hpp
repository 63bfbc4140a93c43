#pragma once
// HTTP Digest authentication (algorithms MD5 and MD5-sess, quality of protection "auth"):
// challenges with fresh nonces, the "Authorization" header's parameters checked against a
// user store, and the nonce counts each nonce has used.
//
// The handler knows no HTTP library. The router's middleware adapter calls Handle with the
// request's method, its target exactly as received and its "Authorization" header, and then
// either passes the request on or writes the Decision's status, headers and body.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "digest/nonce.hpp"
#include "platform/error.hpp"

namespace digest {

// Where the stored digests live: for a user of a realm, the 32 lowercase hexadecimal digits
// of MD5 over user name, realm and passphrase joined by ":".
class UserStore {
 public:
  virtual ~UserStore() = default;
  // (stored digest, found, error)
  virtual std::tuple<std::string, bool, platform::Error> Lookup(std::string_view user,
                                                                std::string_view realm) = 0;
};

// What to do with one request.
struct Decision {
  bool pass = false;  // hand the request to the next handler; nothing else applies
  int status = 0;     // otherwise the answer: status, headers (in order) and body
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name, or empty text.
  std::string Header(std::string_view name) const;
};

using DebugLogger = std::function<void(std::string_view)>;

class Digest {
 public:
  virtual ~Digest() = default;

  virtual bool Enabled() const = 0;
  // A logger for the reasons of refusals; none by default, and then nothing is printed.
  virtual void Log(DebugLogger logger) = 0;
  // Turns authentication on or off with a realm. A change of either starts a new, empty
  // nonce store, so every nonce issued before is unknown afterwards. A realm with control
  // characters is refused (see CheckRealm) and changes nothing.
  virtual platform::Error SetEnabled(bool enabled, std::string realm) = 0;

  // The middleware's decision: pass when disabled, else Check's.
  virtual Decision Handle(std::string_view method, std::string_view target,
                          std::string_view authorization) = 0;
  // The request handling itself, whether enabled or not (the plain-handler form).
  virtual Decision Check(std::string_view method, std::string_view target,
                         std::string_view authorization) = 0;
};

// Empty when `realm` may be used; otherwise the reason, for a 400 answer.
platform::Error CheckRealm(std::string_view realm);

// A handler, enabled from the start. Without a nonce store it uses a new SimpleNonceStore
// made with `options` (also after every SetEnabled change); without a maker it makes
// SimpleNonce values. A missing user store ends the process ("nil passed for Digest users").
std::shared_ptr<Digest> NewDigestHandler(std::string realm, std::shared_ptr<NonceStore> nonces,
                                         NonceMaker maker, std::shared_ptr<UserStore> users,
                                         SimpleNonceStoreOptions options = {});

// The lowercase hexadecimal MD5 of `text` (32 characters).
std::string MD5Hex(std::string_view text);
// The same into a caller's buffer, for the per-request check.
void MD5HexInto(std::string_view text, char (&hex)[32]);

// The stored digest of a user: MD5Hex(user ":" realm ":" passphrase).
std::string StoredDigest(std::string_view user, std::string_view realm, std::string_view passphrase);

}  // namespace digest
