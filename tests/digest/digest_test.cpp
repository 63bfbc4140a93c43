/*
 * Tests the Digest handler by calling it directly with a method, a target and an Authorization
 * header. Most tests take the same route: an empty header brings a challenge, its nonce goes into
 * Credentials, and the answer built from them passes or is refused. The cases cover replayed
 * counts, expiry of nonces, changes of realm, failures of the stores and concurrent use. The
 * fixture's clock moves only when a test sets it, so expiry needs no waiting, and a last group
 * checks that the nonce store stays bounded and that the hash helpers give known values.
 */
#include "digest/digest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "digest_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using digesttest::ChallengeNonce;
using digesttest::Credentials;

const char kBody401[] = "Authorization required\n";

class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    users_->Add("alice", "secret");
    // The two null arguments leave the nonce store and the nonce maker to the handler. The clock
    // reads now_ through this, so the fixture has to outlive the handler's use of it.
    handler_ = digest::NewDigestHandler("site", nullptr, nullptr, users_,
                                        {.expiration_interval = 5s, .generation_limit = 1000, .now = [this] {
                                           return now_.load();
                                         }});
  }

  digest::Decision Request(const std::string& authorization, const std::string& method = "GET",
                           const std::string& target = "/private/file.txt?x=1") {
    return handler_->Handle(method, target, authorization);
  }

  // A fresh nonce from a challenge.
  std::string Nonce() {
    // A request without credentials is the way to obtain a nonce that the handler's store knows.
    auto d = Request("");
    EXPECT_EQ(d.status, 401);
    return ChallengeNonce(d.Header("WWW-Authenticate"));
  }

  // Takes a new nonce at every call, so credentials from separate calls do not share a count
  // history.
  Credentials Good() {
    Credentials c;
    c.nonce = Nonce();
    return c;
  }

  // The stale flag separates a nonce that is no longer accepted, where the client may retry with
  // the same password, from credentials that were refused. The realm goes into the pattern
  // unescaped, so it must not contain characters with a meaning in regular expressions.
  static void ExpectChallenge(const digest::Decision& d, bool stale, const std::string& realm = "site") {
    EXPECT_FALSE(d.pass);
    EXPECT_EQ(d.status, 401);
    EXPECT_EQ(d.body, kBody401);
    EXPECT_EQ(d.Header("Content-Type"), "text/plain; charset=utf-8");
    const std::string expected = "Digest realm=\"" + realm + "\", " + (stale ? "stale=true, " : "") +
                                 "algorithm=\"MD5-sess\", qop=\"auth,auth-int\", nonce=\"[0-9a-f]{16}\"";
    EXPECT_TRUE(std::regex_match(d.Header("WWW-Authenticate"), std::regex(expected)))
        << d.Header("WWW-Authenticate");
  }

  // Atomic because the threads of ConcurrentClients read it through the handler's clock.
  std::atomic<platform::TimePoint> now_{platform::TimePoint{} + 1000h};
  std::shared_ptr<digesttest::Users> users_ = std::make_shared<digesttest::Users>("site");
  std::shared_ptr<digest::Digest> handler_;
};

TEST_F(DigestTest, ChallengeForMissingOrForeignCredentials) {
  // The scheme name has to be "Digest" in exactly this case and followed by a blank. Everything
  // else counts as no credentials and gets a fresh challenge, not an error.
  for (const char* header : {"", "Basic YWxpY2U6c2VjcmV0", "Digest", "digest username=\"alice\"",
                             "DIGEST username=\"alice\""}) {
    ExpectChallenge(Request(header), false);
  }
  // Two challenges in a row must not hand out the same nonce.
  EXPECT_NE(Nonce(), Nonce());
}

TEST_F(DigestTest, CorrectCredentialsPassEachCountOnce) {
  Credentials c = Good();
  EXPECT_TRUE(Request(c.Header()).pass);
  ExpectChallenge(Request(c.Header()), true);  // the same nc again

  // Counts may arrive out of order, as they do from parallel requests, so a lower count than the
  // last is fine as long as it is new. The text "3" shows that leading zeros are not required.
  for (const char* nc : {"00000002", "0000000a", "00000005", "3"}) {  // any order, each once
    c.nc = nc;
    EXPECT_TRUE(Request(c.Header()).pass) << nc;
  }
  c.nc = "00000005";
  ExpectChallenge(Request(c.Header()), true);
}

