#pragma once
// Errors of the connection itself, and the form in which errors travel inside messages.
#include <QCborValue>

#include "foundation/error.hpp"

namespace ipc {

// The domain of connection errors.
inline constexpr const char* kConnectionErrorDomain = "ipc.connection";

enum ConnectionErrorCode : qint64 {
  // The peer went away (the service process ended or crashed). A connection to a named
  // service stays usable: the next message starts a new service process.
  kConnectionInterrupted = 1,
  // The connection was invalidated, or could never be made: it stays unusable.
  kConnectionInvalid = 2,
  // The peer let go of a call's reply without sending it.
  kReplyDropped = 3,
  // The peer exports no method of that selector.
  kUnknownSelector = 4,
  // A synchronous call with a deadline heard nothing from the peer for that long; its reply,
  // should it come later, is dropped. The connection itself stays as it was.
  kConnectionTimedOut = 5,
};

// A connection error of `code`, with `underlying` as its cause.
foundation::Error ConnectionError(ConnectionErrorCode code, const foundation::Error& underlying = foundation::Error());

// An error as a CBOR map {"domain", "code", "description", "underlying"}; the empty error as
// CBOR null. DecodeError reads both and gives the empty error for anything else.
QCborValue EncodeError(const foundation::Error& error);
foundation::Error DecodeError(const QCborValue& value);

}  // namespace ipc
