/*
 * Holds the state of one request and the percent-coding it relies on. Reset takes the request
 * line, clears what the previous request left and splits the target into host, decoded path and
 * raw query. FinishHeader comes after the header fields are filled in, because Reset clears them,
 * and supplies the host if the target named none. The query stays encoded until QueryValue scans
 * it, so each lookup decodes afresh. Typed context values sit in a small fixed set of slots
 * searched in order.
 */
#include "platform/http/request.hpp"

#include <stdexcept>

namespace platform::http {

void RequestContext::Clear() {
  for (Slot& s : slots_) s = Slot{};
  request_id_.clear();
}

// Slots fill from the front and are emptied only all together by Clear, so the first null key
// marks the end of those in use. Setting a key again overwrites its value.
void RequestContext::SetSlot(const void* key, void* value) {
  for (Slot& s : slots_) {
    if (s.key == key || s.key == nullptr) {
      s.key = key;
      s.value = value;
      return;
    }
  }
  // More distinct types than slots is a programming error worth hearing about at once.
  throw std::length_error("RequestContext: too many typed values");
}

void* RequestContext::GetSlot(const void* key) const {
  for (const Slot& s : slots_) {
    if (s.key == key) return s.value;
    if (s.key == nullptr) break;
  }
  return nullptr;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes in one pass, so "%2520" yields "%20" and not a space. On failure `out` holds what was
// decoded before the fault. `in` must not view `*out`, which is cleared first.
bool Unescape(std::string_view in, std::string* out, bool plus_as_space, bool reject_nul, std::size_t* bad_escape) {
  out->clear();
  out->reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: for "%4" the index 2 is not below the size 2, so
      // the escape is rejected at position 0. "%2F" gives 2 * 16 + 15 = 47, a slash.
      int hi = i + 2 < in.size() ? HexValue(in[i + 1]) : -1;
      int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        if (bad_escape) *bad_escape = i;
        return false;
      }
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      c = ' ';
    }
    // Tested after decoding, so a raw NUL and "%00" are both refused. `bad_escape` is left
    // untouched here, as the escape itself was well formed.
    if (c == '\0' && reject_nul) return false;
    out->push_back(c);
  }
  return true;
}

namespace {

// Percent-encodes every byte but the unreserved characters and those in `keep`.
std::string PercentEncode(std::string_view text, std::string_view keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Bytes are read as unsigned so that those above 127 shift to a table index from 8 to 15, not a
  // negative one.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string EscapePathSegment(std::string_view segment) { return PercentEncode(segment, ""); }

// Keeps "/" so that a whole path retains its separators; EscapePathSegment turns a slash inside a
// segment into "%2F".
std::string EscapePath(std::string_view path) { return PercentEncode(path, "!$&'()*+,;=:@/"); }

bool Request::Reset(std::string_view method, std::string_view target, int minor_version) {
  method_.assign(method);
  target_.assign(target);
  minor_ = minor_version == 0 ? 0 : 1;
  proto_ = minor_ == 0 ? "HTTP/1.0" : "HTTP/1.1";
  header_.Clear();
  body_.clear();
  host_.clear();
  raw_query_.clear();
  context_.Clear();
  // Undoes an address set for the previous request on this object.
  remote_addr_ = peer_addr_;
  // An absolute target ("http://host/path") names its host; routing uses its path.
  std::string_view rest = target;
  std::string_view target_host;
  if (rest.size() > 7 && (rest.substr(0, 7) == "http://" || rest.substr(0, 8) == "https://")) {
    rest.remove_prefix(rest[4] == 's' ? 8 : 7);
    std::size_t slash = rest.find_first_of("/?");
    target_host = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  std::size_t question = rest.find('?');
  std::string_view raw_path = rest.substr(0, question);
  if (question != std::string_view::npos) raw_query_.assign(rest.substr(question + 1));
  // The query is cut off before decoding, so an escaped "%3F" stays part of the path. A plus sign
  // is literal in a path.
  bad_path_ = !Unescape(raw_path, &path_, false, true);
  host_.assign(target_host);
  return !bad_path_;
}

void Request::FinishHeader() {
  // A host taken from an absolute target wins over the Host field.
  if (host_.empty()) host_.assign(header_.Get("Host"));
}

// Returns the first usable match: "a=1&a=2" gives "1" for "a", and "a=%zz&a=2" gives "2" because a
// pair that fails to decode is skipped. A key without "=" and a missing key both give an empty
// string.
std::string Request::QueryValue(std::string_view key) const {
  std::string_view rest = raw_query_;
  std::string name, value;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (!Unescape(pair.substr(0, eq), &name, true, false)) continue;
    if (name != key) continue;
    if (eq == std::string_view::npos) return {};
    if (!Unescape(pair.substr(eq + 1), &value, true, false)) continue;
    return value;
  }
  return {};
}

}  // namespace platform::http
