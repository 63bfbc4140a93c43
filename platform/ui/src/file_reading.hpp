#pragma once
// Reading a document's file without trusting what the path names: it may be a device, a
// FIFO or far larger than any document, so it is opened without blocking, looked at, and
// read only when it is a regular file within the size a document may have.
#include <QByteArray>
#include <QString>

namespace ui {

struct FileBytes {
  enum class Outcome { Read, CannotOpen, NotAFile, TooLarge, CannotRead };
  Outcome outcome = Outcome::CannotOpen;
  QByteArray bytes;
  // errno of a failed open or read.
  int error = 0;
};

// The bytes of the regular file at `path`, at most `maximumBytes` of them.
FileBytes ReadRegularFile(const QString& path, qint64 maximumBytes);

}  // namespace ui
