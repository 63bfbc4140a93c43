// The quick check of a log record answers what the message parser answers, for messages as
// the service writes them and for every kind of bytes it never writes.
#include <gtest/gtest.h>

#include <QByteArray>
#include <random>
#include <string>
#include <vector>

#include "VOLogWireCheck.hpp"
#include "log_fixtures.hpp"

namespace {

// The reference answer: protobuf's own parser, which accepts the bytes only if it can read them
// through to the end.
bool Parses(const std::string& bytes) {
  protobuf::LogEntry message;
  return message.ParseFromArray(bytes.data(), int(bytes.size()));
}

// Compares the two answers without saying which is right, so no case has to state whether its
// bytes are valid. The bytes are printed in hexadecimal because many of them are not printable
// text.
void ExpectParserAnswer(const std::string& bytes, const std::string& what) {
  EXPECT_EQ(VOLogWireCheck::parses(QByteArrayView(bytes.data(), qsizetype(bytes.size()))), Parses(bytes))
      << what << ": " << QByteArray::fromStdString(bytes).toHex().toStdString();
}

TEST(LogWireCheck, AnswersAsTheParserDoes) {
  protobuf::LogEntry negative = logfixtures::Message();
  negative.set_status(-1);  // ten-byte varints
  negative.set_time_stamp(-62135596801);
  negative.set_method(static_cast<protobuf::LogEntry::HTTPMethod>(1000));
  protobuf::LogEntry unicode = logfixtures::Message("/caf\xc3\xa9/\xe2\x80\xa8");
  // Two serialized messages laid end to end parse as one message in protobuf, so the last case is
  // a single record in which fields occur twice.
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"every field", logfixtures::Message().SerializeAsString()},
      {"negative numbers and an unknown method", negative.SerializeAsString()},
      {"UTF-8 beyond ASCII", unicode.SerializeAsString()},
      {"one field twice", logfixtures::Message().SerializeAsString() + logfixtures::Message("/b").SerializeAsString()},
  };
  // Bytes the service never writes, appended to a whole message.
  const std::vector<std::pair<std::string, std::string>> tails = {
      {"nothing", ""},
      {"field number 0", std::string("\x00\x01", 2)},
      {"an unknown varint field", "\xa0\x01\x05"},
      {"an unknown text field", "\xaa\x01\x02hi"},
      {"a number as a text", "\x0a\x01x"},
      {"a text as a number", "\x40\x05"},
      {"a fixed64 field", "\x09" + std::string(8, '\x01')},
      {"a group", "\xab\x01\xac\x01"},
      {"an unended group", "\xab\x01"},
      {"an unopened group end", "\xac\x01"},
      {"invalid UTF-8", "\x42\x02\xff\xfe"},
      {"an overlong encoding", "\x42\x02\xc0\xaf"},
      {"an overlong three-byte form", "\x42\x03\xe0\x80\xaf"},
      {"an overlong four-byte form", "\x42\x04\xf0\x80\x80\xaf"},
      {"a surrogate", "\x42\x03\xed\xa0\x80"},
      {"a four-byte character", "\x42\x04\xf0\x9f\x98\x80"},
      {"past U+10FFFF", "\x42\x04\xf4\x90\x80\x80"},
      {"a character cut short", "\x42\x02\xe2\x80"},
      {"a lone continuation byte", "\x42\x03" "a\x80" "b"},
      {"an eleven-byte varint", "\x08" + std::string(10, '\xff') + "\x01"},
      {"a ten-byte varint past 64 bits", "\x08" + std::string(9, '\xff') + "\x7f"},
      {"a ten-byte tag", std::string(9, '\xff') + "\x01\x00"},
      {"a length past the end", "\x42\x7f" "abc"},
      {"a huge length", "\x42\xff\xff\xff\xff\x0f" "abc"},
      {"a varint cut short", "\x10\x80"},
  };
  for (const auto& [what, message] : messages) {
    // The messages ahead of the tail are whole ones, so the tail decides the answer. The empty
    // tail covers the uncut message, which is why the cuts below stop one byte short of it; they
    // begin with no bytes at all.
    for (const auto& [tail, bytes] : tails) ExpectParserAnswer(message + bytes, what + ", then " + tail);
    // Every cut of the message.
    for (size_t size = 0; size < message.size(); ++size) ExpectParserAnswer(message.substr(0, size), what + ", cut");
  }
  // Bytes changed at random in whole messages.
  std::mt19937 random(46);
  // The seed is fixed, so a failing round comes back on the next run. Rounds take the messages in
  // turn.
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = messages[size_t(round) % messages.size()].second;
    // One to three bytes are overwritten in each round. The same position may be drawn twice, or a
    // byte may get the value it had; the round still counts, since only agreement with the parser
    // is asked for.
    for (int changes = 1 + int(random() % 3); changes > 0; --changes) {
      bytes[random() % bytes.size()] = char(random() % 256);
    }
    ExpectParserAnswer(bytes, "changed at random");
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
