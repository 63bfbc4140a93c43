/*
 * Turns administration requests into setter calls on the server and serves its state. A POST
 * handler decodes the body into an option record, checks it, and then calls the setter, so an
 * early return means an answer has already been written. Both folder routes end in applyRootFolder
 * and differ in how they obtain the path. PostPassword has its own refusal route, because there a
 * failure must also close the site.
 */
#include "api/api.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "api/options.hpp"
#include "bookmark/bookmark.hpp"
#include "platform/base64.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "server/server.hpp"
#include "state/state.hpp"

namespace api {
namespace http = platform::http;
namespace {

constexpr const char* kMalformed = "Malformed request.";

// Reads the body into the record: the first Content-Type must be exactly
// "application/json".
template <class Record>
bool readRequest(const http::Request& r, Record* record) {
  // Decode returns an error that tests true on failure, hence the negation. The header is compared
  // whole, so "application/json; charset=utf-8" is refused before the body is parsed.
  return r.Header().Get("Content-Type") == "application/json" && !Decode(r.Body(), record);
}

// readRequest; any failure is answered 400 "Malformed request.".
template <class Record>
bool unmarshalRequest(http::ResponseWriter& w, const http::Request& r, Record* record) {
  if (readRequest(r, record)) return true;
  http::Error(w, kMalformed, 400);
  return false;
}

// Dereferences the context entry unchecked: the ServerCtx middleware must have run before any
// handler here.
server::Server& ServerOf(const http::Request& r) { return *r.Context().Get<server::Server>(); }

// Checks the 64-bit value before callers narrow it to int; otherwise 4294967376 could wrap to 80.
// On false the 400 is already sent and the caller just returns.
bool PortInRange(http::ResponseWriter& w, std::int64_t port) {
  if (port < 0 || port > 65535) {
    http::Error(w, "Port must be between 0 and 65535.", 400);
    return false;
  }
  return true;
}

void applyRootFolder(http::ResponseWriter& w, const http::Request& r, bool enabled, const std::string& path) {
  auto& s = ServerOf(r);
  // Turning the folder off ignores the path, so a stale or invalid one can't block it.
  if (!enabled) {
    s.FileServer.SetPath("");
    return;
  }
  if (path.empty() || path.front() != '/') return http::Error(w, "Folder path must be absolute.", 400);
  // A path with a NUL byte names no file: the system would see only the part before it.
  if (path.find('\0') != std::string::npos) {
    // Makes each NUL visible as the four characters \x00, so the message shows the whole path that
    // was sent.
    std::string shown;
    for (char c : path) {
      if (c == '\0') {
        shown += "\\x00";
      } else {
        shown += c;
      }
    }
    return http::Error(w, "Folder must be exist: stat " + shown + ": " + platform::ErrnoText(EINVAL), 400);
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return http::Error(w, "Folder must be exist: stat " + path + ": " + platform::ErrnoText(errno), 400);
  }
  if (!S_ISDIR(info.st_mode)) return http::Error(w, "Folder must be a directory.", 400);
  // The folder can still vanish or change after the stat above, so SetPath's own error is reported
  // too.
  if (auto error = s.FileServer.SetPath(path)) return http::Error(w, "Folder must be exist: " + error.text(), 400);
}

}  // namespace

void PostOstrel(http::ResponseWriter& w, http::Request& r) {
  ostrelOptions options;
  if (!unmarshalRequest(w, r, &options)) return;
  auto& s = ServerOf(r);
  s.Domain.SetEnabled(options.enabled != 0);
  s.Domain.SetDomain(options.domain);
}

void PostLocalPort(http::ResponseWriter& w, http::Request& r) {
  localPortOptions options;
  if (!unmarshalRequest(w, r, &options) || !PortInRange(w, options.port)) return;
  // The port is range-checked even when the option is off, though 0 is then passed in its place.
  ServerOf(r).SetPort(options.enabled != 0 ? static_cast<int>(options.port) : 0);
}

void PostNAT(http::ResponseWriter& w, http::Request& r) {
  natOptions options;
  if (!unmarshalRequest(w, r, &options) || !PortInRange(w, options.port)) return;
  // 0 doesn't stop the mapping: NatAddition then asks for the listener's own port.
  ServerOf(r).NAT.SetExternalPort(options.enabled != 0 ? static_cast<int>(options.port) : 0);
}

void PostReach(http::ResponseWriter& w, http::Request& r) {
  reachOptions options;
  if (!unmarshalRequest(w, r, &options)) return;
  if (options.reach < 0 || options.reach > 2) return http::Error(w, "Reach must be between 0 and 2.", 400);
  // Off means reach 1, not 0: enabled 0 with reach 2 sets 1, and so does enabled 0 with reach 0.
  ServerOf(r).SetReach(options.enabled != 0 ? static_cast<int>(options.reach) : 1);
}

void PostPassword(http::ResponseWriter& w, http::Request& r) {
  auto& s = ServerOf(r);
  // Passwords that could not be taken close the site rather than leave it open: the
  // application shows passwords on until the person turns them off.
  auto refuse = [&](const std::string& message) {
    s.Password.Close();
    http::Error(w, message, 400);
  };
  passwordOptions options;
  // Uses readRequest rather than unmarshalRequest, which would answer 400 by itself and leave the
  // site unclosed.
  if (!readRequest(r, &options)) return refuse(kMalformed);
  if (options.enabled == 0) {
    s.Password.Set("", {});
    return;
  }
  if (options.users.empty()) return refuse("Need at least one user.");
  if (options.realm.empty()) return refuse("Realm '" + options.realm + "' is too short.");
  // Set checks the realm before it stores anything, so on refusal the old users are still in place
  // until refuse closes the site.
  if (auto refused = s.Password.Set(options.realm, std::move(options.users))) return refuse(refused.text());
}

void PostRootFolder(http::ResponseWriter& w, http::Request& r) {
  rootFolderOptions options;
  if (!unmarshalRequest(w, r, &options)) return;
  const bool enabled = options.enabled != 0;
  if (enabled && options.path.empty()) return http::Error(w, "Folder path must be specified.", 400);
  std::string path;
  // When disabled, the bookmark isn't decoded and path stays empty. Otherwise the text goes from
  // base64 to bookmark data to a path: bad base64 is the caller's error (400), a bookmark that
  // doesn't resolve is answered 500.
  if (enabled) {
    std::string data;
    if (!platform::DecodeBase64(options.path, &data)) {
      return http::Error(w, "Malformed folder bookmark encoding.", 400);
    }
    auto [resolved, error] = bookmark::PathFromBookmark(data);
    if (error) return http::Error(w, "Unable to resolve folder bookmark.", 500);
    path = std::move(resolved);
  }
  // A resolved path passes the same absolute, existence and directory checks as a plain one.
  applyRootFolder(w, r, enabled, path);
}

void PostPlainRootFolder(http::ResponseWriter& w, http::Request& r) {
  rootFolderOptions options;
  if (!unmarshalRequest(w, r, &options)) return;
  applyRootFolder(w, r, options.enabled != 0, options.path);
}

void GetState(http::ResponseWriter& w, http::Request& r) {
  auto snapshot = ServerOf(r).State()->Snapshot();
  std::string body;
  std::string type;
  if (r.Header().Get("Accept").find("json") != std::string_view::npos) {
    body = state::SnapshotJSON(snapshot);
    type = "application/json";
  } else {
    // Encoding comes before the status line, so a failure can still be answered with 500.
    if (!snapshot.SerializeToString(&body)) return http::Error(w, "proto: unable to encode the state snapshot", 500);
    type = "application/x-protobuf";
  }
  w.Header().Set("Content-Type", type);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.Write(body);
}

// Paths are relative to the mount point: mounted at "/api", "/reach" answers at "/api/reach".
std::shared_ptr<http::Router> Routes() {
  auto router = std::make_shared<http::Router>();
  router->Post("/rootfolder", PostRootFolder);
  router->Post("/rootfolder/plain", PostPlainRootFolder);
  router->Post("/localport", PostLocalPort);
  router->Post("/reach", PostReach);
  router->Post("/nat", PostNAT);
  router->Post("/password", PostPassword);
  router->Post("/ostrel", PostOstrel);
  router->Get("/state", GetState);
  return router;
}

}  // namespace api
