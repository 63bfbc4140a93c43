/*
 * Builds the SOAP requests for a gateway's control URL and reads its answers. SendAction joins the
 * envelope and headers, posts them with the current limits and hands back the raw body, which the
 * caller then gives to DecodeExternalIPAddress or, after a refusal, to DecodeSOAPFault. Both
 * decoders load the XML and walk down by element names without their namespace prefix, since
 * gateways differ in the prefixes they use.
 */
#include "upnp/soap.hpp"

#include <pugixml.hpp>

#include <charconv>
#include <cstring>

#include "platform/markup.hpp"
#include "upnp/http.hpp"
#include "upnp/ssdp.hpp"
#include "xml_text.hpp"

namespace upnp {
namespace {

using xml::LocalName;
using xml::Text;

// The first element reached by following local names from `node`.
pugi::xml_node Path(pugi::xml_node node, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // Takes the first matching child at each step and never backtracks: if the first Body lacks
    // the next name, a second Body is not tried. An empty node means some step found nothing.
    pugi::xml_node next;
    for (auto child : node.children()) {
      if (child.type() == pugi::node_element && std::strcmp(LocalName(child.name()), name) == 0) {
        next = child;
        break;
      }
    }
    if (!next) return {};
    node = next;
  }
  return node;
}

platform::Error Load(std::string_view body, pugi::xml_document* document) {
  // Read as UTF-8 whatever the XML declaration says. The document keeps its own copy, so the body
  // need not outlive it.
  auto result = document->load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!result) {
    return platform::Error(platform::Sprintf("XML syntax error at offset %lld: %s",
                                             static_cast<long long>(result.offset), result.description()));
  }
  return {};
}

}  // namespace


// The URN and the argument values are escaped; the action and the argument names go in as they are
// and must be valid XML names.
std::string SOAPEnvelope(const std::string& action, const std::string& urn, const SOAPArguments& arguments) {
  std::string element;
  if (arguments.empty()) {
    element = "<u:" + action + " xmlns:u=\"" + platform::EscapeMarkup(urn) + "\" />";
  } else {
    element = "<u:" + action + " xmlns:u=\"" + platform::EscapeMarkup(urn) + "\">";
    for (const auto& [name, value] : arguments) element += "\n\t<" + name + ">" + platform::EscapeMarkup(value) + "</" + name + ">";
    element += "\n\t</u:" + action + ">";
  }
  return "<?xml version=\"1.0\" ?>\n"
         "\t<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
         "\t<s:Body>" + element + "</s:Body>\n"
         "\t</s:Envelope>\n";
}

// The SOAPAction value is the quoted URN, a "#" and the action; URN and action must be the ones
// given to SOAPEnvelope, as SendAction ensures.
std::vector<std::string> SOAPHeaders(const std::string& action, const std::string& urn) {
  return {
      "Content-Type: text/xml; charset=\"utf-8\"",
      std::string("User-Agent: ") + kUserAgent,
      "SOAPAction: \"" + urn + "#" + action + "\"",
      "Connection: Close",
      "Cache-Control: no-cache",
      "Pragma: no-cache",
  };
}

// Numbers travel as decimal text. The client is the address on the local network to which the
// router forwards.
SOAPArguments AddPortMappingArguments(int externalPort, const std::string& protocol, int internalPort,
                                      const std::string& internalClient, const std::string& description,
                                      long long leaseSeconds) {
  return {
      {"NewRemoteHost", ""},
      {"NewExternalPort", std::to_string(externalPort)},
      {"NewProtocol", protocol},
      {"NewInternalPort", std::to_string(internalPort)},
      {"NewInternalClient", internalClient},
      {"NewEnabled", "1"},
      {"NewPortMappingDescription", description},
      {"NewLeaseDuration", std::to_string(leaseSeconds)},
  };
}

// These three values identify a mapping to the router, so port and protocol must equal those it
// was added with.
SOAPArguments DeletePortMappingArguments(const std::string& externalPort, const std::string& protocol) {
  return {{"NewRemoteHost", ""}, {"NewExternalPort", externalPort}, {"NewProtocol", protocol}};
}

// Only malformed XML is an error. A well-formed answer without the element gives an empty text,
// which GetExternalIPAddress then fails to parse as an address.
platform::Error DecodeExternalIPAddress(std::string_view body, std::string* address) {
  pugi::xml_document document;
  if (auto error = Load(body, &document)) return error;
  *address = Text(Path(document.document_element(), {"Body", "GetExternalIPAddressResponse", "NewExternalIPAddress"}));
  return {};
}

// Success doesn't mean a fault was found: well-formed XML without a UPnPError element returns no
// error and leaves the code 0.
platform::Error DecodeSOAPFault(std::string_view body, SOAPFault* fault) {
  *fault = SOAPFault{};
  pugi::xml_document document;
  if (auto error = Load(body, &document)) return error;
  auto upnpError = Path(document.document_element(), {"Body", "Fault", "detail", "UPnPError"});
  if (!upnpError) return {};
  std::string code = Text(Path(upnpError, {"errorCode"}));
  auto begin = code.data(), end = code.data() + code.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
  // from_chars skips no spaces, hence the trimming: " 718 " gives 718. "718x" stops before the end
  // and is rejected, as is a number too large for the field. A blank code stays 0.
  if (begin != end) {
    auto [ptr, ec] = std::from_chars(begin, end, fault->errorCode);
    if (ec != std::errc() || ptr != end) return platform::Error("invalid UPnP errorCode '" + code + "'");
  }
  fault->errorDescription = Text(Path(upnpError, {"errorDescription"}));
  return {};
}

// The body is handed over before the status is checked, so a refused action returns both an error
// and the router's answer. After a transport failure the body is empty, which is how callers tell
// the two apart.
platform::Error SendAction(const std::string& url, const std::string& urn, const std::string& action,
                           const SOAPArguments& arguments, std::string* body) {
  body->clear();
  Limits limits = CurrentLimits();
  HTTPResponse response;
  if (auto error = HTTPPost(url, SOAPHeaders(action, urn), SOAPEnvelope(action, urn, arguments),
                            limits.totalTimeout, limits.soapCap, &response)) {
    return error;
  }
  *body = std::move(response.body);
  if (response.status >= 400) return platform::Error(action + ": " + response.statusText);
  return {};
}

}  // namespace upnp
