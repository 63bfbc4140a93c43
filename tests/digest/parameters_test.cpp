#include "digest/parameters.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DigestParameters, Accepted) {
  struct Case {
    const char* text;
    digest::Parameters expected;
  };
  const Case cases[] = {
      {"a=1", {{"a", "1"}}},
      {R"(username="Mufasa", realm="a b, c", nc=00000001)",
       {{"username", "Mufasa"}, {"realm", "a b, c"}, {"nc", "00000001"}}},
      {"a = \"x\",\t\r\n b=2", {{"a", "x"}, {"b", "2"}}},  // white space around = and after a comma
      {R"(q="say \"hi\" \\ \x")", {{"q", R"(say "hi" \ x)"}}},
      {R"(e="")", {{"e", ""}}},
      {"a=1,a=2", {{"a", "2"}}},  // the last of a repeated name
      {"a=1,b=2,a=\"3\"", {{"a", "3"}, {"b", "2"}}},
      {"x-Y-9=tok-en", {{"x-Y-9", "tok-en"}}},
  };
  for (const auto& c : cases) {
    digest::Parameters out;
    auto error = digest::ParseParameters(c.text, &out);
    EXPECT_FALSE(error) << c.text << ": " << error.text();
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

// A thread reads every request's header into one list: nothing of an earlier header may stay.
TEST(DigestParameters, AListReadAgainHoldsOnlyTheNewHeader) {
  digest::Parameters out;
  ASSERT_FALSE(digest::ParseParameters(R"(username="a-long-user-name", nonce="0123456789abcdef", nc=1)", &out));
  ASSERT_FALSE(digest::ParseParameters("nonce=x", &out));
  EXPECT_EQ(out, (digest::Parameters{{"nonce", "x"}}));
  EXPECT_EQ(out.Find("username"), nullptr);
  EXPECT_EQ(out.Find("nc"), nullptr);
  // A header that fails part way leaves nothing of the earlier one either.
  EXPECT_TRUE(digest::ParseParameters("realm=r, qop=", &out));
  ASSERT_FALSE(digest::ParseParameters(R"(uri="/")", &out));
  EXPECT_EQ(out, (digest::Parameters{{"uri", "/"}}));
}

TEST(DigestParameters, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "expected name, got didn't get one"},
      {" a=1", "expected name, got didn't get one"},  // a second blank after "Digest"
      {"a=1,", "expected name, got didn't get one"},  // trailing comma
      {"a=1, ,b=2", "expected name, got didn't get one"},
      {"=1", "expected name, got didn't get one"},
      {"a=,b=1", "expected name, got didn't get one"},  // no value token
      {"a=@", "expected name, got didn't get one"},
      {"a", "Malformed a parameter, no equals"},
      {"realm:1", "Malformed realm parameter, no equals"},
      {"a 1", "Malformed a parameter, no equals"},
      {"a=", "EOF"},
      {"a=  ", "EOF"},
      {"a=\"open", "premature end of value: EOF"},
      {"a=\"open\\", "premature end of value: EOF"},
      {"a=\"x\" ,b=1", "expected comma, got 32"},  // blank between a value and its comma
      {"a=1;b=2", "expected comma, got 59"},
      {"a=\"x\"\xC3\xA9", "expected comma, got 233"},  // a character code, not a byte
      {"a=\"x\"\xFF", "expected comma, got 65533"},
  };
  for (const auto& [text, message] : cases) {
    digest::Parameters out;
    auto error = digest::ParseParameters(text, &out);
    ASSERT_TRUE(error) << text;
    EXPECT_EQ(error.text(), message) << text;
  }
}

}  // namespace
