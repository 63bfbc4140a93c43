/*
 * Serves the published folder through an open handler kept beside its path. SetPath and
 * CheckFolder replace the handler under the write lock, while a request holds the read lock until
 * it is answered, so no handler is swapped in mid-request. A path can be set without a handler:
 * the folder went missing, and requests get 404 until CheckFolder opens it again. The routes look
 * up the current handler per request, so a new folder needs no new router, but this object must
 * outlive the routers it made.
 */
#include "addition/file_server.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "middleware/http_log.hpp"
#include "platform/http/metrics.hpp"
#include "platform/http/middleware.hpp"
#include "platform/logger.hpp"

namespace addition {

bool FileServerAddition::ValidPath() {
  std::shared_lock lock(rw_);
  return !path_.empty();
}

bool FileServerAddition::Publishable() {
  std::shared_lock lock(rw_);
  return fileServer_ != nullptr;
}

std::string FileServerAddition::Path() {
  std::shared_lock lock(rw_);
  return path_;
}

platform::Error FileServerAddition::SetPath(const std::string& path) {
  {
    std::unique_lock lock(rw_);
    // Only the path text is compared, so giving the same path again doesn't reopen a folder that
    // went missing; CheckFolder does that.
    if (path == path_) return {};
    std::shared_ptr<platform::http::FileServer> handler;
    if (!path.empty()) {
      platform::Error error;
      handler = platform::http::FileServer::Open(path, &error);
      if (!handler) return error;
    }
    // Taking the write lock waits for running file requests to leave the old handler.
    path_ = path;
    fileServer_ = std::move(handler);
  }
  NeedsSync();
  return {};
}

namespace {

// Where the descriptor's folder is now, as the kernel names it; empty when unknown.
std::string CurrentPath(int descriptor) {
  char link[PATH_MAX + 1];
  const std::string proc = "/proc/self/fd/" + std::to_string(descriptor);
  // readlink adds no terminating zero, so the returned length bounds the text.
  const ssize_t length = ::readlink(proc.c_str(), link, PATH_MAX);
  if (length <= 0) return {};
  return std::string(link, static_cast<size_t>(length));
}

}  // namespace

std::string FileServerAddition::CheckFolder() {
  std::string path;
  {
    std::shared_lock lock(rw_);
    if (path_.empty()) return {};
    path = path_;
    if (fileServer_) {
      struct stat served {};
      struct stat named {};
      // The open descriptor keeps a removed folder's inode alive and fstat still succeeds; a link
      // count of 0 is what shows the removal.
      const bool gone = ::fstat(fileServer_->Root(), &served) != 0 || served.st_nlink == 0;
      const bool there = ::stat(path.c_str(), &named) == 0 && S_ISDIR(named.st_mode);
      // Device and inode together identify a folder, so another folder made at the same path
      // doesn't pass for the served one.
      if (!gone && there && named.st_dev == served.st_dev && named.st_ino == served.st_ino) return {};
      if (!gone) {
        const std::string now = CurrentPath(fileServer_->Root());
        return "The folder " + path + " was moved" + (now.empty() ? std::string(".") : " to " + now + ".");
      }
    }
  }
  // The served folder was removed, or is still missing: a folder at the path again (made
  // anew, a disk mounted again) is opened and served; otherwise nothing is.
  std::shared_ptr<platform::http::FileServer> handler;
  std::string problem;
  struct stat named {};
  if (::stat(path.c_str(), &named) == 0 && S_ISDIR(named.st_mode)) {
    platform::Error error;
    handler = platform::http::FileServer::Open(path, &error);
    if (!handler) problem = "The folder " + path + " can't be opened: " + error.text();
  } else {
    problem = "The folder " + path + " no longer exists: it was removed, renamed or moved.";
  }
  {
    std::unique_lock lock(rw_);
    // The lock was free while the folder was being opened, so SetPath may have chosen another path
    // meanwhile; this result is then dropped.
    if (path_ != path) return {};
    // Missing before and missing now: nothing changed, so repeated checks don't cause repeated
    // syncs.
    if (!handler && !fileServer_) return problem;
    fileServer_ = std::move(handler);
  }
  NeedsSync();
  return problem;
}

std::shared_ptr<platform::http::Router> FileServerAddition::Router(
    const std::string& prefix, std::vector<platform::http::Middleware> middlewares) {
  if (prefix.empty()) {
    platform::ErrorLogger().Print("FileServerAddition.Router: empty prefix");
    std::abort();
  }
  auto router = std::make_shared<platform::http::Router>();
  router->Use(platform::http::RequestID);
  router->Use(platform::http::RealIP);
  router->Use(middleware::Logger);
  router->Use(platform::http::Recoverer);
  for (auto& m : middlewares) router->Use(std::move(m));

  std::string base = prefix;
  if (base != "/" && base.back() != '/') {
    std::string location = base + "/";
    router->Get(base, [location](platform::http::ResponseWriter& w, platform::http::Request& r) {
      platform::http::Redirect(w, r, location, 301);
    });
    base = location;
  }
  // The handler sees the path below the prefix, with its leading "/" kept.
  std::string strip = base.substr(0, base.size() - 1);
  // With prefix "/site", base is "/site/" and strip is "/site", so "/site/a.txt" reaches ServeHTTP
  // as "/a.txt"; with "/" strip is empty and the path stays whole.
  auto serve = [this](platform::http::ResponseWriter& w, platform::http::Request& r) { ServeHTTP(w, r); };
  router->Get(base + "*", strip.empty() ? platform::http::Handler(serve) : platform::http::StripPrefix(strip, serve));
  return router;
}

void FileServerAddition::ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) {
  static platform::metrics::TaskStats& servefile = platform::metrics::Registry::Default().GetTask("addition.servefile");
  platform::metrics::Task task(&servefile);
  if (r.Path().empty() || r.Path().front() != '/') r.SetPath("/" + std::string(r.Path()));
  std::shared_lock lock(rw_);
  if (!fileServer_) {
    platform::http::NotFound(w);
    return;
  }
  fileServer_->ServeHTTP(w, r);
}

}  // namespace addition
