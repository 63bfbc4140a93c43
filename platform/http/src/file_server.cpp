/*
 * Serves the files beneath one opened folder over HTTP. ServeHTTP turns the request path into a
 * relative one and asks the cache first; on a miss it opens the path beneath the folder and
 * answers with a redirect, an index file, a listing or the file. ServeOpened decides whether a
 * freshly opened file is remembered, and ServeFile settles the conditional and range headers
 * before it sends bytes. An open descriptor travels along with the request, so each way out has to
 * close it or pass it on. The range and date parsers at the end work on text alone.
 */
#include "platform/http/file_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "file_cache.hpp"

#include "platform/markup.hpp"
#include "platform/line_writer.hpp"

namespace platform::http {

namespace {

// RESOLVE_BENEATH makes the kernel refuse a path that would leave the directory through "..", an
// absolute path or a symbolic link, so no text check of the path is needed. O_NONBLOCK keeps the
// open of a FIFO without a writer from blocking the thread. A call interrupted by a signal is
// repeated; on failure the result is -1 and errno holds the cause for the caller.
int OpenBeneath(int directory, const char* path) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, directory, path, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// Sorts errno values into answers. A path that leads out of the folder (EXDEV) gets the same 404
// as a missing one, so the answer does not tell the two apart. Codes without a case of their own,
// such as EMFILE when descriptors run out, become 500.
void AnswerOpenError(ResponseWriter& w, int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
    case EXDEV:  // the path would leave the folder
    case ELOOP:
    case ENAMETOOLONG:
    case EINVAL:
      NotFound(w);
      return;
    case EACCES:
    case EPERM:
      Error(w, "403 Forbidden", 403);
      return;
    default:
      if (code == ENOSYS) WriteErrorLine("http: the kernel lacks openat2; files cannot be served safely");
      Error(w, "500 Internal Server Error", 500);
  }
}

}  // namespace

// The descriptor pins the folder itself: if the directory is renamed later, requests still resolve
// beneath the same one. On failure the result is null, and `error` is filled only when the caller
// passed one.
std::shared_ptr<FileServer> FileServer::Open(const std::string& directory, platform::Error* error) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = platform::Error("open " + directory + ": " + ErrnoText(errno));
    return nullptr;
  }
  return std::shared_ptr<FileServer>(new FileServer(fd));
}

