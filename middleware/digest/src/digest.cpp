/*
 * Checks HTTP Digest credentials and builds the answer for a request that fails. Handle and Check
 * take a snapshot of the settings for CheckWith, which parses the Authorization header, lets
 * Verify compare the response hash and turns its Verdict into a Decision: 200 passes, 401 becomes
 * a new challenge, other statuses a plain-text refusal. Challenge stores each new nonce before
 * sending it, so that a later Verify can find it. Log and SetEnabled may replace the settings
 * meanwhile; a running check finishes with its snapshot.
 */
#include "digest/digest.hpp"

#include <openssl/crypto.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "digest/parameters.hpp"
#include "platform/line_writer.hpp"

namespace digest {

std::string Decision::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

platform::Error CheckRealm(std::string_view realm) {
  for (char c : realm) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is -61 and would count as below 0x20; the
    // cast makes it 195, so non-ASCII realms are accepted.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return platform::Error("Realm must not contain control characters.");
  }
  return {};
}

namespace {

constexpr int kUnauthorized = 401;

// The longest Authorization header whose parameters' memory a thread keeps for the next one.
constexpr std::size_t kKeptHeader = 4096;

// The outcome of checking the credentials.
struct Verdict {
  int status = 200;
  std::string message;
  bool stale = false;
};

Decision Pass() {
  Decision decision;
  decision.pass = true;
  return decision;
}

Decision PlainText(int status, std::string_view message) {
  Decision decision;
  decision.status = status;
  decision.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  decision.body.append(message).append("\n");
  return decision;
}

// The realm between double quotes, with '"' and '\' escaped. Control characters cannot come
// through SetEnabled; they are dropped here, so a header value never breaks a line.
std::string QuotedRealm(std::string_view realm) {
  std::string out = "\"";
  for (char c : realm) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Reads a hexadecimal count of at most 32 bits.
bool ParseCount(std::string_view text, std::uint32_t* count) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    // value is at most 0xFFFFFFFF here, so this step needs 36 bits at most, and the test after
    // every digit ends a long text before 64 bits can overflow. For "1a", value goes from 1 to 1 *
    // 16 + 10 = 26.
    value = value * 16 + static_cast<unsigned>(digit);
    if (value > 0xFFFFFFFFu) return false;
  }
  *count = static_cast<std::uint32_t>(value);
  return true;
}

// The time CRYPTO_memcmp takes does not depend on where the texts differ, so it does not show how
// many leading characters were right. Case counts: MD5HexInto writes lower-case digits.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The parts joined with ":", in a buffer each thread reuses (valid until the next call).
std::string_view Join(std::initializer_list<std::string_view> parts) {
  thread_local std::string out;
  // Keeps the capacity but wipes the previous result, so a part must not be a view from an earlier
  // Join, and each result has to be hashed before the next call.
  out.clear();
  bool first = true;
  for (auto part : parts) {
    if (!first) out += ':';
    first = false;
    out.append(part);
  }
  return out;
}

class Handler final : public Digest {
 public:
  // Members are initialised in the order of their declaration: settings_ stands before options_,
  // so the default store is built from options before options is moved away. Keep that order. A
  // null nonces or maker selects the built-in one.
  Handler(std::string realm, std::shared_ptr<NonceStore> nonces, NonceMaker maker,
          std::shared_ptr<UserStore> users, SimpleNonceStoreOptions options)
      : settings_(std::make_shared<const Settings>(Settings{
            true, std::move(realm), nonces ? std::move(nonces) : std::make_shared<SimpleNonceStore>(options), {}})),
        maker_(maker ? std::move(maker) : NonceMaker(NewSimpleNonce)),
        users_(std::move(users)),
        options_(std::move(options)) {}

  bool Enabled() const override { return Take()->enabled; }

  void Log(DebugLogger logger) override {
    // Locked before the copy is made; otherwise a SetEnabled between the copy and the assignment
    // would be undone by the old values.
    std::unique_lock lock(mutex_);
    auto changed = std::make_shared<Settings>(*settings_);
    changed->logger = std::move(logger);
    settings_ = std::move(changed);
  }

  platform::Error SetEnabled(bool enabled, std::string realm) override {
    if (auto error = CheckRealm(realm)) return error;
    auto nonces = std::make_shared<SimpleNonceStore>(options_);
    std::unique_lock lock(mutex_);
    // Setting the same values again keeps the store, so nonces already handed out stay known.
    if (enabled == settings_->enabled && realm == settings_->realm) return {};
    auto changed = std::make_shared<Settings>(*settings_);
    changed->enabled = enabled;
    changed->realm = std::move(realm);
    // A nonce from before the change is now unknown to Verify, which answers it with a stale
    // challenge. This also replaces a store that was passed to the constructor.
    changed->nonces = std::move(nonces);
    settings_ = std::move(changed);
    return {};
  }

