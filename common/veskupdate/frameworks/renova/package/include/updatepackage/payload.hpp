#pragma once
// The payload of a verified package, read entry by entry: a tar archive compressed with
// zstd, nothing else. It reports what each entry is; deciding which entries may be
// installed, and where, is the installer's job.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct archive;

namespace updatepackage {

struct PayloadEntry {
  enum class Type { kRegular, kDirectory, kSymbolicLink, kHardLink, kOther };
  std::string path;
  Type type = Type::kOther;
  // The whole mode, set-id bits included.
  mode_t mode = 0;
  std::uint64_t size = 0;
};

class PayloadReader {
 public:
  // Reads the payload of the package open on `fd` from `offset` (a Verification's
  // payloadOffset) to the end of the file, with pread.
  static std::unique_ptr<PayloadReader> Open(int fd, std::uint64_t offset, std::string* error);
  ~PayloadReader();
  PayloadReader(const PayloadReader&) = delete;
  PayloadReader& operator=(const PayloadReader&) = delete;

  // The next entry; unset at the end of the archive, or with `error` set when it is damaged.
  std::optional<PayloadEntry> Next(std::string* error);
  // Reads the current entry's data: the bytes read, 0 at its end, -1 with `error`.
  ssize_t Read(void* buffer, std::size_t size, std::string* error);

 // Where libarchive's read callback takes its bytes from.
  struct Source;

 private:
  PayloadReader() = default;
  archive* archive_ = nullptr;
  std::unique_ptr<Source> source_;
};

}  // namespace updatepackage
