#include "VeskTask/VeskTaskFileHandleLineReader.hpp"

#include <cstring>

VeskTaskFileHandleLineReader::VeskTaskFileHandleLineReader(process::FileHandle fileHandle, Reader reader) {
  // One array serves every line, so a busy child's lines cost no allocation each. A receiver
  // that keeps a line shares the array; the next line then detaches it first (resize and
  // data() copy shared storage), so a kept line never changes under its holder.
  reader_ = process::LineReader::Start(
      fileHandle, [fileHandle, reader = std::move(reader), storage = QByteArray()](std::string_view line) mutable {
        if (!reader) return;
        storage.resize(qsizetype(line.size()));
        if (!line.empty()) std::memcpy(storage.data(), line.data(), line.size());
        reader(fileHandle, storage);
      });
}

std::optional<QByteArray> VeskTaskFileHandleLineReader::buffer() const {
  auto rest = reader_->buffer();
  if (!rest) return std::nullopt;
  return QByteArray(rest->data(), qsizetype(rest->size()));
}

void VeskTaskFileHandleLineReader::waitUntilDone() const { reader_->Join(); }

bool VeskTaskFileHandleLineReader::waitUntilDone(std::chrono::milliseconds timeout) const {
  return reader_->JoinFor(timeout);
}