TEST_F(DigestTest, OtherAcceptedForms) {
  struct Case {
    const char* name;
    std::string algorithm, qop, method, target;
  };
  // With an empty algorithm or qop the field is left out of the header altogether. PATCH checks
  // that the method enters the hash, and the target with %20 that it is compared without decoding.
  const Case cases[] = {
      {"MD5 with qop", "MD5", "auth", "GET", "/a"},
      {"no algorithm means MD5", "", "auth", "GET", "/a"},
      {"no qop (the older form)", "MD5", "", "GET", "/a"},
      {"no qop, no algorithm", "", "", "GET", "/a"},
      {"MD5-sess without qop", "MD5-sess", "", "GET", "/a"},
      {"method in the digest", "MD5-sess", "auth", "PATCH", "/b?c=d%20e"},
  };
  for (const auto& k : cases) {
    Credentials c = Good();
    c.algorithm = k.algorithm;
    c.qop = k.qop;
    c.method = k.method;
    c.uri = k.target;
    // The form without qop has no nonce count. The cnonce stays, because MD5-sess needs it for its
    // first hash.
    if (k.qop.empty()) c.nc.clear();
    EXPECT_TRUE(Request(c.Header(), k.method, k.target).pass) << k.name;
  }
}

// Every way the checks refuse, with the status, the body and for 401 the stale flag.
TEST_F(DigestTest, RefusalTable) {
  struct Case {
    const char* name;
    std::function<std::string(Credentials&)> header;  // may change the credentials
    int status;
    std::string body;  // for 401: "stale" or "fresh"
  };
  // Every row starts from credentials that would pass and spoils one thing. Missing fields and
  // wrong users or passphrases give a fresh challenge, an unknown nonce a stale one, bad values
  // 400, unsupported choices 501 and broken syntax 500. The count 100000000 is hexadecimal for 2
  // to the power of 32, one more than 32 bits can hold. In "expected comma, got 32" the number is
  // the character code of the blank.
  const std::vector<Case> cases = {
      {"missing username", [](Credentials& c) { return std::regex_replace(c.Header(), std::regex("username=\"alice\", "), ""); }, 401, "fresh"},
      {"missing realm", [](Credentials& c) { return std::regex_replace(c.Header(), std::regex("realm=\"site\", "), ""); }, 401, "fresh"},
      {"missing nonce", [](Credentials& c) { return std::regex_replace(c.Header(), std::regex("nonce=\"[0-9a-f]+\", "), ""); }, 401, "fresh"},
      {"missing uri", [](Credentials& c) { return std::regex_replace(c.Header(), std::regex("uri=\"[^\"]*\", "), ""); }, 401, "fresh"},
      {"missing response", [](Credentials& c) { return std::regex_replace(c.Header(), std::regex(", response=\"[0-9a-f]+\""), ""); }, 401, "fresh"},
      {"uri differs from target", [](Credentials& c) { c.uri = "/private/file.txt"; return c.Header(); }, 400, "Bad Request\n"},
      {"unknown user", [](Credentials& c) { c.user = "mallory"; return c.Header(); }, 401, "fresh"},
      {"user of another realm", [](Credentials& c) { c.realm = "elsewhere"; return c.Header(); }, 401, "fresh"},
      {"unknown nonce", [](Credentials& c) { c.nonce = "00000000deadbeef"; return c.Header(); }, 401, "stale"},
      {"MD5-sess without cnonce", [](Credentials& c) { c.cnonce.clear(); return c.Header(); }, 400, "MD5-sess digest without cnonce\n"},
      {"other algorithm", [](Credentials& c) { c.algorithm = "SHA-256"; return c.Header(); }, 501, "Unsupported digest algorithm: SHA-256\n"},
      {"qop auth-int", [](Credentials& c) { c.qop = "auth-int"; return c.Header(); }, 501, "Unsupported digest qop: auth-int\n"},
      {"qop list", [](Credentials& c) { c.qop = "\"auth,auth-int\""; return c.Header(); }, 501, "Unsupported digest qop: auth,auth-int\n"},
      {"qop without nc", [](Credentials& c) { c.nc.clear(); return c.Header(); }, 400, "Digest auth or auth-int is missing nc\n"},
      {"nc not hexadecimal", [](Credentials& c) { c.nc = "0000000g"; return c.Header(); }, 400, "Invalid digest nc\n"},
      {"nc above 32 bits", [](Credentials& c) { c.nc = "100000000"; return c.Header(); }, 400, "Invalid digest nc\n"},
      {"wrong passphrase", [](Credentials& c) { c.passphrase = "guess"; return c.Header(); }, 401, "fresh"},
      {"response in upper case", [](Credentials& c) {
         std::string r = c.Response();
         for (auto& ch : r) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         // A preset response is sent as given, so the digits are right and only their case
         // differs.
         c.response = r;
         return c.Header(); }, 401, "fresh"},
      {"blank before a comma", [](Credentials& c) { return std::regex_replace(c.Header(), std::regex("\", uri="), "\" , uri="); }, 500, "Malformed Authorization header: expected comma, got 32\n"},
      {"two blanks after Digest", [](Credentials& c) { return "Digest  " + c.Header().substr(7); }, 500, "Malformed Authorization header: expected name, got didn't get one\n"},
      {"Digest and a blank only", [](Credentials&) { return std::string("Digest "); }, 500, "Malformed Authorization header: expected name, got didn't get one\n"},
  };
  for (const auto& k : cases) {
    Credentials c = Good();
    auto d = Request(k.header(c));
    EXPECT_FALSE(d.pass) << k.name;
    EXPECT_EQ(d.status, k.status) << k.name;
    if (k.status == 401) {
      // For 401 the body column holds the kind of challenge; the body text itself is checked by
      // ExpectChallenge.
      ExpectChallenge(d, k.body == "stale");
    } else {
      EXPECT_EQ(d.body, k.body) << k.name;
      // A challenge header here would invite the client to try again with a request that cannot
      // succeed.
      EXPECT_EQ(d.Header("WWW-Authenticate"), "") << k.name;
      EXPECT_EQ(d.Header("Content-Type"), "text/plain; charset=utf-8") << k.name;
      EXPECT_EQ(d.Header("X-Content-Type-Options"), "nosniff") << k.name;
    }
  }
}