namespace {

// The "Last-Modified" text; most requests ask for a few files: keep the last text per thread.
std::string_view LastModifiedText(std::time_t modified) {
  // The starting value -1 never meets a real request, because ServeFile asks only for times above
  // 0; the empty first text is therefore not returned. The view points into this thread's string
  // and holds until the next call on the same thread with another time.
  thread_local std::time_t cached_time = -1;
  thread_local std::string cached_text;
  if (modified != cached_time) {
    cached_time = modified;
    cached_text = FormatHTTPDate(modified);
  }
  return cached_text;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True for the If-None-Match value "*", which any existing file matches.
bool IsAnyEntity(std::string_view value) { return Trim(value) == "*"; }

// Reads all `size` bytes of `fd`; false on a short read or failure.
bool ReadWhole(int fd, std::size_t size, std::string* content) {
  content->resize(size);
  // pread may deliver less than asked, so the loop goes on at `done`. It takes an explicit offset
  // and leaves the descriptor's own position alone. A result of 0 before `size` bytes means that
  // the file has shrunk since its stat.
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, content->data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Takes over `fd`; the destructor closes it.
FileServer::FileServer(int fd) : root_(fd), cache_(std::make_shared<detail::FileCache>()) {}

FileServer::~FileServer() { ::close(root_); }

void FileServer::SetSettleTime(std::chrono::nanoseconds settle) { settle_ = settle; }

void FileServer::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string_view path = r.Path();
  // The path goes to the kernel as a C string, which would end at a zero byte: "a.txt\0.png" would
  // open "a.txt" while the name still ended in ".png".
  if (path.find('\0') != std::string_view::npos) {
    Error(w, "400 Bad Request", 400);
    return;
  }
  // The path beneath the folder: without its leading "/", "." for the folder itself.
  std::string relative(path.substr(!path.empty() && path.front() == '/' ? 1 : 0));
  // Remembered before "index.html" is appended below, since afterwards the last character no
  // longer tells whether the client asked for a folder.
  const bool folder_path = relative.empty() || relative.back() == '/';
  const bool get_or_head = r.Method() == "GET" || r.Method() == "HEAD";

  // A remembered file: a folder's path stands for its "index.html".
  if (get_or_head) {
    if (folder_path) relative.append("index.html");
    struct stat st;
    if (auto cached = cache_->Find(root_, relative, &st)) {
      std::string_view name(relative);
      // The name is what follows the last "/". Without any slash rfind gives npos, and npos + 1
      // wraps to 0, so the whole name is taken. The view points into `relative`, which outlives
      // the call.
      ServeFile(w, r, {-1, std::move(cached)}, st, name.substr(name.rfind('/') + 1));
      return;
    }
    // Takes off the 10 characters of "index.html" again, so that the open below sees the folder
    // itself and can fall back to a listing.
    if (folder_path) relative.resize(relative.size() - 10);
  }

  int fd = OpenBeneath(root_, relative.empty() ? "." : relative.c_str());
  if (fd < 0) {
    AnswerOpenError(w, errno);
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int code = errno;
    ::close(fd);
    AnswerOpenError(w, code);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    // Relative links in a page resolve against the last "/" of its address, so a folder asked for
    // without one is redirected. The target is relative too: "/docs/img?x=1" is sent to
    // "img/?x=1".
    if (!folder_path) {
      ::close(fd);
      std::string_view base = path.substr(path.rfind('/') + 1);
      std::string location = EscapePathSegment(base) + "/";
      if (!r.RawQuery().empty()) location.append("?").append(r.RawQuery());
      Redirect(w, r, location, 301);
      return;
    }
    // Opened relative to the folder's descriptor, so the index comes from the very folder that was
    // just checked, even if its path is replaced meanwhile. An index that is missing, unreadable
    // or not a regular file leads to the listing.
    int index = OpenBeneath(fd, "index.html");
    struct stat index_st;
    if (index >= 0 && ::fstat(index, &index_st) == 0 && S_ISREG(index_st.st_mode)) {
      ::close(fd);
      // The key is spelled as ServeHTTP looks it up, with "index.html" appended, so the next
      // request for the folder finds the entry. Methods other than GET and HEAD pass an empty key,
      // which ServeOpened takes as "do not remember".
      ServeOpened(w, r, index, index_st, get_or_head ? relative + "index.html" : std::string(), "index.html");
      return;
    }
    if (index >= 0) ::close(index);
    ServeListing(w, r, fd);
    ::close(fd);
    return;
  }
  // FIFOs, sockets and devices have no fixed content to send and are answered as if they were
  // absent.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    NotFound(w);
    return;
  }
  ServeOpened(w, r, fd, st, get_or_head ? relative : std::string(), path.substr(path.rfind('/') + 1));
}

// Takes over `fd`. It ends up in a cache entry, is closed once a small file has been read into
// memory, or goes on to ServeFile when the file is not kept.
void FileServer::ServeOpened(ResponseWriter& w, const Request& r, int fd, const struct stat& st,
                             std::string_view key, std::string_view name) const {
  if (!key.empty() && detail::FileCache::Keepable(st, settle_)) {
    std::shared_ptr<const detail::CachedFile> kept;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > detail::FileCache::kMaxMemoryFile) {
      // The descriptor itself is kept: sendfile reads the file as it is at each request.
      kept = std::make_shared<const detail::CachedFile>(st, std::string(), fd);
    } else {
      // A small file is read once; its stat before and after the read must agree, so a
      // file changing under the read is not kept.
      std::string content;
      struct stat after;
      if (ReadWhole(fd, size, &content) && ::fstat(fd, &after) == 0 &&
          detail::FileStamp::Of(after) == detail::FileStamp::Of(st)) {
        ::close(fd);
        kept = std::make_shared<const detail::CachedFile>(st, std::move(content), -1);
      }
    }
    if (kept) {
      // The entry is shared, so this request can still send from it if the cache drops it right
      // away.
      cache_->Put(std::string(key), kept);
      ServeFile(w, r, {-1, std::move(kept)}, st, name);
      return;
    }
  }
  ServeFile(w, r, {fd, nullptr}, st, name);
}

