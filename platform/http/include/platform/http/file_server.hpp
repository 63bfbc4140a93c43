#pragma once
// The static file handler for one folder. Paths are resolved beneath an open descriptor of
// the folder (openat2 with RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS), so neither "..",
// nor its encoded form, nor a symbolic link can lead outside: such paths are 404. A NUL byte
// in the path is 400. Answers never contain file-system paths.
//
//   a regular file          -> 200 with sendfile (settled files without opening them again),
//                              "Last-Modified", "Accept-Ranges: bytes",
//                              a content type from the extension table
//   If-Unmodified-Since     -> 412 when the file changed after it
//   If-Modified-Since       -> 304 when it did not (GET and HEAD)
//   Range, one range        -> 206 with "Content-Range"; unsatisfiable or malformed -> 416;
//                              several ranges -> the whole file, 200
//   a directory, no "/"     -> 301 to the name with "/" (relative, query kept)
//   a directory             -> its "index.html", else a listing sorted by name, names
//                              escaped for HTML and links percent-encoded
//   missing, outside        -> 404; not readable -> 403; anything else -> 500
#include <cstdint>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/handler.hpp"

namespace platform::http {

namespace detail {
class FileCache;
struct CachedFile;
}

class FileServer {
 public:
  // Opens `directory`; fails when it cannot be opened as a directory.
  static std::shared_ptr<FileServer> Open(const std::string& directory, platform::Error* error = nullptr);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // The open descriptor of the folder (owned by the server): it follows the folder when the
  // folder is moved, and names a deleted folder when it is removed.
  int Root() const { return root_; }

  // Serves r.Path() relative to the folder ("/" is added in front when missing).
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // Files unchanged for this long are remembered (small ones by their bytes, larger ones by
  // an open descriptor) and answered while a stat shows them unchanged (see
  // src/file_cache.hpp); 2 s by default, which covers the coarsest file time granularity in
  // use. Tests shorten it. Set before serving.
  void SetSettleTime(std::chrono::nanoseconds settle);

 private:
  explicit FileServer(int fd);
  // The body of a file answer: an open descriptor (owned) or a remembered file.
  struct Body {
    int fd;
    std::shared_ptr<const detail::CachedFile> kept;
  };
  void ServeOpened(ResponseWriter& w, const Request& r, int fd, const struct stat& st, std::string_view key,
                   std::string_view name) const;
  void ServeFile(ResponseWriter& w, const Request& r, Body body, const struct stat& st, std::string_view name) const;
  void ServeListing(ResponseWriter& w, const Request& r, int fd) const;
  int root_;
  std::shared_ptr<detail::FileCache> cache_;
  std::chrono::nanoseconds settle_ = std::chrono::seconds(2);
};

// The handler form of a file server (shares it).
Handler FileServerHandler(std::shared_ptr<FileServer> server);

// --- pieces, exposed for their tests ---

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};
enum class RangeOutcome {
  kWhole,          // no usable Range: send the whole body
  kPartial,        // one satisfiable range in *range
  kUnsatisfiable,  // 416
};
// Reads a "Range" header against a body of `size` bytes.
RangeOutcome ParseRange(std::string_view header, std::uint64_t size, ByteRange* range);

// The content type for a file name by its extension, case-insensitively;
// "application/octet-stream" when unknown.
std::string_view ContentTypeByName(std::string_view name);

// HTTP dates: IMF-fixdate on output; IMF-fixdate, RFC 850 and asctime forms on input.
std::string FormatHTTPDate(std::time_t when);
bool ParseHTTPDate(std::string_view text, std::time_t* when);

struct ListingEntry {
  std::string name;
  bool directory = false;
};
// The HTML page listing `entries` (sorted here by name).
std::string DirectoryListing(std::vector<ListingEntry> entries);

}  // namespace platform::http
