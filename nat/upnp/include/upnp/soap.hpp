#pragma once
// SOAP control messages, built byte for byte in one place, and the two answer shapes read.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace upnp {

using SOAPArguments = std::vector<std::pair<std::string, std::string>>;


// The whole request body for `action` of service type `urn`. Argument values are escaped.
// Without arguments the action is one empty element.
std::string SOAPEnvelope(const std::string& action, const std::string& urn, const SOAPArguments& arguments);

// The request headers besides Host and Content-Length, in the order sent.
std::vector<std::string> SOAPHeaders(const std::string& action, const std::string& urn);

SOAPArguments AddPortMappingArguments(int externalPort, const std::string& protocol, int internalPort,
                                      const std::string& internalClient, const std::string& description,
                                      long long leaseSeconds);
SOAPArguments DeletePortMappingArguments(const std::string& externalPort, const std::string& protocol);

// NewExternalIPAddress of a GetExternalIPAddress answer (empty when the element is missing).
platform::Error DecodeExternalIPAddress(std::string_view body, std::string* address);

struct SOAPFault {
  int errorCode = 0;  // 0 when the answer carries no UPnP error
  std::string errorDescription;
};
platform::Error DecodeSOAPFault(std::string_view body, SOAPFault* fault);

// Posts one action and returns the answer body. A transport failure gives no body; an HTTP
// status of 400 or more gives the body and the error "<action>: <status text>".
platform::Error SendAction(const std::string& url, const std::string& urn, const std::string& action,
                           const SOAPArguments& arguments, std::string* body);

}  // namespace upnp
