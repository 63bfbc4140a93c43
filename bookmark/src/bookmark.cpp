/*
 * Packs an item's identity and path into a byte record, and turns such a record back into a path.
 * Creating stats the item and writes its device and inode ahead of the path. Resolving checks the
 * record's size, magic, version and length before it touches the file system, then compares the
 * item now at the path with the packed numbers. PathFromBookmark is the stricter front to it,
 * giving a path only when there was no error.
 */
#include "bookmark/bookmark.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace bookmark {
namespace {

constexpr std::string_view kMagic = "OSTRELBM";
constexpr std::uint32_t kVersion = 1;
// Magic, version, device, inode and path length come to 32 bytes; the fixed offsets 8, 12, 20 and
// 28 in ResolveBookmark follow from the same sum.
constexpr size_t kHeaderSize = 8 + 4 + 8 + 8 + 4;
constexpr std::uint64_t kMaximumSize = 4294967295ULL;

void PutLittle(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t GetLittle(std::string_view in, size_t offset, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    // The cast through unsigned char keeps a byte of 0x80 or more from being sign-extended over
    // the higher ones. Bytes 2C 01 00 00 give 0x2C + (1 << 8) = 300.
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[offset + static_cast<size_t>(i)])) << (8 * i);
  }
  return value;
}

}  // namespace

std::string CreateBookmark(const std::string& path, platform::Error* error, int* errorNumber) {
  if (path.empty() || path.front() != '/') {
    if (error) *error = platform::Error("Bookmarks need an absolute path");
    if (errorNumber) *errorNumber = EINVAL;
    return {};
  }
  struct stat info {};
  // stat follows links while the path is stored as given, so a bookmark made through a link
  // resolves as stale.
  if (::stat(path.c_str(), &info) != 0) {
    int number = errno;
    if (error) *error = platform::Error(path + ": " + platform::ErrnoText(number));
    if (errorNumber) *errorNumber = number;
    return {};
  }
  std::string data(kMagic);
  PutLittle(data, kVersion, 4);
  PutLittle(data, static_cast<std::uint64_t>(info.st_dev), 8);
  PutLittle(data, static_cast<std::uint64_t>(info.st_ino), 8);
  PutLittle(data, path.size(), 4);
  data += path;
  return data;
}

platform::Error CheckDataSize(std::uint64_t size) {
  if (size > kMaximumSize) return platform::Error("Data is too large");
  return {};
}

Resolved ResolveBookmark(std::string_view data) {
  Resolved result;
  if (auto error = CheckDataSize(data.size())) {
    result.error = std::move(error);
    return result;
  }
  if (data.size() < kHeaderSize || data.substr(0, kMagic.size()) != kMagic) {
    result.error = platform::Error("The data is not bookmark data.");
    return result;
  }
  auto version = GetLittle(data, 8, 4);
  if (version != kVersion) {
    result.error = platform::Error("The bookmark data has an unknown version (" + std::to_string(version) + ").");
    return result;
  }
  auto device = GetLittle(data, 12, 8);
  auto inode = GetLittle(data, 20, 8);
  auto length = GetLittle(data, 28, 4);
  // The header check above keeps this subtraction from wrapping. Data of 40 bytes must state a
  // length of 8, so bytes left after the path, such as a signature, are refused too.
  if (length != data.size() - kHeaderSize) {
    result.error = platform::Error("The bookmark data is damaged: its path length does not match.");
    return result;
  }
  std::string path(data.substr(kHeaderSize));
  // A NUL inside would cut c_str() short, and stat would look at another path than the one
  // returned.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    result.error = platform::Error("The bookmark data is damaged: it holds no absolute path.");
    return result;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Other failures, such as EACCES, leave missing false and the path empty.
    result.missing = errno == ENOENT || errno == ENOTDIR;
    result.error = platform::Error("The bookmarked item can't be found: " + platform::ErrnoText(errno) + ".");
    if (result.missing) result.path = std::move(path);
    return result;
  }
  result.stale = static_cast<std::uint64_t>(info.st_dev) != device || static_cast<std::uint64_t>(info.st_ino) != inode;
  if (!result.stale) {
    char* real = ::realpath(path.c_str(), nullptr);
    // A failed realpath counts as stale, and so does "/a/../b", whose real path is spelled
    // differently.
    result.stale = real == nullptr || path != real;
    std::free(real);
  }
  result.path = std::move(path);
  return result;
}

std::pair<std::string, platform::Error> PathFromBookmark(std::string_view data) {
  auto resolved = ResolveBookmark(data);
  // A missing item's remembered path is for the person to see, never a path to use.
  if (resolved.error) return {std::string(), std::move(resolved.error)};
  return {std::move(resolved.path), std::move(resolved.error)};
}

}  // namespace bookmark