// The body comes either as a descriptor of its own, with `kept` null, or as -1 with a remembered
// file. `st` describes the file in both cases and supplies the size and the time for all headers.
void FileServer::ServeFile(ResponseWriter& w, const Request& r, Body body, const struct stat& st,
                           std::string_view name) const {
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::time_t modified = st.st_mtim.tv_sec;
  // For answers that send no part of the file. A remembered file needs no close here, since its
  // descriptor belongs to the cache entry.
  auto drop = [&body] {
    if (body.fd >= 0) ::close(body.fd);
  };
  auto send = [&w, &body](std::uint64_t offset, std::uint64_t length) {
    if (body.fd >= 0) {
      w.SendFile(body.fd, offset, length);
    } else if (body.kept->InMemory()) {
      // The view is taken before `kept` is moved from. The writer receives the shared pointer
      // along with it, so the bytes stay alive while they are being sent.
      const std::string_view bytes = std::string_view(body.kept->content).substr(offset, length);
      w.Write(std::move(body.kept), bytes);
    } else {
      // Read out first: in the call itself the move of `kept` could otherwise come before the
      // access to its descriptor.
      int fd = body.kept->fd;
      w.SendFile(std::move(body.kept), fd, offset, length);
    }
  };
  Fields& h = w.Header();
  bool get_or_head = r.Method() == "GET" || r.Method() == "HEAD";
  std::time_t since = 0;
  if (modified > 0) {
    // HTTP dates carry whole seconds and `modified` has dropped its fraction, so a file changed
    // within the named second counts as unmodified. A missing or unreadable date fails to parse
    // and sets no condition.
    if (ParseHTTPDate(r.Header().Get("If-Unmodified-Since"), &since) && modified > since) {
      drop();
      w.WriteHeader(412);
      return;
    }
    h.Set("Last-Modified", LastModifiedText(modified));
  }
  // No entity tags are sent, so of the If-None-Match values only "*" (any current file)
  // can match, and an existing file always does.
  if (get_or_head && IsAnyEntity(r.Header().Get("If-None-Match"))) {
    drop();
    w.WriteHeader(304);
    return;
  }
  if (modified > 0) {
    // If-None-Match takes precedence: when it is present, even with a tag that cannot match, the
    // date is not looked at and the file is sent.
    if (get_or_head && !r.Header().Has("If-None-Match") &&
        ParseHTTPDate(r.Header().Get("If-Modified-Since"), &since) && modified <= since) {
      drop();
      w.WriteHeader(304);
      return;
    }
  }
  h.Set("Content-Type", ContentTypeByName(name));
  h.Set("Accept-Ranges", "bytes");
  std::string_view range_header = r.Header().Get("Range");
  if (get_or_head && !range_header.empty()) {
    ByteRange range;
    switch (ParseRange(range_header, size, &range)) {
      case RangeOutcome::kPartial: {
        // The last position is inclusive: the first 100 bytes of a 1000-byte file read "bytes
        // 0-99/1000". ParseRange returns no partial range of length 0, so the subtraction cannot
        // wrap.
        std::string content_range = "bytes " + std::to_string(range.start) + "-" +
                                    std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
        h.Set("Content-Range", content_range);
        w.WriteHeader(206);
        send(range.start, range.length);
        return;
      }
      case RangeOutcome::kUnsatisfiable:
        drop();
        // The error text replaces the file as the body, and Content-Range now tells the client
        // only the size it may ask within.
        h.Del("Accept-Ranges");
        h.Set("Content-Range", "bytes */" + std::to_string(size));
        Error(w, "416 Requested Range Not Satisfiable", 416);
        return;
      case RangeOutcome::kWhole:
        break;
    }
  }
  w.WriteHeader(200);
  send(0, size);
}