TEST_F(DigestTest, StoreFailuresAnswer500) {
  {
    Credentials c = Good();
    // Three characters in place of a full MD5 digest, which is the len=3 in the message.
    users_->SetStored("alice", "abc");
    // With plain MD5 the stored text is itself the first hash, with no second hashing step on top
    // of it.
    c.algorithm = "MD5";
    auto d = Request(c.Header());
    EXPECT_EQ(d.status, 500);
    EXPECT_EQ(d.body, "Invalid digest HA1: len=3\n");
  }
  users_->Fail("disk on fire");
  // Getting a nonce still works after Fail, since a challenge is issued without looking up a user.
  Credentials c = Good();
  auto d = Request(c.Header());
  EXPECT_EQ(d.status, 500);
  EXPECT_EQ(d.body, "Unable to lookup user: disk on fire\n");
}

// A nonce store whose Lookup fails every time. Add succeeds until a test sets add_error, so the
// two failures can be tested apart.
class FailingStore final : public digest::NonceStore {
 public:
  platform::Error Add(std::shared_ptr<digest::Nonce>) override { return add_error; }
  std::tuple<std::shared_ptr<digest::Nonce>, bool, platform::Error> Lookup(std::string_view) override {
    return {nullptr, false, platform::Error("store unreadable")};
  }
  platform::Error add_error;
};

TEST(DigestHandler, NonceFailuresAnswer500) {
  auto users = std::make_shared<digesttest::Users>("site");
  users->Add("alice", "secret");
  auto store = std::make_shared<FailingStore>();
  auto handler = digest::NewDigestHandler("site", store, nullptr, users);

  Credentials c;
  // The nonce need not come from a challenge, because the store fails before it could compare it.
  c.nonce = "0123456789abcdef";
  auto d = handler->Handle("GET", c.uri, c.Header());
  EXPECT_EQ(d.status, 500);
  EXPECT_EQ(d.body, "Error processing nonce: store unreadable\n");

  // The handler shares this store, so the change takes effect without building a new handler.
  store->add_error = platform::Error("full");
  d = handler->Handle("GET", "/", "");
  EXPECT_EQ(d.status, 500);
  EXPECT_EQ(d.body, "Error adding nonce for digest authentication: full\n");
  // A nonce that could not be stored must not be offered to the client, whose answer would then be
  // refused as stale.
  EXPECT_EQ(d.Header("WWW-Authenticate"), "");

  auto broken = digest::NewDigestHandler("site", nullptr, [] {
    return std::tuple<std::shared_ptr<digest::Nonce>, platform::Error>{nullptr, platform::Error("no entropy")};
  }, users);
  d = broken->Handle("GET", "/", "");
  EXPECT_EQ(d.status, 500);
  EXPECT_EQ(d.body, "Error creating nonce for digest authentication: no entropy\n");
}

