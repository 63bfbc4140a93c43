/*
 * Takes URLs apart and resolves them with libcurl's URL functions. URLHostPort yields the host and
 * port to connect to. ResolveControlURL turns the control address from a device description into a
 * full URL; when the description names a scheme or host of its own, only the path and query are
 * taken and LOCATION's host is kept.
 */
#include "upnp/url.hpp"

#include <cctype>
#include <memory>

#include "curl_library.hpp"

namespace upnp {
namespace {

// Only made once the library is loaded.
struct URLDeleter {
  void operator()(CURLU* url) const { Curl()->url_cleanup(url); }
};
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

std::string Part(const CurlLibrary* c, CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  // A part the URL doesn't have comes back as an empty string, like any other failure. The text is
  // allocated by libcurl and must be released with its own free.
  if (c->url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string result(text);
  c->free(text);
  return result;
}

// True only if a colon follows a leading letter and valid scheme characters: "http:" passes, while
// "/ctl:1" and "ctl/a:1" fail at the slash.
bool HasScheme(const std::string& text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// Keeps LOCATION's scheme, host and port; takes path and query from `other`.
std::string WithPathAndQuery(const CurlLibrary* c, CURLU* location, CURLU* other) {
  std::string path = Part(c, other, CURLUPART_PATH);
  std::string query = Part(c, other, CURLUPART_QUERY);
  // Changes the location handle in place. A null value removes a part, so LOCATION's own query and
  // fragment don't leak into the result.
  c->url_set(location, CURLUPART_PATH, path.empty() ? "/" : path.c_str(), 0);
  c->url_set(location, CURLUPART_QUERY, query.empty() ? nullptr : query.c_str(), 0);
  c->url_set(location, CURLUPART_FRAGMENT, nullptr, 0);
  return Part(c, location, CURLUPART_URL);
}

}  // namespace

platform::Error URLHostPort(const std::string& url, std::string* host, int* port) {
  std::string why;
  const CurlLibrary* c = Curl(&why);
  if (c == nullptr) return platform::Error("cannot read URL '" + url + "': " + why);
  URLHandle handle(c->url());
  if (!handle || c->url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return platform::Error("invalid URL '" + url + "'");
  }
  std::string text = Part(c, handle.get(), CURLUPART_HOST);
  // The default-port flag supplies 80 for an http URL that names no port.
  std::string portText = Part(c, handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // An IPv6 host comes in brackets, which the address lookup in LocalAddressTowards would not
  // accept.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || portText.empty()) return platform::Error("URL '" + url + "' names no host and port");
  *host = text;
  *port = std::stoi(portText);
  return {};
}

// Falls back to the location itself when libcurl is not available or a URL can't be parsed, so
// callers get no error.
std::string ResolveControlURL(const std::string& location, const std::string& control) {
  const CurlLibrary* c = Curl();
  if (c == nullptr) return location;
  URLHandle base(c->url());
  if (!base || c->url_set(base.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return location;
  if (HasScheme(control)) {
    URLHandle other(c->url());
    // Schemes unknown to libcurl are let through, as only the path and query are used.
    if (c->url_set(other.get(), CURLUPART_URL, control.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      return location;
    }
    return WithPathAndQuery(c, base.get(), other.get());
  }
  if (control.rfind("//", 0) == 0) {
    // A reference that names a host of its own: only its path and query count.
    URLHandle other(c->url());
    // Borrows the location's scheme, because libcurl needs a complete URL to parse.
    std::string absolute = Part(c, base.get(), CURLUPART_SCHEME) + ":" + control;
    if (c->url_set(other.get(), CURLUPART_URL, absolute.c_str(), 0) != CURLUE_OK) return location;
    return WithPathAndQuery(c, base.get(), other.get());
  }
  URLHandle resolved(c->url_dup(base.get()));
  // Setting a relative URL on a handle that already holds one resolves it: with the path
  // /desc/root.xml, "ctl" becomes /desc/ctl and "/ctl" stays /ctl.
  if (c->url_set(resolved.get(), CURLUPART_URL, control.c_str(), 0) != CURLUE_OK) return location;
  c->url_set(resolved.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return Part(c, resolved.get(), CURLUPART_URL);
}

}  // namespace upnp
