/*
 * Builds NAT-PMP requests as byte strings, sends them over UDP and decodes the answers.
 * GetExternalAddress and AddPortMapping each pass a request and a small reader to Exchange, which
 * repeats the send with doubling pauses and gives every received packet to the reader. The
 * reader's Match decides what follows: kOther keeps waiting, while kAnswer and kRefused end the
 * exchange. Calls block for up to the client's time-out and share no changing state, since each
 * opens its own socket.
 */
#include "pmp/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace pmp {
namespace {

constexpr auto kFirstRetransmission = std::chrono::milliseconds(250);
// The pauses double from 250 ms to 64 s, 127.75 s in total. A longer time-out is therefore not
// used up, and running out of attempts is reported as a time-out too.
constexpr int kMaxAttempts = 9;

// Appends the high byte first, as the protocol wants: 5351 (0x14E7) becomes 0x14, 0xE7.
void Put16(std::string* out, std::uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xff));
}

void Put32(std::string* out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v & 0xffff));
}

// Callers check the length first, as indexing a string_view does not. The casts to an unsigned
// byte matter where char is signed: 0xE7 would otherwise extend to a negative number and overwrite
// the high byte.
std::uint16_t Get16(std::string_view p, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(p[at]) << 8) | static_cast<std::uint8_t>(p[at + 1]));
}

std::uint32_t Get32(std::string_view p, std::size_t at) {
  return (static_cast<std::uint32_t>(Get16(p, at)) << 16) | Get16(p, at + 2);
}

// Version 0, the answer's opcode, and the result code: the part every answer shares.
Match Header(std::string_view packet, std::uint8_t opcode, std::uint16_t* resultCode, std::size_t fullSize) {
  // An answer carries the request's opcode plus 128, so a TCP mapping (2) is answered with 130.
  if (packet.size() < 4 || packet[0] != 0 || static_cast<std::uint8_t>(packet[1]) != 128 + opcode) return Match::kOther;
  *resultCode = Get16(packet, 2);
  // Tested before the full size, so a refusal counts even when the packet ends after these four
  // bytes.
  if (*resultCode != 0) return Match::kRefused;
  return packet.size() >= fullSize ? Match::kAnswer : Match::kOther;
}

// Closes the descriptor on every way out of Exchange.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// The length is given because a string built from the literal alone would stop at its first zero
// byte and be empty.
std::string ExternalAddressRequest() { return std::string("\0\0", 2); }

// Twelve bytes: version 0, opcode, two reserved zero bytes, both ports and the lifetime in
// seconds.
std::string MappingRequest(std::uint8_t opcode, std::uint16_t internalPort, std::uint16_t suggestedExternalPort,
                           std::uint32_t lifetimeSeconds) {
  std::string out;
  out.push_back(0);
  out.push_back(static_cast<char>(opcode));
  Put16(&out, 0);
  Put16(&out, internalPort);
  Put16(&out, suggestedExternalPort);
  Put32(&out, lifetimeSeconds);
  return out;
}

// The response is cleared first, so after a refusal it holds the result code and zeros. An answer
// needs 12 bytes; any further ones are ignored.
Match ReadExternalAddressResponse(std::string_view packet, ExternalAddressResponse* response) {
  *response = ExternalAddressResponse{};
  Match match = Header(packet, kOpExternalAddress, &response->resultCode, 12);
  if (match != Match::kAnswer) return match;
  response->epoch = Get32(packet, 4);
  for (std::size_t i = 0; i < 4; ++i) response->address[i] = static_cast<std::uint8_t>(packet[8 + i]);
  return match;
}

// Use the fields only after kAnswer: an answer for another internal port gives kOther but leaves
// its values in the response. A refusal is returned before the port is compared.
Match ReadMappingResponse(std::string_view packet, std::uint8_t opcode, std::uint16_t internalPort,
                          MappingResponse* response) {
  *response = MappingResponse{};
  Match match = Header(packet, opcode, &response->resultCode, 16);
  if (match != Match::kAnswer) return match;
  response->epoch = Get32(packet, 4);
  response->internalPort = Get16(packet, 8);
  response->mappedExternalPort = Get16(packet, 10);
  response->lifetimeSeconds = Get32(packet, 12);
  // An answer about another internal port belongs to some other request.
  return response->internalPort == internalPort ? Match::kAnswer : Match::kOther;
}

// Codes outside 0 to 5 keep their number in the text: 9 gives "NAT-PMP result code 9 (unknown
// result)".
std::string ResultCodeText(std::uint16_t code) {
  const char* meaning = "unknown result";
  switch (code) {
    case 0: meaning = "success"; break;
    case 1: meaning = "unsupported version"; break;
    case 2: meaning = "not authorized or refused"; break;
    case 3: meaning = "network failure"; break;
    case 4: meaning = "out of resources"; break;
    case 5: meaning = "unsupported opcode"; break;
  }
  return platform::Sprintf("NAT-PMP result code %u (%s)", static_cast<unsigned>(code), meaning);
}