  Decision Handle(std::string_view method, std::string_view target, std::string_view authorization) override {
    const std::shared_ptr<const Settings> current = Take();
    if (!current->enabled) return Pass();
    return CheckWith(*current, method, target, authorization);
  }

  // Unlike Handle, asks for credentials even while the handler is disabled. The pointer from Take
  // lives until the full expression ends, so the settings outlast the CheckWith call.
  Decision Check(std::string_view method, std::string_view target, std::string_view authorization) override {
    return CheckWith(*Take(), method, target, authorization);
  }

 private:
  // What a check works with, replaced whole by every change and never changed in place. A
  // check takes it under mutex_ and releases the lock before it goes on: the check asks the
  // user store, whose owner may itself be waiting to change this handler, and holding mutex_
  // across that call would let the two wait for each other.
  struct Settings {
    bool enabled = true;
    std::string realm;
    std::shared_ptr<NonceStore> nonces;
    DebugLogger logger;  // none: nothing is printed
  };

  std::shared_ptr<const Settings> Take() const {
    std::shared_lock lock(mutex_);
    return settings_;
  }

  Decision CheckWith(const Settings& current, std::string_view method, std::string_view target,
                     std::string_view authorization) {
    if (authorization.empty()) return Challenge(current, false);
    constexpr std::string_view kPrefix = "Digest ";
    if (authorization.size() > 6 && authorization.substr(0, kPrefix.size()) == kPrefix) {
      // Each thread reads every header into the same list, which keeps the memory of its
      // texts; an unusually long header does not keep its memory.
      thread_local Parameters reused;
      // Runs at every return below, when Verify no longer needs its pointers into the list. A
      // header of 4096 bytes leaves the memory in place; one of 4097 replaces the list with an
      // empty one.
      struct Release {
        std::size_t length;
        ~Release() {
          if (length > kKeptHeader) reused = Parameters();
        }
      } release{authorization.size()};
      Parameters& parameters = reused;
      if (auto error = ParseParameters(authorization.substr(kPrefix.size()), &parameters)) {
        return Refuse(current, PlainText(500, "Malformed Authorization header: " + error.text()));
      }
      Verdict verdict = Verify(current, method, target, parameters);
      if (verdict.status == 200) return Pass();
      if (verdict.status == kUnauthorized) {
        Debug(current, verdict.message.empty() ? "Digest credentials refused" : verdict.message);
        return Challenge(current, verdict.stale);
      }
      return Refuse(current, PlainText(verdict.status, verdict.message));
    }
    return Challenge(current, false);
  }

  // Called with no lock held, so a logger may itself call Log or SetEnabled; checks on several
  // threads may call it at the same time.
  static void Debug(const Settings& current, std::string_view message) {
    if (current.logger) current.logger(message);
  }

  static Decision Refuse(const Settings& current, Decision decision) {
    Debug(current, decision.body);
    return decision;
  }

  Decision Challenge(const Settings& current, bool stale) {
    auto [nonce, make_error] = maker_();
    if (make_error || !nonce) {
      std::string reason = make_error ? make_error.text() : "no nonce";
      return Refuse(current, PlainText(500, "Error creating nonce for digest authentication: " + reason));
    }
    // Read before the nonce is moved into the store. It goes between quotes without escaping, so a
    // maker's values must contain no quote or backslash.
    std::string value = nonce->Value();
    if (auto add_error = current.nonces->Add(std::move(nonce))) {
      return Refuse(current, PlainText(500, "Error adding nonce for digest authentication: " + add_error.text()));
    }
    std::string header = "Digest realm=" + QuotedRealm(current.realm) + ", ";
    if (stale) header += "stale=true, ";
    header += "algorithm=\"MD5-sess\", qop=\"auth,auth-int\", nonce=\"" + value + "\"";
    Decision decision = PlainText(kUnauthorized, "Authorization required");
    decision.headers.insert(decision.headers.begin(), {"WWW-Authenticate", std::move(header)});
    return decision;
  }

