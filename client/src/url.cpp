/*
 * Builds an endpoint URL by splitting a base into scheme, authority, path and query, extending the
 * path and putting the parts together again. JoinURLPath peels the parts off `rest` in a fixed
 * order, checking them as it goes, and hands the decoded path to CleanPath. The output is written
 * only on success.
 */
#include "client/url.hpp"

#include <cctype>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/request.hpp"

namespace client {
namespace {

// Decodes percent-escapes; on a bad one returns false with the escape in `bad`.
bool Unescape(std::string_view text, std::string* out, std::string* bad) {
  std::size_t at = 0;
  // `at` receives the place of the bad escape, so in "a%zzb" the quoted text is "%zz".
  if (platform::http::Unescape(text, out, false, false, &at)) return true;
  *bad = std::string(text.substr(at, 3));
  return false;
}

}  // namespace

// Uses `kept` as a stack that ".." pops. "/api/../x//y" gives "/x/y", and "../../a" stays as it
// is, its two leading ups being counted apart.
std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t leadingUps = 0;
  // Runs up to and including the path's size, so an empty last element is visited and skipped.
  // That is how a trailing "/" disappears.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty()) {
        // In a rooted path, ".." at the top has nowhere to go and is dropped.
        kept.pop_back();
      } else if (!rooted) {
        ++leadingUps;
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < leadingUps; ++i) out += out.empty() || out.back() == '/' ? ".." : "/..";
  for (auto element : kept) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += element;
  }
  return out.empty() ? "." : out;
}

platform::Error JoinURLPath(std::string_view base, std::string_view element, std::string* joined) {
  auto fail = [&](const std::string& why) { return platform::Error("parse \"" + std::string(base) + "\": " + why); };
  for (unsigned char c : base) {
    if (c < 0x20 || c == 0x7F) return fail("net/url: invalid control character in URL");
  }
  // The fragment goes first, so a "?" or "/" inside it cannot be taken for part of the URL.
  std::string_view rest = base.substr(0, base.find('#'));

  // The scheme: letters first, then letters, digits, "+", "-" or "." up to a ":".
  std::string_view scheme;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
    }
    break;
  }

  std::string_view query;
  // Kept apart from `query` so that a bare "?" survives.
  bool hasQuery = false;
  if (auto mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    hasQuery = true;
    rest = rest.substr(0, mark);
  }

  std::string_view authority;
  bool hasAuthority = false;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    hasAuthority = true;
    // User information before the last "@" is left out of the port check, as it may hold a colon
    // of its own.
    std::string_view hostport = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
    std::size_t colon = hostport.rfind(':');
    std::size_t bracket = hostport.rfind(']');
    // A colon inside brackets belongs to an IPv6 address, so it starts a port only after the "]".
    // An empty port, as in "h:", passes.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      std::string_view port = hostport.substr(colon + 1);
      for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return fail("invalid port \"" + std::string(hostport.substr(colon)) + "\" after host");
        }
      }
    }
    // Decoded just to find bad escapes; the result uses the authority as given.
    std::string decoded, bad;
    if (!Unescape(hostport, &decoded, &bad)) return fail("invalid URL escape \"" + bad + "\"");
  }

  std::string path, bad;
  if (!Unescape(rest, &path, &bad)) return fail("invalid URL escape \"" + bad + "\"");
  // The extra "/" is harmless because cleaning merges repeats: "/api" and "/domain" make
  // "/api//domain", then "/api/domain".
  std::string cleaned = CleanPath(path + "/" + std::string(element));

  std::string out;
  if (!scheme.empty()) out += std::string(scheme) + ":";
  if (hasAuthority) out += "//" + std::string(authority);
  // The path was decoded above, so escaping it here does not escape an existing "%20" twice.
  out += platform::http::EscapePath(cleaned);
  if (hasQuery) out += "?" + std::string(query);
  *joined = out;
  return {};
}

}  // namespace client
