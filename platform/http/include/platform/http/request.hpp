#pragma once
// One HTTP request as handlers see it. The connection owns it and reuses its memory for the
// next request on the same connection, so handlers must not keep references past their return
// (copy what must outlive the request).
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/fields.hpp"

namespace platform::http {

// Per-request values that middlewares hand to later handlers: the request identifier, the
// log handle text, and typed slots. A slot is keyed by its C++ type, so no string map and no
// casts at the call site:
//   r.Context().Set<server::Server>(server);            // ServerCtx middleware
//   server::Server* s = r.Context().Get<server::Server>(); // API handler, nullptr when unset
// Slots hold plain pointers: the pointee must outlive the request (process-wide objects).
class RequestContext {
 public:
  const std::string& RequestID() const { return request_id_; }
  void SetRequestID(std::string_view id) { request_id_.assign(id); }
  std::string& MutableRequestID() { return request_id_; }

  template <class T>
  void Set(T* value) {
    SetSlot(&TypeKey<T>::id, const_cast<void*>(static_cast<const void*>(value)));
  }
  template <class T>
  T* Get() const {
    return static_cast<T*>(GetSlot(&TypeKey<T>::id));
  }

  void Clear();

 private:
  template <class T>
  struct TypeKey {
    static constexpr char id = 0;
  };
  void SetSlot(const void* key, void* value);
  void* GetSlot(const void* key) const;

  static constexpr std::size_t kSlots = 6;
  struct Slot {
    const void* key = nullptr;
    void* value = nullptr;
  };
  Slot slots_[kSlots];
  std::string request_id_;
};

class Request {
 public:
  // The method token as sent ("GET", "PROPFIND").
  std::string_view Method() const { return method_; }
  // The request target exactly as it stood in the request line, query included.
  std::string_view Target() const { return target_; }
  // The protocol text of the request line, "HTTP/1.1" or "HTTP/1.0".
  std::string_view Proto() const { return proto_; }
  int ProtoMajor() const { return 1; }
  int ProtoMinor() const { return minor_; }

  // The percent-decoded path of the target, without the query. Routers match on it and
  // prefix removal (StripPrefix, mounts) shortens it; Target() never changes.
  std::string_view Path() const { return path_; }
  void SetPath(std::string_view path) { path_.assign(path); }
  // The undecoded query after "?", empty when none.
  std::string_view RawQuery() const { return raw_query_; }
  // The first value of a query parameter, percent-decoded ("+" reads as a blank).
  std::string QueryValue(std::string_view key) const;

  const Fields& Header() const { return header_; }
  // The "Host" header, or the host of an absolute target.
  std::string_view Host() const { return host_; }
  std::string_view UserAgent() const { return header_.Get("User-Agent"); }

  // The request body, read completely before the handler runs and capped by the server's
  // body limit (a larger body is answered 413 without calling the handler).
  const std::string& Body() const { return body_; }

  // "ip:port" of the peer, or what the real-client-address middleware put in its place.
  std::string_view RemoteAddr() const { return remote_addr_; }
  void SetRemoteAddr(std::string_view address) { remote_addr_.assign(address); }
  // The connection's own peer address "ip:port"; never replaced.
  std::string_view PeerAddr() const { return peer_addr_; }

  // The servers here speak plain HTTP only.
  bool TLS() const { return false; }

  RequestContext& Context() { return context_; }
  const RequestContext& Context() const { return context_; }

  // Fills a request by hand (tests, internal use). Splits path and query from the target
  // and decodes the path; false when the target's path has a bad escape or a NUL byte.
  bool Reset(std::string_view method, std::string_view target, int minor_version = 1);
  Fields& MutableHeader() { return header_; }
  std::string& MutableBody() { return body_; }
  void SetPeerAddr(std::string_view address) {
    peer_addr_.assign(address);
    remote_addr_.assign(address);
  }
  // Takes the host from the header or the target; call after the header is complete.
  void FinishHeader();
  // True when the target's path could not be decoded (bad escape or NUL): answer 400.
  bool BadPath() const { return bad_path_; }

 private:
  std::string method_;
  std::string target_;
  std::string_view proto_;
  int minor_ = 1;
  std::string path_;
  std::string raw_query_;
  std::string host_;
  Fields header_;
  std::string body_;
  std::string remote_addr_;
  std::string peer_addr_;
  RequestContext context_;
  bool bad_path_ = false;
};

// Percent-decodes `in` into `out`. False on a malformed escape (its position in `in` goes to
// `bad_escape` when given) or when `reject_nul` and the result holds a NUL byte. With
// `plus_as_space` "+" becomes a blank (query values).
bool Unescape(std::string_view in, std::string* out, bool plus_as_space = false, bool reject_nul = true,
              std::size_t* bad_escape = nullptr);
// Percent-encodes a path segment: everything but unreserved characters is escaped.
std::string EscapePathSegment(std::string_view segment);
// Percent-encodes a whole path: "/" and the other characters a path may hold stay as they are.
std::string EscapePath(std::string_view path);

}  // namespace platform::http
