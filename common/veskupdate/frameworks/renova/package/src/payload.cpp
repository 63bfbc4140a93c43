/*
 * Walks the entries of a zstd-compressed tar archive that starts at an offset in an open file.
 * libarchive pulls compressed blocks through ReadSource; Next moves to an entry, and Read then
 * returns that entry's data, forward only. Signatures are not checked here, and paths are passed
 * on as the archive states them.
 */
#include "updatepackage/payload.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace updatepackage {

// libarchive keeps a pointer to this between calls, so it lives on the heap at a fixed address.
// The descriptor is borrowed and never closed here.
struct PayloadReader::Source {
  int fd = -1;
  std::uint64_t offset = 0;
  std::vector<char> buffer = std::vector<char>(64 * 1024);
};

namespace {

la_ssize_t ReadSource(struct archive* archive, void* data, const void** block) {
  auto* source = static_cast<PayloadReader::Source*>(data);
  for (;;) {
    ssize_t n = ::pread(source->fd, source->buffer.data(), source->buffer.size(), static_cast<off_t>(source->offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      archive_set_error(archive, errno, "cannot read the payload");
      return -1;
    }
    // Counting the offset here leaves the descriptor's own position alone. At the end of the file
    // n is 0, which tells libarchive that the input is over.
    source->offset += static_cast<std::uint64_t>(n);
    *block = source->buffer.data();
    return n;
  }
}

std::string ArchiveError(struct archive* archive) {
  const char* text = archive_error_string(archive);
  return text ? text : "the payload is not a zstd-compressed tar archive";
}

}  // namespace

std::unique_ptr<PayloadReader> PayloadReader::Open(int fd, std::uint64_t offset, std::string* error) {
  // Owned from the start, so an early return frees the archive through the destructor.
  std::unique_ptr<PayloadReader> reader(new PayloadReader);
  reader->source_ = std::make_unique<Source>();
  reader->source_->fd = fd;
  reader->source_->offset = offset;
  reader->archive_ = archive_read_new();
  if (!reader->archive_) {
    *error = "out of memory";
    return nullptr;
  }
  archive_read_support_filter_zstd(reader->archive_);
  archive_read_support_format_tar(reader->archive_);
  if (archive_read_open(reader->archive_, reader->source_.get(), nullptr, ReadSource, nullptr) != ARCHIVE_OK) {
    *error = ArchiveError(reader->archive_);
    return nullptr;
  }
  return reader;
}

PayloadReader::~PayloadReader() {
  // The destructor's body runs before the members are destroyed, so `source_` still exists while
  // libarchive shuts down.
  if (archive_) archive_read_free(archive_);
}

// No entry means either the end or a failure; an empty `error` marks the end.
std::optional<PayloadEntry> PayloadReader::Next(std::string* error) {
  error->clear();
  archive_entry* entry = nullptr;
  int status = archive_read_next_header(archive_, &entry);
  if (status == ARCHIVE_EOF) return std::nullopt;
  // Warnings count as failures too, since anything but ARCHIVE_OK is refused.
  if (status != ARCHIVE_OK) {
    *error = ArchiveError(archive_);
    return std::nullopt;
  }
  // Only the zstd filter counts: an uncompressed tar would pass the format test alone.
  if (archive_filter_code(archive_, 0) != ARCHIVE_FILTER_ZSTD) {
    *error = "the payload is not compressed with zstd";
    return std::nullopt;
  }
  PayloadEntry result;
  const char* path = archive_entry_pathname(entry);
  result.path = path ? path : "";
  result.mode = archive_entry_mode(entry);
  result.size = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
  // libarchive reports a hard link by its target, not by its file type, so the switch below could
  // not recognise it.
  if (archive_entry_hardlink(entry)) {
    result.type = PayloadEntry::Type::kHardLink;
  } else {
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG: result.type = PayloadEntry::Type::kRegular; break;
      case AE_IFDIR: result.type = PayloadEntry::Type::kDirectory; break;
      case AE_IFLNK: result.type = PayloadEntry::Type::kSymbolicLink; break;
      default: result.type = PayloadEntry::Type::kOther; break;
    }
  }
  return result;
}

// Returns 0 at the end of the entry and a negative value on failure; `error` is written only then.
ssize_t PayloadReader::Read(void* buffer, std::size_t size, std::string* error) {
  la_ssize_t n = archive_read_data(archive_, buffer, size);
  if (n < 0) *error = ArchiveError(archive_);
  return n;
}

}  // namespace updatepackage
