#include "frame.hpp"

#include <QtEndian>

namespace ipc::detail {

OutgoingFrame EncodeFrame(const QCborMap& map, std::vector<process::UniqueFd> fds) {
  QByteArray payload = map.toCborValue().toCbor();
  OutgoingFrame frame;
  frame.bytes.resize(qsizetype(kHeaderSize));
  qToBigEndian<quint32>(quint32(payload.size()), frame.bytes.data());
  qToBigEndian<quint32>(quint32(fds.size()), frame.bytes.data() + 4);
  frame.bytes += payload;
  frame.fds = std::move(fds);
  return frame;
}

void DecodeHeader(const char* data, std::uint32_t* length, std::uint32_t* descriptors) {
  *length = qFromBigEndian<quint32>(data);
  *descriptors = qFromBigEndian<quint32>(data + 4);
}

}  // namespace ipc::detail