  // Recomputes the response the client should have sent. It is the MD5 of HA1 (the user), the
  // nonce and HA2 (method and uri), with nc, cnonce and qop before HA2 when the client gives a
  // qop.
  Verdict Verify(const Settings& current, std::string_view method, std::string_view target,
                 const Parameters& parameters) {
    auto get = [&](std::string_view name) { return parameters.Find(name); };
    const std::string* username = get("username");
    const std::string* realm = get("realm");
    const std::string* nonce_text = get("nonce");
    const std::string* response = get("response");
    const std::string* uri = get("uri");
    if (!username || !realm || !nonce_text || !response || !uri) {
      return {kUnauthorized, "Digest parameters missing", false};
    }
    // The hash below covers *uri, so this test is what ties the response to the target really
    // requested.
    if (*uri != target) return {400, "Bad Request", false};

    // The pointers above lead into this thread's reused parameter list, so a user store must not
    // run another check on the same thread during Lookup.
    auto [stored, found_user, user_error] = users_->Lookup(*username, *realm);
    if (user_error) return {500, "Unable to lookup user: " + user_error.text(), false};
    if (!found_user) return {kUnauthorized, "Digest user unknown", false};

    auto [nonce, found_nonce, nonce_error] = current.nonces->Lookup(*nonce_text);
    if (nonce_error) return {500, "Error processing nonce: " + nonce_error.text(), false};
    if (!found_nonce || !nonce) return {kUnauthorized, "Digest nonce unknown", true};

    // The hashes go through buffers of the stack and one joining buffer per thread: a
    // request makes no allocation for them.
    std::string_view ha1 = stored;
    char session[32];
    const std::string* cnonce = get("cnonce");
    if (const std::string* algorithm = get("algorithm")) {
      if (*algorithm == "MD5-sess") {
        if (!cnonce) return {400, "MD5-sess digest without cnonce", false};
        // MD5-sess binds the stored hash to this nonce and cnonce: ha1 becomes
        // MD5(stored:nonce:cnonce), again 32 hex characters.
        MD5HexInto(Join({stored, *nonce_text, *cnonce}), session);
        ha1 = std::string_view(session, sizeof session);
      } else if (*algorithm != "MD5") {
        return {501, "Unsupported digest algorithm: " + *algorithm, false};
      }
    }
    // Without MD5-sess, ha1 is the user store's text itself, which has to be a hash in the form
    // StoredDigest returns, not a passphrase.
    if (ha1.size() != 32) return {500, platform::Sprintf("Invalid digest HA1: len=%zu", ha1.size()), false};

    const std::string* qop = get("qop");
    if (qop && *qop != "auth") return {501, "Unsupported digest qop: " + *qop, false};

    char ha2_hex[32];
    MD5HexInto(Join({method, *uri}), ha2_hex);
    const std::string_view ha2(ha2_hex, sizeof ha2_hex);
    char expected[32];
    if (qop) {
      const std::string* nc = get("nc");
      if (!nc) return {400, "Digest auth or auth-int is missing nc", false};
      std::uint32_t count = 0;
      if (!ParseCount(*nc, &count)) return {400, "Invalid digest nc", false};
      if (!nonce->AcceptCounter(count)) return {kUnauthorized, "Digest nc was not valid", true};
      // Hashes nc as the client wrote it, not the parsed count: "1" and "00000001" are the same
      // count but give different hashes. A missing cnonce leaves an empty part between its colons.
      MD5HexInto(Join({ha1, *nonce_text, *nc, cnonce ? std::string_view(*cnonce) : std::string_view(), *qop, ha2}),
                 expected);
    } else {
      MD5HexInto(Join({ha1, *nonce_text, ha2}), expected);
    }
    nonce->Next();
    if (!ConstantTimeEqual(*response, std::string_view(expected, sizeof expected))) return {kUnauthorized, "Digest response mismatch", false};
    return {};
  }

  mutable std::shared_mutex mutex_;  // guards settings_ (the pointer, not what it points to)
  std::shared_ptr<const Settings> settings_;
  const NonceMaker maker_;
  const std::shared_ptr<UserStore> users_;
  const SimpleNonceStoreOptions options_;
};

}  // namespace

std::shared_ptr<Digest> NewDigestHandler(std::string realm, std::shared_ptr<NonceStore> nonces,
                                         NonceMaker maker, std::shared_ptr<UserStore> users,
                                         SimpleNonceStoreOptions options) {
  // Verify uses users_ without a null test, so a missing store ends the program here and not at
  // the first request with credentials.
  if (!users) {
    platform::WriteErrorLine("nil passed for Digest users");
    std::abort();
  }
  return std::make_shared<Handler>(std::move(realm), std::move(nonces), std::move(maker), std::move(users),
                                   std::move(options));
}

}  // namespace digest
