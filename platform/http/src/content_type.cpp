/*
 * Maps a file name to a Content-Type value by its last extension. The lookup folds the extension
 * to lower case in a small stack buffer, then binary-searches a constant table, so it allocates
 * nothing. Unknown, missing or overlong extensions give a generic binary type. The returned view
 * points at string literals and stays valid for the whole run.
 */
#include <algorithm>
#include <iterator>

#include "platform/http/file_server.hpp"

namespace platform::http {

namespace {

struct TypeEntry {
  std::string_view extension;  // lower case, without the dot; the table is sorted by it
  std::string_view type;
};

// Insert new entries in byte order, a shorter extension before a longer one it begins ("webm",
// "webmanifest", "webp"); a misplaced one can make the binary search miss it or its neighbours.
constexpr TypeEntry kTypes[] = {
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"apng", "image/apng"},
    {"atom", "application/atom+xml"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/vnd.microsoft.icon"},
    {"ics", "text/calendar; charset=utf-8"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/mp4"},
    {"map", "application/json"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"rss", "application/rss+xml"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"vtt", "text/vtt; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xml", "text/xml; charset=utf-8"},
    {"zip", "application/zip"},
};

}  // namespace

std::string_view ContentTypeByName(std::string_view name) {
  constexpr std::string_view kDefault = "application/octet-stream";
  std::size_t dot = name.rfind('.');
  // The length check also keeps the copy below inside lower[16], so both limits must change
  // together.
  if (dot == std::string_view::npos || name.size() - dot - 1 > 16) return kDefault;
  char lower[16];
  std::size_t length = name.size() - dot - 1;
  for (std::size_t i = 0; i < length; ++i) {
    char c = name[dot + 1 + i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  std::string_view extension(lower, length);
  auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), extension,
                             [](const TypeEntry& e, std::string_view x) { return e.extension < x; });
  // lower_bound gives the first entry not less than the extension, which need not be equal: "doc"
  // lands on "flac" and falls through to the default, while "Photo.JPG" becomes "jpg" and matches.
  if (it != std::end(kTypes) && it->extension == extension) return it->type;
  return kDefault;
}

}  // namespace platform::http
