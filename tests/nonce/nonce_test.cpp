#include "nonce/nonce.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(Nonce, AlphaStringLengthsAndAlphabet) {
  for (std::size_t n : {0, 1, 10, 64}) {
    platform::Error error;
    auto text = nonce::SecureRandomAlphaString(n, &error);
    ASSERT_FALSE(error) << error.text();
    ASSERT_EQ(text.size(), n);
    for (char c : text) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << c;
  }
}

TEST(Nonce, LettersCoverTheWholeAlphabet) {
  // 52 letters drawn 20,000 times: each should turn up (a bias towards the first letters
  // or a dropped range would show here).
  platform::Error error;
  auto text = nonce::SecureRandomAlphaString(20000, &error);
  ASSERT_FALSE(error);
  std::map<char, int> counts;
  for (char c : text) ++counts[c];
  EXPECT_EQ(counts.size(), 52u);
  for (const auto& [letter, count] : counts) EXPECT_GT(count, 200) << letter;
}

TEST(Nonce, BytesAreFreshEachCall) {
  platform::Error error;
  auto a = nonce::SecureRandomBytes(16, &error);
  auto b = nonce::SecureRandomBytes(16, &error);
  ASSERT_FALSE(error);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
}

}  // namespace