Client::Client(igd::IP gateway, platform::Duration timeout, std::uint16_t port)
    : gateway_(gateway), timeout_(timeout), port_(port) {}

// `accept` gets each packet and stores the result code for the refusal text. With a time-out of 1
// s, requests go out at about 0, 250 and 750 ms, and the last wait is cut to 250 ms by the
// deadline.
template <typename Accept>
platform::Error Client::Exchange(const std::string& request, Accept accept, bool* timedOut) const {
  if (timedOut != nullptr) *timedOut = false;
  if (!gateway_.is_v4()) return platform::Error("NAT-PMP needs an IPv4 gateway, not " + gateway_.to_string());
  platform::TimePoint deadline = platform::Clock::now() + timeout_;
  // A socket of its own per request, connected, so only the gateway's answers arrive here.
  Socket fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return platform::Error("NAT-PMP socket: " + platform::ErrnoText(errno));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(gateway_.to_v4().to_uint());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return platform::Error("NAT-PMP connect: " + platform::ErrnoText(errno));
  }
  platform::Duration wait = kFirstRetransmission;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto now = platform::Clock::now();
    if (now >= deadline) break;
    // A refused send (an earlier ICMP error) is no answer: keep trying until the time-out.
    (void)::send(fd.get(), request.data(), request.size(), 0);
    platform::TimePoint resend = std::min(deadline, now + wait);
    wait *= 2;
    for (;;) {
      // Worked out anew on each pass, so an unrelated packet or an interrupted poll does not
      // lengthen the wait. Rounding up keeps a remaining fraction of a millisecond from ending it
      // early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(resend - platform::Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready <= 0) continue;
      // Larger than the longest answer read here, 16 bytes; recv cuts off the rest of a longer
      // datagram.
      char buffer[64];
      ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n < 0) continue;  // ICMP port unreachable and the like: not an answer
      std::uint16_t code = 0;
      Match match = accept(std::string_view(buffer, static_cast<std::size_t>(n)), &code);
      if (match == Match::kAnswer) return {};
      // A refusal is final: the request is not sent again, and timedOut stays false.
      if (match == Match::kRefused) return platform::Error("NAT-PMP gateway refused the request: " + ResultCodeText(code));
    }
  }
  if (timedOut != nullptr) *timedOut = true;
  return platform::Error("timed out waiting for the NAT-PMP gateway " + gateway_.to_string());
}

// `response` must not be null, since the reader clears it for every packet. It is meaningful only
// when no error is returned.
platform::Error Client::GetExternalAddress(ExternalAddressResponse* response, bool* timedOut) const {
  return Exchange(
      ExternalAddressRequest(),
      [&](std::string_view packet, std::uint16_t* code) {
        Match match = ReadExternalAddressResponse(packet, response);
        *code = response->resultCode;
        return match;
      },
      timedOut);
}

platform::Error Client::AddPortMapping(const std::string& protocol, int internalPort, int suggestedExternalPort,
                                       std::uint32_t lifetimeSeconds, MappingResponse* response,
                                       bool* timedOut) const {
  // Cleared here as well, because the argument checks below return before Exchange would do it.
  if (timedOut != nullptr) *timedOut = false;
  std::uint8_t opcode;
  if (protocol == "tcp") {
    opcode = kOpMapTCP;
  } else if (protocol == "udp") {
    opcode = kOpMapUDP;
  } else {
    return platform::Error("NAT-PMP maps only tcp and udp, not '" + protocol + "'");
  }
  // The suggested external port may be 0, which in NAT-PMP leaves the choice to the gateway; the
  // internal port may not. Checking before the casts matters, as 65537 would otherwise turn into
  // port 1.
  if (internalPort < 1 || internalPort > 65535 || suggestedExternalPort < 0 || suggestedExternalPort > 65535) {
    return platform::Error(platform::Sprintf("NAT-PMP port out of range: %d, %d", internalPort, suggestedExternalPort));
  }
  auto internal = static_cast<std::uint16_t>(internalPort);
  return Exchange(
      MappingRequest(opcode, internal, static_cast<std::uint16_t>(suggestedExternalPort), lifetimeSeconds),
      [&](std::string_view packet, std::uint16_t* code) {
        // Opcode and internal port tie the packet to this request, so a late answer for another
        // mapping is passed over.
        Match match = ReadMappingResponse(packet, opcode, internal, response);
        *code = response->resultCode;
        return match;
      },
      timedOut);
}

}  // namespace pmp
