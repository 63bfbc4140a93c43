/*
 * Writes the SSDP search request and reads the answers, which are HTTP responses carried in single
 * datagrams. ReadSSDPResponse splits a datagram into status and headers, storing header names in
 * lower case so that SSDPResponse::Get finds them in any spelling. ParseSSDPAnswer builds on it,
 * accepts only the target searched for and extracts the device's UUID and description address.
 */
#include "upnp/ssdp.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace upnp {
namespace {

std::string Lower(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for the negative values that bytes
  // above 127 may have as plain char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Next line without its CR LF (or LF); false at the end of the data.
bool NextLine(std::string_view* rest, std::string_view* line) {
  if (rest->empty()) return false;
  auto end = rest->find('\n');
  *line = rest->substr(0, end);
  // Without a line feed the rest of the data is the last line. "a\r\nb" gives "a", then "b", then
  // false.
  rest->remove_prefix(end == std::string_view::npos ? rest->size() : end + 1);
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  return true;
}

}  // namespace

std::string SearchRequest(const std::string& target, platform::Duration timeout) {
  // MX carries whole seconds, rounded down: 2.7 s becomes 2, and a time-out already passed becomes
  // 0.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  if (seconds < 0) seconds = 0;
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "ST: " + target + "\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: " + std::to_string(seconds) + "\r\n"
         "USER-AGENT: " + kUserAgent + "\r\n"
         "\r\n";
}

// A missing header and an empty one look the same to callers; ParseSSDPAnswer rejects both for
// LOCATION and USN.
std::string SSDPResponse::Get(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

platform::Error ReadSSDPResponse(std::string_view datagram, SSDPResponse* response) {
  *response = SSDPResponse{};
  std::string_view rest = datagram, line;
  if (!NextLine(&rest, &line)) return platform::Error("malformed HTTP response: empty datagram");
  // "HTTP/1.x NNN reason"
  bool ok = line.size() >= 12 && line.substr(0, 7) == "HTTP/1." && std::isdigit(static_cast<unsigned char>(line[7])) &&
            line[8] == ' ' && std::all_of(line.begin() + 9, line.begin() + 12, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
            (line.size() == 12 || line[12] == ' ');
  if (!ok) return platform::Error("malformed HTTP response \"" + std::string(line.substr(0, 64)) + "\"");
  // Cannot throw, because the check above found three digits here. For "HTTP/1.1 200 OK" the
  // status is 200 and the text "200 OK".
  response->status = std::stoi(std::string(line.substr(9, 3)));
  response->statusText = std::string(line.substr(9));
  std::string last;
  // An empty line ends the headers; anything after it is ignored.
  while (NextLine(&rest, &line)) {
    if (line.empty()) return {};
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded line continues the previous header.
      if (last.empty()) return platform::Error("malformed MIME header initial line: " + std::string(line.substr(0, 64)));
      response->headers[last] += " " + std::string(Trim(line));
      continue;
    }
    auto colon = line.find(':');
    // Splits at the first colon, so a value with colons of its own, such as a URL, stays whole.
    // Blanks in the name make the line malformed.
    if (colon == std::string_view::npos || colon == 0 || line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
      return platform::Error("malformed MIME header line: " + std::string(line.substr(0, 64)));
    }
    last = Lower(std::string(line.substr(0, colon)));
    // When a header is repeated, emplace keeps the first value.
    response->headers.emplace(last, std::string(Trim(line.substr(colon + 1))));
  }
  return {};  // a datagram may end without the empty line
}

// The target must match exactly, including case. The answer is written only after all checks pass,
// so an error leaves it untouched.
platform::Error ParseSSDPAnswer(std::string_view datagram, const std::string& target, SSDPAnswer* answer) {
  SSDPResponse response;
  if (auto error = ReadSSDPResponse(datagram, &response)) return error;
  std::string st = response.Get("ST");
  if (st != target) return platform::Error("unrecognized UPnP device of type " + st);
  std::string location = response.Get("LOCATION");
  if (location.empty()) return platform::Error("invalid IGD response: no location specified");
  std::string usn = response.Get("USN");
  if (usn.empty()) return platform::Error("invalid IGD response: USN not specified");
  // "uuid:abc::urn:x" is cut to "uuid:abc" and then to "abc". Without "::" the whole USN is kept,
  // and without the prefix nothing is removed.
  std::string uuid = usn.substr(0, usn.find("::"));
  if (uuid.rfind("uuid:", 0) == 0) uuid = uuid.substr(5);
  answer->uuid = uuid;
  answer->location = location;
  return {};
}

}  // namespace upnp
