#include "VeskTask/VeskTaskFileHandleLineReader.hpp"

VeskTaskFileHandleLineReader::VeskTaskFileHandleLineReader(process::FileHandle fileHandle, Reader reader) {
  reader_ = process::LineReader::Start(fileHandle, [fileHandle, reader = std::move(reader)](std::string_view line) {
    if (reader) reader(fileHandle, QByteArray(line.data(), qsizetype(line.size())));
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