TEST_F(DigestTest, NonceGoesStaleAfterTwoRotations) {
  Credentials kept = Good();
  Credentials idle = Good();
  EXPECT_TRUE(Request(kept.Header()).pass);
  for (int round = 2; round <= 3; ++round) {
    // Six seconds exceed the interval of five, so each round sets off one rotation.
    now_ = now_.load() + 6s;
    // A new count for each round, 00000002 and then 00000003, so that a refusal could only come
    // from the age of the nonce.
    kept.nc = "0000000" + std::to_string(round);
    EXPECT_TRUE(Request(kept.Header()).pass) << round;  // used once per interval: stays valid
  }
  // This nonce was not used for 12 seconds, two rotations, and has been forgotten although its
  // hash is still right.
  ExpectChallenge(Request(idle.Header()), true);
}

TEST_F(DigestTest, NonceCountHistoryIsBounded) {
  Credentials c = Good();
  // Counts are remembered up to the limit, a number of further uses is granted as grace, and one
  // more still passes. A change to either constant or to the comparison in SimpleNonce moves this
  // edge.
  const int allowed = static_cast<int>(digest::SimpleNonce::kCounterLimit) + digest::SimpleNonce::kGraceUses + 1;
  for (int n = 1; n <= allowed; ++n) {
    // Written in hexadecimal, so 10 becomes 0000000a. Each count is new, so the refusal at the end
    // cannot be a replay.
    c.nc = platform::Sprintf("%08x", n);
    ASSERT_TRUE(Request(c.Header()).pass) << n;
  }
  c.nc = platform::Sprintf("%08x", allowed + 1);
  ExpectChallenge(Request(c.Header()), true);
}

TEST_F(DigestTest, RealmChange) {
  Credentials before = Good();
  ASSERT_TRUE(Request(before.Header()).pass);

  users_->SetRealm("new site", "alice", "secret");
  // SetEnabled returns an error, so false here means that it worked. The user store has to change
  // along with the handler, or no user would be found under the new realm.
  ASSERT_FALSE(handler_->SetEnabled(true, "new site"));

  // Still naming the old realm: the user is looked up first, so a fresh challenge.
  before.nc = "00000002";
  ExpectChallenge(Request(before.Header()), false, "new site");

  // The new realm with a nonce from before the change: stale.
  Credentials old_nonce = before;
  old_nonce.realm = "new site";
  old_nonce.nc = "00000003";
  // The user is now found and the hash fits the new realm, so it is the nonce alone that fails.
  ExpectChallenge(Request(old_nonce.Header()), true, "new site");

  Credentials after = Good();
  after.realm = "new site";
  EXPECT_TRUE(Request(after.Header()).pass);
}

TEST_F(DigestTest, SetEnabled) {
  EXPECT_TRUE(handler_->Enabled());
  Credentials c = Good();
  ASSERT_TRUE(Request(c.Header()).pass);

  // The same values change nothing: the nonce stays known.
  ASSERT_FALSE(handler_->SetEnabled(true, "site"));
  c.nc = "00000002";
  EXPECT_TRUE(Request(c.Header()).pass);

  // Switching off accepts an empty realm.
  ASSERT_FALSE(handler_->SetEnabled(false, ""));
  EXPECT_FALSE(handler_->Enabled());
  EXPECT_TRUE(Request("").pass);
  // A disabled handler passes requests without reading the header; the same text would be an error
  // while it is enabled.
  EXPECT_TRUE(Request("Digest broken").pass);
  EXPECT_EQ(handler_->Check("GET", "/", "").status, 401);  // the plain-handler form still checks

  ASSERT_FALSE(handler_->SetEnabled(true, "site"));
  c.nc = "00000003";
  ExpectChallenge(Request(c.Header()), true);  // a new store: the old nonce is unknown
}