void FileServer::ServeListing(ResponseWriter& w, const Request& r, int fd) const {
  // closedir closes the descriptor that the stream was made from, while `fd` is still needed for
  // fstatat and belongs to the caller. Hence the stream gets a duplicate.
  int copy = ::dup(fd);
  DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (dir == nullptr) {
    if (copy >= 0) ::close(copy);
    Error(w, "500 Internal Server Error", 500);
    return;
  }
  std::vector<ListingEntry> entries;
  while (dirent* d = ::readdir(dir)) {
    std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    bool directory = d->d_type == DT_DIR;
    // Some file systems report no type, and a link has to be followed to learn whether it leads to
    // a folder. A dangling link fails the stat and is listed as a file.
    if (d->d_type == DT_LNK || d->d_type == DT_UNKNOWN) {
      struct stat st;
      directory = ::fstatat(fd, d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), directory});
  }
  ::closedir(dir);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  if (r.Method() != "HEAD") w.Write(DirectoryListing(std::move(entries)));
}

// The handler shares ownership, so the server and its folder descriptor live as long as any copy
// of the handler.
Handler FileServerHandler(std::shared_ptr<FileServer> server) {
  return [server = std::move(server)](ResponseWriter& w, Request& r) { server->ServeHTTP(w, r); };
}


std::string DirectoryListing(std::vector<ListingEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const ListingEntry& a, const ListingEntry& b) { return a.name < b.name; });
  std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const ListingEntry& e : entries) {
    std::string name = e.directory ? e.name + "/" : e.name;
    // Two escapes for two layers: the path escape keeps characters such as "?" from ending the
    // path, and the markup escape then makes the result fit the attribute. The "/" is added after
    // the first, which treats the name as one segment.
    std::string href = EscapePathSegment(e.name);
    if (e.directory) href.push_back('/');
    page += "<a href=\"" + platform::EscapeMarkup(href) + "\">" + platform::EscapeMarkup(name) + "</a>\n";
  }
  page += "</pre>\n";
  return page;
}

// --- ranges ---

namespace {

bool ParseNumber(std::string_view text, std::uint64_t* value) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Stops before v * 10 + 9 could exceed 64 bits, so a number with too many digits is refused
    // instead of wrapping to a small one.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

}  // namespace

