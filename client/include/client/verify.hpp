#pragma once
// The verification that the domain service makes back to an offered address: the path it
// asks for, the answer it must send, and what this program prints when it comes.
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace client {

// The standard base64 text of SHA-256 over the token's bytes and then the customer's.
std::string ExpectedAnswer(std::string_view token, std::string_view customer);

// "/.vesk.ostrel/<token>": the only path the verification listener answers.
std::string VerifyPath(std::string_view token);

// One request as the listener read it.
struct VerifyRequest {
  std::string path;         // the percent-decoded path, without the query
  std::string host;         // the Host header
  std::string body;         // as much as was read
  platform::Error bodyError;  // set when the body could not be read whole
};

struct VerifyAnswer {
  int status = 200;
  std::string body;  // plain text
};

// Answers verification requests for one token. Immutable once made, so the listener's
// connections may share it.
class Verifier {
 public:
  Verifier(std::string token, std::string expected);

  // 404 for any other path; 400 with the read error when the body could not be read; 400
  // "Token mismatch" for another body. The expected body prints "[VERIFY] <host>", starts
  // the report of the verified host as a task, and is answered 200 with an empty body.
  VerifyAnswer Answer(const VerifyRequest& request) const;

 private:
  std::string path_;
  std::string expected_;
};

// Splits "host:port" like the standard network library: the error text names the address
// and the fault ("address x: missing port in address").
platform::Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

// The line for an accepted Host: "[IP]…" (verified, not from a router) when its host is an
// IP address, the untagged "Unexpected host address format <host> <error>" when it is not
// host and port, nothing for a host name. Empty text means nothing to print.
std::string VerifiedHostLine(std::string_view hostHeader);

}  // namespace client