TEST_F(DigestTest, RealmTextInTheChallenge) {
  // A realm is copied into a response header, where the line break in the first row would start a
  // Set-Cookie header of its own. Code 7f, delete, counts as a control character as well.
  for (const char* bad : {"a\r\nSet-Cookie: x=1", "tab\there", "nul\x01", "del\x7f"}) {
    auto error = handler_->SetEnabled(true, bad);
    ASSERT_TRUE(error) << bad;
    EXPECT_EQ(error.text(), "Realm must not contain control characters.");
    EXPECT_TRUE(digest::CheckRealm(bad));
  }
  ExpectChallenge(Request(""), false, "site");  // refused realms changed nothing
  // Bytes above 7f, quotes and backslashes are allowed, the last two because they can be escaped
  // in a quoted string.
  EXPECT_FALSE(digest::CheckRealm("Caf\xC3\xA9 \"quoted\" \\ path"));

  ASSERT_FALSE(handler_->SetEnabled(true, "say \"hi\" \\o/"));
  // In the header each quote and backslash gets a backslash in front, so \o/ is sent as \\o/.
  EXPECT_TRUE(Request("").Header("WWW-Authenticate").starts_with(R"(Digest realm="say \"hi\" \\o/", algorithm=)"));
}

TEST_F(DigestTest, DebugLoggerHearsRefusals) {
  std::vector<std::string> lines;
  // The callback holds a reference to a local variable, so the handler must not log after this
  // test body has returned.
  handler_->Log([&](std::string_view line) { lines.emplace_back(line); });
  Credentials c = Good();
  c.qop = "auth-int";
  Request(c.Header());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("auth-int"), std::string::npos);
}

TEST_F(DigestTest, ConcurrentClients) {
  std::vector<std::thread> threads;
  std::atomic<int> passed{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Every thread gets its own nonce. With a shared one the same counts would collide and be
      // refused as replays.
      Credentials c = Good();
      for (int n = 1; n <= 50; ++n) {
        c.nc = platform::Sprintf("%08x", n);
        if (Request(c.Header()).pass) ++passed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads with 50 counts each; a single lost or refused request shows up in the sum.
  EXPECT_EQ(passed.load(), 200);
}

// Reads the process's resident memory from Linux's /proc. The label "VmRSS:" is six characters
// long; stol skips the blanks after it and stops at the unit. Without such a line the result is
// -1.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// An unauthenticated flood (challenges, and answers with nonces the store does not know)
// must not grow the nonce store without bound.
TEST(DigestFlood, StoreStaysBounded) {
  auto users = std::make_shared<digesttest::Users>("site");
  users->Add("alice", "secret");
  constexpr size_t kLimit = 10000;
  auto store = std::make_shared<digest::SimpleNonceStore>(digest::SimpleNonceStoreOptions{.expiration_interval = std::chrono::seconds(5), .generation_limit = kLimit, .now = {}});
  auto handler = digest::NewDigestHandler("site", store, nullptr, users);
  Credentials forged;
  forged.uri = "/";
  forged.nonce = "ffffffffffffffff";
  // Built once, outside the loop, so that its hashing is not repeated 100,000 times.
  const std::string forged_header = forged.Header();

  const long before = ResidentKiB();
  long filled = 0;  // once the store has reached its bound, the resident size stays flat
  size_t largest = 0;
  for (int i = 0; i < 200'000; ++i) {
    // Even rounds ask for a challenge and so create a nonce, 100,000 in total; odd rounds present
    // the forged nonce and must not add to the store.
    auto d = handler->Handle("GET", "/", i % 2 ? forged_header : std::string());
    ASSERT_EQ(d.status, 401);
    // Measured in every round, because a peak between two rotations would be missed by a check at
    // the end.
    largest = std::max(largest, store->Size());
    // By this point 25,001 nonces have been issued, more than the 20,000 that the store may hold.
    if (i == 50'000) filled = ResidentKiB();
  }
  const long after = ResidentKiB();
  std::cout << "nonce store: largest " << largest << " nonces; RSS before " << before << " KiB, after 50,000 "
            << filled << " KiB, after 200,000 " << after << " KiB" << std::endl;
  // The memory figures are recorded for the reader and not asserted, since resident size also
  // depends on the allocator and the system.
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("rss_after_50000_kib", std::to_string(filled));
  RecordProperty("rss_after_kib", std::to_string(after));
  // The limit counts for one generation, and the store may hold two of them at a time.
  EXPECT_LE(largest, 2 * kLimit);
  EXPECT_GE(largest, kLimit);  // the bound was reached, so the loop did test it
}

TEST(DigestHandlerDeathTest, MissingUserStoreEndsTheProcess) {
  // The call runs in a child process, which has to end with this text on its standard error, so
  // the test program itself goes on.
  EXPECT_DEATH(digest::NewDigestHandler("site", nullptr, nullptr, nullptr), "nil passed for Digest users");
}

TEST(DigestHelpers, StoredDigestAndMD5) {
  EXPECT_EQ(digest::MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  // The stored digest is the MD5 of user, realm and passphrase joined by colons, so a change to
  // this order or to the separator would make existing entries useless.
  EXPECT_EQ(digest::StoredDigest("Mufasa", "testrealm@host.com", "Circle Of Life"),
            "939e7578ed9e3c518a452acee763bce9");
}

}  // namespace
