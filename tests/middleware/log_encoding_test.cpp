/*
 * Compares the hand-written log encoder byte for byte with protobuf's own serialization of the
 * same values. MessageBytes produces the reference, Typical supplies a realistic record that the
 * cases alter, and a descriptor check ties the encoder to the message's field list. The last test
 * goes through EncodeEntry and decodes the base64 again.
 */
#include "middleware/log_encoding.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/base64.hpp"
#include "platform/utf8.hpp"

namespace {

using E = ::protobuf::LogEntry;

// The message encoder's bytes for the same values, texts repaired as the log repairs them.
std::string MessageBytes(const middleware::LogEntryFields& f) {
  // Protobuf text fields must hold valid UTF-8, so the reference repairs texts just as the encoder
  // is expected to.
  auto text = [](std::string_view t) { return platform::ToValidUTF8(t); };
  E m;
  m.set_status(f.status);
  m.set_bytes(f.bytes);
  m.set_time_stamp(f.time_stamp);
  m.set_elapsed(f.elapsed);
  m.set_method(f.method);
  m.set_scheme(f.scheme);
  m.set_host(text(f.host));
  m.set_path(text(f.path));
  m.set_proto(text(f.proto));
  m.set_remote_address(text(f.remote_address));
  m.set_user_agent(text(f.user_agent));
  m.set_request_id(text(f.request_id));
  m.set_elapsed_ui(text(f.elapsed_ui));
  m.set_panic(text(f.panic));
  std::string bytes;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this function
  // returns a string.
  EXPECT_TRUE(m.SerializeToString(&bytes));
  return bytes;
}

// Leaves method, scheme and panic at their defaults; cases that need them set them.
middleware::LogEntryFields Typical() {
  middleware::LogEntryFields f;
  f.status = 200;
  f.bytes = 1024;
  f.time_stamp = 1'700'000'000;
  f.elapsed = 850'000;
  f.host = "127.0.0.1:8080";
  f.path = "/k.bin?x=1";
  f.proto = "HTTP/1.1";
  f.remote_address = "127.0.0.1:50000";
  f.user_agent = "curl/7.88.1";
  f.request_id = "host/AbCdEfGhIj-000001";
  f.elapsed_ui = "850\xC2\xB5s";
  return f;
}

TEST(LogEncoding, SameBytesAsTheMessageEncoder) {
  // Lengths are stored seven bits to a byte: one byte reaches 127, two reach 16,383, so 300 takes
  // two and 20,000 takes three.
  const std::string long_text(300, 'a');  // a length that takes two bytes
  const std::string huge_text(20'000, 'z');  // three bytes
  struct Case {
    const char* name;
    middleware::LogEntryFields fields;
  };
  std::vector<Case> cases;
  cases.push_back({"typical record", Typical()});
  cases.push_back({"all zero and empty", {}});
  {
    auto f = Typical();
    f.status = -1;  // negative numbers take ten bytes
    f.bytes = std::numeric_limits<std::int64_t>::min();
    f.time_stamp = -1;
    f.elapsed = std::numeric_limits<std::int64_t>::max();
    cases.push_back({"negative and extreme numbers", f});
  }
  {
    auto f = Typical();
    f.status = std::numeric_limits<std::int32_t>::max();
    f.method = E::TRACE;
    f.scheme = E::HTTPS;
    f.panic = "index out of range";  // field 100: a two-byte tag
    cases.push_back({"other method, scheme and a panic", f});
  }
  {
    middleware::LogEntryFields f;
    f.panic = "only a panic";
    // The largest number that still fits in one byte, paired with 128 below to cover both sides of
    // the step.
    f.bytes = 127;
    f.elapsed = 128;  // the first two-byte number
    cases.push_back({"sparse record", f});
  }
  {
    auto f = Typical();
    f.user_agent = long_text;
    f.path = huge_text;
    cases.push_back({"long texts", f});
  }
  {
    auto f = Typical();
    // The broken inputs differ in kind: a lone lead byte, bytes that never occur in UTF-8, an
    // overlong form, a stray continuation byte and an encoded surrogate.
    f.path = "/caf\xE9?q=\xFF\xFE";
    f.user_agent = "agent \xC0\xAF";
    f.request_id = "id-\x80";
    f.remote_address = "\xFF";
    f.panic = "bad \xED\xA0\x80";
    cases.push_back({"bad bytes are repaired", f});
  }
  for (const auto& c : cases) {
    std::string out = "kept";  // appends after what the buffer holds
    ASSERT_TRUE(middleware::AppendLogEntry(c.fields, &out)) << c.name;
    EXPECT_EQ(out, "kept" + MessageBytes(c.fields)) << c.name;
  }
}

// A field added to the message must be added to the encoder too.
TEST(LogEncoding, KnowsEveryFieldOfTheMessage) {
  using FD = google::protobuf::FieldDescriptor;
  // Compared in order as well as content. The descriptor lists fields in declaration order, so
  // moving a field in the message also fails this test.
  const std::vector<std::pair<int, FD::Type>> expected = {
      {1, FD::TYPE_INT32},   {2, FD::TYPE_INT64},   {3, FD::TYPE_INT64},   {4, FD::TYPE_INT64},
      {5, FD::TYPE_ENUM},    {6, FD::TYPE_ENUM},    {7, FD::TYPE_STRING},  {8, FD::TYPE_STRING},
      {9, FD::TYPE_STRING},  {10, FD::TYPE_STRING}, {11, FD::TYPE_STRING}, {12, FD::TYPE_STRING},
      {13, FD::TYPE_STRING}, {100, FD::TYPE_STRING},
  };
  const google::protobuf::Descriptor* d = E::descriptor();
  std::vector<std::pair<int, FD::Type>> actual;
  for (int i = 0; i < d->field_count(); ++i) {
    EXPECT_FALSE(d->field(i)->is_repeated()) << d->field(i)->name();
    actual.emplace_back(d->field(i)->number(), d->field(i)->type());
  }
  EXPECT_EQ(actual, expected);
}

TEST(LogEncoding, PayloadIsTheBase64OfTheEncoding) {
  // The old text must be replaced, unlike in AppendLogEntry: had it stayed in front, the decoded
  // bytes could not equal the reference.
  std::string payload = "old", error;
  ASSERT_TRUE(middleware::EncodeEntry(Typical(), &payload, &error));
  E decoded;
  std::string bytes;
  ASSERT_TRUE(platform::DecodeBase64(payload, &bytes));
  ASSERT_TRUE(decoded.ParseFromString(bytes));
  // Comparing raw bytes is stricter than parsing, which would also accept fields in another order.
  EXPECT_EQ(bytes, MessageBytes(Typical()));
  EXPECT_EQ(decoded.path(), "/k.bin?x=1");
  EXPECT_EQ(error, "");
}

}  // namespace
