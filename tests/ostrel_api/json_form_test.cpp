/*
 * Pins the JSON text of the domain request and response messages. Writing is compared with exact
 * strings, reading runs over a table of accepted and refused texts, and one request goes through
 * both directions. A returned error that converts to true means failure, so success is asserted
 * with a negation.
 */
#include "ostrel/json_form.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DomainJSON, RequestKeepsFieldOrderAndLeavesOutEmptyValues) {
  ostrel::DomainRequest request;
  request.add_addresses("203.0.113.7:4242");
  request.add_addresses("[2001:db8::5]:4242");
  request.set_token("abcdefghij");
  request.set_customer("c-17");
  EXPECT_EQ(ostrel::ToJSON(request),
            R"({"addresses":["203.0.113.7:4242","[2001:db8::5]:4242"],"token":"abcdefghij","customer":"c-17"})");

  // With only the token set, the address list and the customer leave no key behind at all, not
  // even an empty one.
  ostrel::DomainRequest empty_customer;
  empty_customer.set_token("t");
  EXPECT_EQ(ostrel::ToJSON(empty_customer), R"({"token":"t"})");
}

TEST(DomainJSON, ResponseWritesExpiresAsNumber) {
  ostrel::DomainResponse response;
  response.set_domain("a.example");
  response.set_expires(1893456000);
  EXPECT_EQ(ostrel::ToJSON(response), R"({"domain":"a.example","expires":1893456000})");
}

TEST(DomainJSON, ReadsResponses) {
  struct Case {
    const char* text;
    bool ok;
    const char* domain;
    long long expires;
    int addresses;
    const char* message;
  };
  // Keys match in other letter case too, and the row with both Domain and domain ends with the
  // exact one, which is also the later. 1e3 counts as the integer 1000, while 1.5 and the quoted
  // number are refused. 9223372036854775808 is one above the largest signed 64-bit value.
  const Case cases[] = {
      {R"({"addresses":["1.2.3.4:5"],"domain":"d","expires":7,"message":"hi"})", true, "d", 7, 1, "hi"},
      {R"({"DOMAIN":"upper","Expires":9})", true, "upper", 9, 0, ""},
      {R"({"Domain":"case","domain":"exact"})", true, "exact", 0, 0, ""},
      {R"({"domain":"d","unknown":[1,2,{"x":null}]})", true, "d", 0, 0, ""},
      {R"({"expires":1e3})", true, "", 1000, 0, ""},
      {R"({})", true, "", 0, 0, ""},
      {R"({"expires":"1000"})", false, "", 0, 0, ""},
      {R"({"expires":1.5})", false, "", 0, 0, ""},
      {R"({"domain":5})", false, "", 0, 0, ""},
      {R"({"addresses":"1.2.3.4:5"})", false, "", 0, 0, ""},
      {R"({"addresses":[1]})", false, "", 0, 0, ""},
      {R"({"expires":9223372036854775808})", false, "", 0, 0, ""},
      {R"([1,2])", false, "", 0, 0, ""},
      {R"({"domain":)", false, "", 0, 0, ""},
  };
  for (const auto& c : cases) {
    ostrel::DomainResponse response;
    // A seed that tells two outcomes apart: an accepted text without a domain, such as {}, must
    // clear it, and a refused text must leave it.
    response.set_domain("untouched");
    auto error = ostrel::FromJSON(c.text, &response);
    EXPECT_EQ(!error, c.ok) << c.text << ": " << error.text();
    if (!c.ok) {
      EXPECT_EQ(response.domain(), "untouched") << "a refused message changes nothing: " << c.text;
      continue;
    }
    EXPECT_EQ(response.domain(), c.domain) << c.text;
    EXPECT_EQ(response.expires(), c.expires) << c.text;
    EXPECT_EQ(response.addresses_size(), c.addresses) << c.text;
    EXPECT_EQ(response.message(), c.message) << c.text;
  }
}

TEST(DomainJSON, RequestRoundTrip) {
  ostrel::DomainRequest request;
  request.add_addresses("198.51.100.1:80");
  request.set_token("tok");
  request.set_tls(true);
  request.set_customer("me");
  ostrel::DomainRequest back;
  // The serialized bytes compared below also cover tls, which the exact-text test leaves unset.
  ASSERT_FALSE(ostrel::FromJSON(ostrel::ToJSON(request), &back));
  EXPECT_EQ(back.SerializeAsString(), request.SerializeAsString());
}

}  // namespace
