/*
 * Checks the service's call back to this computer and reports the host it used. A Verifier holds
 * the path and answer derived from one token; Answer compares a request with them and, on a match,
 * leaves the report to a task. That task runs VerifiedHostLine, which splits the Host header with
 * SplitHostPort and formats an IP address through IPLine.
 */
#include "client/verify.hpp"

#include <openssl/evp.h>

#include "client/lines.hpp"
#include "localservice/localservice.hpp"
#include "platform/tasks.hpp"

namespace client {
std::string ExpectedAnswer(std::string_view token, std::string_view customer) {
  std::string input;
  input.reserve(token.size() + customer.size());
  // Joined without a separator, so the other side must hash the same plain concatenation.
  input.append(token).append(customer);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 turns every 3 bytes, or part of 3, into 4 characters: a 32-byte digest needs 4 * 11 =
  // 44. EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator.
  std::string text(4 * ((length + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest, static_cast<int>(length));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::string VerifyPath(std::string_view token) { return "/.vesk.ostrel/" + std::string(token); }

Verifier::Verifier(std::string token, std::string expected)
    : path_(VerifyPath(token)), expected_(std::move(expected)) {}

VerifyAnswer Verifier::Answer(const VerifyRequest& request) const {
  // The path is tested first, so a wrong one gets 404 whatever became of the body.
  if (request.path != path_) return {404, "404 page not found\n"};
  if (request.bodyError) return {400, request.bodyError.text() + "\n"};
  if (request.body != expected_) return {400, "Token mismatch\n"};
  Print("[VERIFY] " + NetworkText(request.host));
  // The task copies the host because it may outlive the request, and the answer does not wait for
  // it.
  platform::Go([host = request.host] {
    std::string line = VerifiedHostLine(host);
    if (!line.empty()) Print(line);
  });
  return {200, ""};
}

platform::Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  auto fail = [&](const char* why) { return platform::Error("address " + std::string(hostport) + ": " + why); };
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";
  auto i = hostport.rfind(':');
  // Also catches empty input, which makes the call to front() below valid.
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The last colon must directly follow the bracket. "[a]:1:2" has too many colons, while
    // "[a]x:1" has no port where one belongs.
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    *host = std::string(hostport.substr(1, end - 1));
    // `j` and `k` skip the brackets already matched, so the checks below find stray ones. In
    // "[a:b]:80" they are 1 and 5, the host is "a:b" and the port "80".
    j = 1;
    k = end + 1;
  } else {
    *host = std::string(hostport.substr(0, i));
    if (host->find(':') != std::string::npos) return fail(kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  *port = std::string(hostport.substr(i + 1));
  return {};
}

std::string VerifiedHostLine(std::string_view hostHeader) {
  std::string host, port;
  if (auto error = SplitHostPort(hostHeader, &host, &port)) {
    // The error text repeats the header, so both go through NetworkText.
    return "Unexpected host address format " + NetworkText(hostHeader) + " " + NetworkText(error.text());
  }
  if (host.find('%') != std::string::npos) return {};  // a zone makes it no plain address
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  // A host name is an ordinary case here and yields no line.
  if (ec) return {};
  return IPLine(ip, /*fromRouter=*/false, /*verified=*/true);
}

}  // namespace client
