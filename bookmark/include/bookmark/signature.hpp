#pragma once
// Signed bookmark data: a bookmark that says it was made under one person's key. A
// document names the folder its site publishes by bookmark; only a signature that checks
// under this person's own key shows that the folder was chosen by them (and the bookmark
// not edited since), so only such a folder is published without asking.
//
// Layout: the bookmark data, then "OSTRELSG" and the 32-byte HMAC-SHA-256 of
// "ostrel-bookmark\0" followed by the bookmark data, under the key.
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace bookmark {

inline constexpr size_t kSigningKeySize = 32;

// `bookmark` followed by its signature under `key`.
std::string SignBookmark(std::string_view bookmark, std::string_view key);

struct Checked {
  // The bookmark without its signature (all of the data when it has none).
  std::string_view bookmark;
  // The data carries a signature and it checks under the key.
  bool verified = false;
};

// Splits signed data and checks its signature; an empty key verifies nothing.
Checked CheckBookmark(std::string_view data, std::string_view key);

// A tag that binds a bookmark to settings kept beside it (what the folder is exposed to):
// the 32-byte HMAC-SHA-256 of "ostrel-bookmark-settings\0", the bookmark's length (8 bytes,
// little-endian), the bookmark and the settings, under the key. Empty for an empty key.
std::string SignSettings(std::string_view bookmark, std::string_view settings, std::string_view key);
// Whether `tag` is that tag; never with an empty key.
bool CheckSettings(std::string_view bookmark, std::string_view settings, std::string_view tag, std::string_view key);

// The signing key kept in the file at `path`, made (kSigningKeySize random bytes, mode 0600,
// in a folder made 0700 when missing) when there is none yet. Two programs that make it at
// once end up with the same key: a new key appears whole under its name or not at all, and
// never replaces one that is there. A key file that others may read or write, that another
// user owns or that has the wrong size is not used.
std::pair<std::string, platform::Error> LoadOrCreateSigningKey(const std::string& path);

}  // namespace bookmark
