/*
 * Checks the NAT-PMP packet code byte by byte, without a socket. Requests are compared with
 * hand-built bytes, and answers are read into response structures. Reading sorts a packet into an
 * answer, a refusal or something else, so a client can pass over packets that do not belong to its
 * request.
 */
#include <gtest/gtest.h>

#include "loopback_gateway.hpp"
#include "pmp/client.hpp"

namespace pmp {
namespace {

TEST(PacketsTest, Requests) {
  EXPECT_EQ(ExternalAddressRequest(), Bytes({0, 0}));
  // tcp, internal 8081 (0x1f91), suggested 50123 (0xc3cb), lifetime 3600 (0x0e10)
  EXPECT_EQ(MappingRequest(kOpMapTCP, 8081, 50123, 3600), Bytes({0, 2, 0, 0, 0x1f, 0x91, 0xc3, 0xcb, 0, 0, 0x0e, 0x10}));
  // Suggested port 0 with lifetime 0 is the form that deletes a mapping.
  EXPECT_EQ(MappingRequest(kOpMapUDP, 1, 0, 0), Bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(PacketsTest, ExternalAddressAnswers) {
  // A refusal may stop after the result code, at four bytes, but a success needs all twelve, so
  // the nine-byte row is no answer. Opcode 130 is 128 + 2, the reply to a TCP mapping.
  struct Case {
    std::string name, packet;
    Match match;
    std::uint16_t code;
  } cases[] = {
      {"answer", Bytes({0, 128, 0, 0, 0, 0, 0, 9, 198, 51, 100, 7}), Match::kAnswer, 0},
      {"refused", Bytes({0, 128, 0, 3}), Match::kRefused, 3},
      {"short", Bytes({0, 128, 0, 0, 0, 0, 0, 9, 198}), Match::kOther, 0},
      {"other version", Bytes({1, 128, 0, 0, 0, 0, 0, 9, 198, 51, 100, 7}), Match::kOther, 0},
      {"request echoed", Bytes({0, 0}), Match::kOther, 0},
      {"mapping answer", Bytes({0, 130, 0, 0, 0, 0, 0, 9, 198, 51, 100, 7}), Match::kOther, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExternalAddressResponse r;
    EXPECT_EQ(ReadExternalAddressResponse(c.packet, &r), c.match);
    EXPECT_EQ(r.resultCode, c.code);
    if (c.match == Match::kAnswer) {
      EXPECT_EQ(r.epoch, 9u);
      EXPECT_EQ(r.address, (std::array<std::uint8_t, 4>{198, 51, 100, 7}));
    }
  }
}

TEST(PacketsTest, MappingAnswers) {
  // internal 8081, mapped 50200 (0xc418), lifetime 7200 (0x1c20)
  std::string good = Bytes({0, 130, 0, 0, 0, 0, 1, 0, 0x1f, 0x91, 0xc4, 0x18, 0, 0, 0x1c, 0x20});
  MappingResponse r;
  ASSERT_EQ(ReadMappingResponse(good, kOpMapTCP, 8081, &r), Match::kAnswer);
  // The epoch bytes 0, 0, 1, 0 are big-endian: 1 << 8 is 256.
  EXPECT_EQ(r.epoch, 256u);
  EXPECT_EQ(r.mappedExternalPort, 50200);
  EXPECT_EQ(r.lifetimeSeconds, 7200u);
  EXPECT_EQ(ReadMappingResponse(good, kOpMapUDP, 8081, &r), Match::kOther);  // other protocol
  EXPECT_EQ(ReadMappingResponse(good, kOpMapTCP, 8082, &r), Match::kOther);  // other internal port
  // One byte short of the full sixteen.
  EXPECT_EQ(ReadMappingResponse(good.substr(0, 15), kOpMapTCP, 8081, &r), Match::kOther);
  // A refusal this short carries no internal port to compare, so version and opcode are enough to
  // match it.
  EXPECT_EQ(ReadMappingResponse(Bytes({0, 130, 0, 2}), kOpMapTCP, 8081, &r), Match::kRefused);
  EXPECT_EQ(r.resultCode, 2);
  EXPECT_EQ(ResultCodeText(2), "NAT-PMP result code 2 (not authorized or refused)");
  EXPECT_EQ(ResultCodeText(9), "NAT-PMP result code 9 (unknown result)");
}

}  // namespace
}  // namespace pmp
