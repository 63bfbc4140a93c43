// The text codecs every program shares: base64 and markup escaping.
#include <gtest/gtest.h>

#include "platform/base64.hpp"
#include "platform/markup.hpp"

namespace {

TEST(Base64, StandardVectorsRoundTrip) {
  // The last row has a zero byte, hence the explicit length, and reaches both special characters:
  // 00 FF FE splits into the six-bit values 0, 15, 63, 62, giving "AP/+".
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe\x80", 4), "AP/+gA=="},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(platform::EncodeBase64(bytes), text);
    std::string appended = "kept:";  // appending keeps what the buffer held
    platform::AppendBase64(bytes, &appended);
    EXPECT_EQ(appended, "kept:" + text);
    std::string back;
    ASSERT_TRUE(platform::DecodeBase64(text, &back)) << text;
    EXPECT_EQ(back, bytes) << text;
    // Room for the padded size: "Zg==" gets 3 bytes though it decodes to 1, and the returned size
    // trims the rest.
    std::string exact(text.size() / 4 * 3, '?');
    const auto size = platform::DecodeBase64Exact(text, exact.data());
    // Must stop here on -1, which would turn into a huge length in the cast below.
    ASSERT_GE(size, 0) << text;
    EXPECT_EQ(exact.substr(0, static_cast<size_t>(size)), bytes) << text;
  }
  std::string all;
  // Every byte value once. As 256 leaves a remainder of 1 on division by 3, the text is 344
  // characters long and ends in two "=".
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string back;
  ASSERT_TRUE(platform::DecodeBase64(platform::EncodeBase64(all), &back));
  EXPECT_EQ(back, all);
  const std::string text = platform::EncodeBase64(all);
  std::string exact(text.size() / 4 * 3, '?');
  EXPECT_EQ(exact.substr(0, static_cast<size_t>(platform::DecodeBase64Exact(text, exact.data()))), all);
}

TEST(Base64, RefusalsSayWhere) {
  // The position is that of the first unacceptable character, or the input's length if something
  // is missing: "Zg=" lacks its second "=" at 3. In "Zg==Zg==" the data after the padding is
  // refused at 4.
  const std::pair<std::string, std::string> cases[] = {
      {"%%%", "illegal base64 data at input byte 0"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zm9v=", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Z", "illegal base64 data at input byte 1"},
      {"Zm9-", "illegal base64 data at input byte 3"},
  };
  for (const auto& [text, why] : cases) {
    // The preset text shows that a failed decode leaves the caller's buffer alone.
    std::string out = "untouched", error;
    EXPECT_FALSE(platform::DecodeBase64(text, &out, &error)) << text;
    EXPECT_EQ(error, why) << text;
    EXPECT_EQ(out, "untouched") << text;
    char exact[16];
    EXPECT_EQ(platform::DecodeBase64Exact(text, exact), -1) << text;
  }
  std::string out;
  EXPECT_TRUE(platform::DecodeBase64("Zm9v\r\nYmFy\n", &out));  // line breaks are skipped
  EXPECT_EQ(out, "foobar");
  char exact[16];
  EXPECT_EQ(platform::DecodeBase64Exact("Zm9v\r\nYmFy\n", exact), -1);  // only the encoder's own form
}

// The ampersands of the inserted entities must not be escaped again: "<" becomes "&lt;", not
// "&amp;lt;".
TEST(Markup, EscapesTheFiveSpecialCharacters) {
  EXPECT_EQ(platform::EscapeMarkup(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&apos;s&lt;/a&gt;");
  EXPECT_EQ(platform::EscapeMarkup("plain"), "plain");
}

}  // namespace
