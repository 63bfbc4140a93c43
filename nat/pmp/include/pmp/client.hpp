#pragma once
// A NAT-PMP client: the external-address and port-mapping requests to a gateway's UDP port
// 5351, sent again at 250 ms, 500 ms, 1 s … until an answer or the client's time-out.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "igd/igd.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace pmp {

inline constexpr std::uint16_t kGatewayPort = 5351;
inline constexpr std::uint8_t kOpExternalAddress = 0;
inline constexpr std::uint8_t kOpMapUDP = 1;
inline constexpr std::uint8_t kOpMapTCP = 2;

std::string ExternalAddressRequest();
std::string MappingRequest(std::uint8_t opcode, std::uint16_t internalPort, std::uint16_t suggestedExternalPort,
                           std::uint32_t lifetimeSeconds);

struct ExternalAddressResponse {
  std::uint16_t resultCode = 0;
  std::uint32_t epoch = 0;
  std::array<std::uint8_t, 4> address{};
};

struct MappingResponse {
  std::uint16_t resultCode = 0;
  std::uint32_t epoch = 0;
  std::uint16_t internalPort = 0;
  std::uint16_t mappedExternalPort = 0;
  std::uint32_t lifetimeSeconds = 0;
};

// How a received packet relates to a request.
enum class Match {
  kOther,    // not an answer to it (wrong version, opcode, port or length): keep waiting
  kAnswer,   // the answer, with result code 0
  kRefused,  // the answer, with a non-zero result code
};
Match ReadExternalAddressResponse(std::string_view packet, ExternalAddressResponse* response);
Match ReadMappingResponse(std::string_view packet, std::uint8_t opcode, std::uint16_t internalPort,
                          MappingResponse* response);

// "NAT-PMP result code 3 (network failure)".
std::string ResultCodeText(std::uint16_t code);

class Client {
 public:
  Client(igd::IP gateway, platform::Duration timeout, std::uint16_t port = kGatewayPort);

  // `timedOut` tells the time-out apart from other failures.
  platform::Error GetExternalAddress(ExternalAddressResponse* response, bool* timedOut = nullptr) const;
  // `protocol` is "tcp" or "udp". A lifetime of 0 removes the internal port's mapping.
  platform::Error AddPortMapping(const std::string& protocol, int internalPort, int suggestedExternalPort,
                                 std::uint32_t lifetimeSeconds, MappingResponse* response,
                                 bool* timedOut = nullptr) const;

  const igd::IP& Gateway() const { return gateway_; }
  platform::Duration Timeout() const { return timeout_; }

 private:
  // Sends `request` until `accept` takes an answer or the time-out passes.
  template <typename Accept>
  platform::Error Exchange(const std::string& request, Accept accept, bool* timedOut) const;

  igd::IP gateway_;
  platform::Duration timeout_;
  std::uint16_t port_;
};

}  // namespace pmp
