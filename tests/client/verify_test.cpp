/*
 * Tests the verification logic without a network: how the expected answer is computed, how a
 * request is judged, how host and port are split, and which report line a host leads to.
 * Verifier.Answer returns a status and body at once, while the report on the host is printed by a
 * separate task, so those tests capture standard output and wait briefly before reading it.
 */
#include "client/verify.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "capture.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ExpectedAnswer, IsBase64OfTheDigestOfTokenThenCustomer) {
  // Reference values from an independent SHA-256 and base64.
  EXPECT_EQ(client::ExpectedAnswer("abcdefghij", "cust-1"), "nD0c8hOw33X5MfGC9O9A3MQPDPoTmB2fVf6faJiEWNI=");
  // An empty customer is accepted and leaves just the token to be hashed.
  EXPECT_EQ(client::ExpectedAnswer("abcdefghij", ""), "cjmTYdpqd1T+yYbcpbfLrxyBCije1KuvVrIQbQbLeLA=");
  // A SHA-256 digest has 32 bytes; base64 turns them into 11 groups of 4 characters, 44 in all,
  // the last one padded with "=".
  EXPECT_EQ(client::ExpectedAnswer("abcdefghij", "").size(), 44u);
}

TEST(Verifier, AnswersOnlyTheTokenPathWithTheExpectedBody) {
  const std::string expected = client::ExpectedAnswer("tokenTOKEN", "c");
  client::Verifier verifier("tokenTOKEN", expected);
  struct Case {
    const char* name;
    client::VerifyRequest request;
    int status;
    std::string body;
    bool printsVerify;
  };
  // The request fields are path, host, body and the error from reading the body. The path must
  // match exactly: one changed letter or an added segment gives 404. The body must match exactly
  // too, so even a trailing newline gives 400. In the last row the body is right, but the read
  // error wins and its text becomes the answer.
  const Case cases[] = {
      {"accepted", {"/.vesk.ostrel/tokenTOKEN", "203.0.113.5:4000", expected, {}}, 200, "", true},
      {"other token", {"/.vesk.ostrel/tokenTOKEX", "h:1", expected, {}}, 404, "404 page not found\n", false},
      {"other path", {"/", "h:1", expected, {}}, 404, "404 page not found\n", false},
      {"longer path", {"/.vesk.ostrel/tokenTOKEN/x", "h:1", expected, {}}, 404, "404 page not found\n", false},
      {"empty body", {"/.vesk.ostrel/tokenTOKEN", "h:1", "", {}}, 400, "Token mismatch\n", false},
      {"body with newline", {"/.vesk.ostrel/tokenTOKEN", "h:1", expected + "\n", {}}, 400, "Token mismatch\n", false},
      {"unreadable body",
       {"/.vesk.ostrel/tokenTOKEN", "h:1", expected, platform::Error("http: request body too large")},
       400,
       "http: request body too large\n",
       false},
  };
  for (const auto& c : cases) {
    StdoutCapture capture;
    client::VerifyAnswer answer = verifier.Answer(c.request);
    std::this_thread::sleep_for(20ms);  // the verified-host report runs as a task
    std::string out = capture.Finish();
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
    if (c.printsVerify) {
      EXPECT_EQ(out,
                "[VERIFY] 203.0.113.5:4000\n[IP]IPv4|203.0.113.5|Verified public address.|1|verified\n")
          << c.name;
    } else {
      EXPECT_EQ(out, "") << c.name << ": a refused request prints nothing";
    }
  }
}

TEST(Verifier, AHostileHostStaysOnItsLines) {
  const std::string expected = client::ExpectedAnswer("t", "");
  client::Verifier verifier("t", expected);
  StdoutCapture capture;
  // The host holds a line break followed by text that looks like a report line of its own. The
  // request is still accepted, since path and body decide that, but the break has to be printed as
  // the two characters \n so the text cannot start a new output line.
  EXPECT_EQ(verifier.Answer({"/.vesk.ostrel/t", "x\n[DOMAIN] evil", expected, {}}).status, 200);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(capture.Finish(),
            "[VERIFY] x\\n[DOMAIN] evil\n"
            "Unexpected host address format x\\n[DOMAIN] evil address x\\n[DOMAIN] evil: missing port in address\n");
}

TEST(SplitHostPort, MatchesTheUsualRules) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* error;
  };
  // An IPv6 address needs brackets, otherwise its colons cannot be told from the one before the
  // port. An empty port after a colon is accepted, a missing colon is not. For failing rows the
  // host and port columns stay empty and are not compared.
  const Case cases[] = {
      {"1.2.3.4:80", "1.2.3.4", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {"name.example:8080", "name.example", "8080", ""},
      {"1.2.3.4:", "1.2.3.4", "", ""},
      {"1.2.3.4", "", "", "address 1.2.3.4: missing port in address"},
      {"", "", "", "address : missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80]", "", "", "address [::1]:80]: unexpected ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    std::string host, port;
    auto error = client::SplitHostPort(c.in, &host, &port);
    EXPECT_EQ(error.text(), c.error) << c.in;
    // The outputs are compared on success alone; after an error this test expects nothing of them.
    if (!error) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
}

// The function has three kinds of result: a report line for an IP address, empty text for a host
// that gets no report, and an error message when the host and port cannot be split.
TEST(VerifiedHostLine, AddressesNamesAndMalformedHosts) {
  // A private address is still reported, but with 0 and "private" in place of 1 and "verified".
  EXPECT_EQ(client::VerifiedHostLine("192.168.77.10:4242"),
            "[IP]IPv4|192.168.77.10|Private address and not publicly accessible.|0|private");
  EXPECT_EQ(client::VerifiedHostLine("[2001:db8::7]:4242"), "[IP]IPv6|2001:db8::7|Verified public address.|1|verified");
  // A host name is no IP address and gives no line; an IPv6 address with a zone such as %eth0 is
  // treated the same way.
  EXPECT_EQ(client::VerifiedHostLine("host.example:4242"), "");
  EXPECT_EQ(client::VerifiedHostLine("[fe80::1%eth0]:4242"), "");
  EXPECT_EQ(client::VerifiedHostLine("203.0.113.9"),
            "Unexpected host address format 203.0.113.9 address 203.0.113.9: missing port in address");
}

}  // namespace