// `range` is written only for kPartial. A malformed part makes the whole header unsatisfiable,
// while a well-formed part beyond the end is merely skipped. With 1000 bytes, "bytes=0-99,2000-"
// has one usable part of two and yields kWhole.
RangeOutcome ParseRange(std::string_view header, std::uint64_t size, ByteRange* range) {
  header = Trim(header);
  if (header.substr(0, 6) != "bytes=") return RangeOutcome::kWhole;  // other units are ignored
  std::string_view spec = header.substr(6);
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t comma = spec.find(',');
    std::string_view part = Trim(spec.substr(0, comma));
    if (!part.empty()) parts.push_back(part);
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  if (parts.empty()) return RangeOutcome::kUnsatisfiable;
  // Several ranges would need a multipart body; the whole file answers them correctly.
  ByteRange result;
  bool any_satisfiable = false;
  for (std::string_view part : parts) {
    std::size_t dash = part.find('-');
    if (dash == std::string_view::npos) return RangeOutcome::kUnsatisfiable;
    std::string_view first = Trim(part.substr(0, dash));
    std::string_view last = Trim(part.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      std::uint64_t suffix;
      if (!ParseNumber(last, &suffix)) return RangeOutcome::kUnsatisfiable;
      if (suffix == 0 || size == 0) continue;
      // A suffix counts from the end: "-200" of 1000 bytes starts at 800, and "-5000" is cut to
      // the whole file.
      r.length = std::min(suffix, size);
      r.start = size - r.length;
    } else {
      std::uint64_t start;
      if (!ParseNumber(first, &start)) return RangeOutcome::kUnsatisfiable;
      // Without a last position the range runs to the end: "500-" of 1000 bytes gives end 999 and
      // length 500. A given end beyond the file is cut to its last byte. For an empty file `start
      // >= size` below skips every part.
      std::uint64_t end = size == 0 ? 0 : size - 1;
      if (!last.empty()) {
        std::uint64_t given;
        if (!ParseNumber(last, &given) || given < start) return RangeOutcome::kUnsatisfiable;
        end = std::min(end, given);
      }
      if (start >= size) continue;
      r.start = start;
      r.length = end - start + 1;
    }
    result = r;
    any_satisfiable = true;
  }
  if (!any_satisfiable) return RangeOutcome::kUnsatisfiable;
  if (parts.size() > 1) return RangeOutcome::kWhole;
  *range = result;
  return RangeOutcome::kPartial;
}

// --- dates ---

namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The -1 for an unknown name is refused by MakeTime, so the date parsers pass it on unchecked.
int MonthIndex(const char* name) {
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(name) == kMonths[i]) return i;
  }
  return -1;
}

bool MakeTime(int year, int month, int day, int hour, int minute, int second, std::time_t* when) {
  // Second 60 is let through for leap seconds; timegm carries it into the next minute. A day that
  // its month lacks is carried over as well, so 31 April becomes 1 May.
  if (month < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970) return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  *when = ::timegm(&tm);
  return true;
}

}  // namespace

// The names come from the tables above because strftime would follow the process's locale, while
// HTTP dates are English.
std::string FormatHTTPDate(std::time_t when) {
  std::tm tm;
  ::gmtime_r(&when, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

bool ParseHTTPDate(std::string_view text, std::time_t* when) {
  if (text.empty() || text.size() > 64) return false;
  std::string s(text);
  char month[4] = {};
  char zone[4] = {};
  // %n stores how many characters were read and does not count towards the result of sscanf.
  // Comparing it with the length rejects trailing text, and also a zero byte inside the text,
  // where sscanf stops early.
  int day, year, hour, minute, second, consumed = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (std::sscanf(s.c_str(), "%*3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", &day, month, &year, &hour,
                  &minute, &second, zone, &consumed) == 7 &&
      static_cast<std::size_t>(consumed) == s.size() && std::string_view(zone) == "GMT") {
    return MakeTime(year, MonthIndex(month), day, hour, minute, second, when);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (std::sscanf(s.c_str(), "%*[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %3[A-Z]%n", &day, month, &year, &hour,
                  &minute, &second, zone, &consumed) == 7 &&
      static_cast<std::size_t>(consumed) == s.size() && std::string_view(zone) == "GMT") {
    // Two-digit years below 70 belong to this century: 94 becomes 1994 and 30 becomes 2030.
    year += year < 70 ? 2000 : 1900;
    return MakeTime(year, MonthIndex(month), day, hour, minute, second, when);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (std::sscanf(s.c_str(), "%*3[A-Za-z] %3[A-Za-z] %d %2d:%2d:%2d %4d%n", month, &day, &hour, &minute, &second,
                  &year, &consumed) == 6 &&
      static_cast<std::size_t>(consumed) == s.size()) {
    return MakeTime(year, MonthIndex(month), day, hour, minute, second, when);
  }
  return false;
}

}  // namespace platform::http
