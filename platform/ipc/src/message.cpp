/*
 * Keeps a message's descriptors beside its CBOR values, which refer to them by tagged index: the
 * first one added gets index 0.
 */
#include "ipc/message.hpp"

#include "frame.hpp"

namespace ipc {

QCborValue Message::AddDescriptor(process::UniqueFd fd) {
  descriptors_.push_back(std::move(fd));
  return QCborValue(QCborTag(detail::kDescriptorTag), qint64(descriptors_.size() - 1));
}

process::UniqueFd Message::TakeDescriptor(const QCborValue& placeholder) {
  if (!placeholder.isTag() || placeholder.tag() != QCborTag(detail::kDescriptorTag)) return {};
  QCborValue index = placeholder.taggedValue();
  if (!index.isInteger()) return {};
  qint64 at = index.toInteger();
  if (at < 0 || at >= qint64(descriptors_.size())) return {};
  // The slot stays in the list, so the other placeholders keep their indexes.
  return std::move(descriptors_[std::size_t(at)]);
}

}  // namespace ipc
