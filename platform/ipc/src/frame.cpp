/*
 * Packs a CBOR map and its descriptors into one frame, and holds the checks for frames coming in.
 * A reader takes the lengths with DecodeHeader, waits for the whole payload, parses it and passes
 * the map through NumbersInRange before it trusts the call, reply or error numbers.
 */
#include "frame.hpp"

#include <QtEndian>

namespace ipc::detail {

OutgoingFrame EncodeFrame(const QCborMap& map, std::vector<process::UniqueFd> fds) {
  QByteArray payload = map.toCborValue().toCbor();
  OutgoingFrame frame;
  frame.bytes.resize(qsizetype(kHeaderSize));
  // A 300-byte payload with two descriptors gives the header 00 00 01 2C 00 00 00 02.
  qToBigEndian<quint32>(quint32(payload.size()), frame.bytes.data());
  qToBigEndian<quint32>(quint32(fds.size()), frame.bytes.data() + 4);
  frame.bytes += payload;
  frame.fds = std::move(fds);
  return frame;
}

namespace {

bool ErrorCodesAreIntegers(const QCborValue& error) {
  if (!error.isMap()) return true;
  const QCborMap map = error.toMap();
  const QCborValue code = map.value(QStringLiteral("code"));
  if (!code.isUndefined() && !code.isInteger()) return false;
  // Nesting is bounded by the CBOR reader's own depth limit.
  return ErrorCodesAreIntegers(map.value(QStringLiteral("underlying")));
}

}  // namespace

bool NumbersInRange(const QCborMap& map) {
  for (const QString& key : {QStringLiteral("i"), QStringLiteral("r")}) {
    const QCborValue number = map.value(key);
    // An absent number passes; -1 and 2.0 both fail.
    if (!number.isUndefined() && !(number.isInteger() && number.toInteger() >= 0)) return false;
  }
  return ErrorCodesAreIntegers(map.value(QStringLiteral("e")));
}

void DecodeHeader(const char* data, std::uint32_t* length, std::uint32_t* descriptors) {
  *length = qFromBigEndian<quint32>(data);
  *descriptors = qFromBigEndian<quint32>(data + 4);
}

}  // namespace ipc::detail
