/*
 * Builds connection errors and turns errors into CBOR and back, so that a failure in one process
 * can be reported in another with its chain of causes. Encoding and decoding mirror each other and
 * both recurse through the underlying error.
 */
#include "ipc/error.hpp"

#include <QCborMap>

namespace ipc {

namespace {

QString DescriptionOf(ConnectionErrorCode code) {
  switch (code) {
    case kConnectionInterrupted: return QStringLiteral("The connection to the service was interrupted.");
    case kConnectionInvalid: return QStringLiteral("The connection to the service is invalid.");
    case kReplyDropped: return QStringLiteral("The service dropped the reply.");
    case kUnknownSelector: return QStringLiteral("The service does not offer this method.");
    case kConnectionTimedOut: return QStringLiteral("The service did not answer in time.");
  }
  // Reached only by a value outside the enumeration, which gets an empty description.
  return {};
}

}  // namespace

foundation::Error ConnectionError(ConnectionErrorCode code, const foundation::Error& underlying) {
  return foundation::Error(QString::fromLatin1(kConnectionErrorDomain), code, DescriptionOf(code), underlying);
}

QCborValue EncodeError(const foundation::Error& error) {
  if (!error) return QCborValue(QCborValue::Null);
  QCborMap map;
  map.insert(QStringLiteral("domain"), error.domain());
  map.insert(QStringLiteral("code"), error.code());
  map.insert(QStringLiteral("description"), error.localizedDescription());
  // Without a cause the key is left out. `DecodeError` then reads an undefined value, which is no
  // map, and its recursion ends there.
  if (error.underlyingError()) map.insert(QStringLiteral("underlying"), EncodeError(error.underlyingError()));
  return map;
}

// Missing or mistyped fields read as an empty string or 0 rather than failing.
foundation::Error DecodeError(const QCborValue& value) {
  if (!value.isMap()) return {};
  QCborMap map = value.toMap();
  // Nesting is bounded by the CBOR reader's own depth limit.
  return foundation::Error(map.value(QStringLiteral("domain")).toString(),
                           map.value(QStringLiteral("code")).toInteger(),
                           map.value(QStringLiteral("description")).toString(),
                           DecodeError(map.value(QStringLiteral("underlying"))));
}

}  // namespace ipc
