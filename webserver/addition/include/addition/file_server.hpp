#pragma once
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "addition/addition.hpp"
#include "platform/http/file_server.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/router.hpp"

namespace addition {

// The published folder and the router that serves it.
class FileServerAddition : public Addition {
 public:
  // A folder is set.
  bool ValidPath();
  // A folder is set and is there to be served: not while it is missing (removed, or a
  // folder at its path cannot be opened). The site is published only then.
  bool Publishable();
  std::string Path();
  // Publishes `path` (empty text: nothing). An unchanged path does nothing; otherwise the
  // sync callback runs once. A folder that cannot be opened is refused and nothing changes.
  platform::Error SetPath(const std::string& path);

  // The site's router: request identifier, real client address, request log, failure
  // recovery, then `middlewares`, then GET prefix + "*" to ServeHTTP with the prefix removed.
  // Only GET is routed; other methods are 405.
  std::shared_ptr<platform::http::Router> Router(const std::string& prefix,
                                                 std::vector<platform::http::Middleware> middlewares);

  // Whether the published folder is still where its path says: empty text when it is (or
  // no folder is set), otherwise why not, for the state tree. The folder is served through
  // a descriptor, so a moved folder is still served (the text names where it went). A
  // removed one is no longer publishable, as if no folder were set; when a folder appears
  // at the path again it is opened and served from then on. Each change of the served
  // folder asks for a sync.
  std::string CheckFolder();

  // Serves one file request from the current folder; 404 while none is set.
  void ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  std::shared_mutex rw_;
  std::string path_;
  std::shared_ptr<platform::http::FileServer> fileServer_;
};

}  // namespace addition
