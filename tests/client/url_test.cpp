/*
 * Runs tables of inputs through JoinURLPath and CleanPath. Accepted bases are compared with the
 * exact joined text, refused ones with the exact error text, so a change of wording fails here
 * too. CleanPath is tested on its own for dot segments, repeated slashes and the empty path.
 */
#include "client/url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(JoinURLPath, JoinsOneSlashAndCleans) {
  struct Case {
    const char* base;
    const char* joined;
  };
  // In the fifth row the double slash collapses and "b/.." cancels out, so /a//b/../api becomes
  // /a/api before /domain is added. A query stays behind the longer path, a fragment is dropped,
  // and %20 keeps its escaped form.
  const Case cases[] = {
      {"https://ostrel.example/api", "https://ostrel.example/api/domain"},
      {"https://ostrel.example/api/", "https://ostrel.example/api/domain"},
      {"https://ostrel.example", "https://ostrel.example/domain"},
      {"https://ostrel.example/", "https://ostrel.example/domain"},
      {"https://127.0.0.1:8443/a//b/../api", "https://127.0.0.1:8443/a/api/domain"},
      {"https://[::1]:8443/api?key=v", "https://[::1]:8443/api/domain?key=v"},
      {"https://h/api#frag", "https://h/api/domain"},
      {"https://h/a%20b", "https://h/a%20b/domain"},
      {"https://user@h:1/x", "https://user@h:1/x/domain"},
  };
  for (const auto& c : cases) {
    std::string joined;
    auto error = client::JoinURLPath(c.base, "/domain", &joined);
    EXPECT_FALSE(error) << c.base << ": " << error.text();
    EXPECT_EQ(joined, c.joined) << c.base;
  }
}

TEST(JoinURLPath, RefusesWhatDoesNotParse) {
  struct Case {
    const char* base;
    const char* error;
  };
  const Case cases[] = {
      {"://nohost/api", "parse \"://nohost/api\": missing protocol scheme"},
      {"https://h:port/api", "parse \"https://h:port/api\": invalid port \":port\" after host"},
      {"https://h/a%zzb", "parse \"https://h/a%zzb\": invalid URL escape \"%zz\""},
      {"https://h/a\nb", "parse \"https://h/a\nb\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    // The preset text would reveal a write to the output on the failing path.
    std::string joined = "untouched";
    auto error = client::JoinURLPath(c.base, "/domain", &joined);
    EXPECT_EQ(error.text(), c.error) << c.base;
    EXPECT_EQ(joined, "untouched");
  }
}

TEST(CleanPath, Cases) {
  // A rooted path drops a leading "..", while in a/../../b the first ".." cancels "a" and the
  // second has nothing left to remove, so it stays.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."}, {"/", "/"}, {"/../a", "/a"}, {"a/../../b", "../b"}, {"/a/./b/", "/a/b"}, {"//x//y", "/x/y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(client::CleanPath(in), out) << in;
}

}  // namespace
