/*
 * Opening, checking and reading all go through one descriptor, so the file whose type and size
 * were checked is the one whose bytes are returned, and no path leaves it open.
 */
#include "file_reading.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>

namespace ui {

FileBytes ReadRegularFile(const QString& path, qint64 maximumBytes) {
  FileBytes result;
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // The outcome stays at its default, CannotOpen.
    result.error = errno;
    return result;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    result.outcome = FileBytes::Outcome::NotAFile;
    return result;
  }
  if (info.st_size > maximumBytes) {
    ::close(fd);
    result.outcome = FileBytes::Outcome::TooLarge;
    return result;
  }
  // The file may grow while it is read: one byte past the limit tells.
  QByteArray bytes(static_cast<qsizetype>(info.st_size) + 1, Qt::Uninitialized);
  qsizetype filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (filled > maximumBytes) break;
      // Doubles, but stops one past the limit: with a limit of 100 and 60 bytes at the check, the
      // buffer goes from 61 to 101, and filling 101 means too large.
      bytes.resize(std::min<qsizetype>(bytes.size() * 2, maximumBytes + 1));
    }
    const ssize_t got = ::read(fd, bytes.data() + filled, static_cast<size_t>(bytes.size() - filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result.error = errno;
      ::close(fd);
      result.outcome = FileBytes::Outcome::CannotRead;
      return result;
    }
    // End of file. The spare byte lets an unchanged file get here without the buffer growing.
    if (got == 0) break;
    filled += got;
  }
  ::close(fd);
  if (filled > maximumBytes) {
    result.outcome = FileBytes::Outcome::TooLarge;
    return result;
  }
  bytes.truncate(filled);
  result.bytes = std::move(bytes);
  result.outcome = FileBytes::Outcome::Read;
  return result;
}

}  // namespace ui
