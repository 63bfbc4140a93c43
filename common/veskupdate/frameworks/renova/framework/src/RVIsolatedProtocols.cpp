/*
 * Carries the calls between the update framework and its isolated services as CBOR messages over
 * an ipc::Connection. The proxies turn a method call into a selector and an argument array; the
 * Export overloads register handlers that read the array back, call the real object and send its
 * answer. The two halves agree only by position in the array, so a value moved on one side must
 * move on the other. What arrives is checked for its form first: a bad call is answered with
 * EINVAL, a bad reply reaches the error handler as EBADMSG, a bad one-way message is dropped.
 */
#include "Renova/RVIsolatedProtocols.hpp"

#include <QCborArray>
#include <QCborMap>
#include <cerrno>
#include <cmath>

#include "ipc/error.hpp"

namespace RVIsolatedWire {

namespace {

// Map keys shared by EncodeRequest and ReadRequest, which run in different processes. ReadRequest
// ignores keys it does not know, so if one side alone renamed an optional key, the value would
// silently fall back to its default; a renamed "url" would make every request malformed.
const QString kRequestURLKey = QStringLiteral("url");
const QString kRequestCachePolicyKey = QStringLiteral("cachePolicy");
const QString kRequestTimeoutKey = QStringLiteral("timeoutInterval");
const QString kRequestExpectedLengthKey = QStringLiteral("expectedContentLength");

// Readers of one argument each: false when the value has another form.
bool ReadUuid(const QCborValue& value, QUuid* out) {
  // The null UUID is refused as well as other types, so a call that carries one is malformed and
  // never reaches the object.
  if (!value.isUuid() || value.toUuid().isNull()) return false;
  *out = value.toUuid();
  return true;
}

bool ReadInteger(const QCborValue& value, qint64* out) {
  // toInteger would quietly convert a double and turn text into 0, so the type is tested first: 3
  // passes, 3.0 does not.
  if (!value.isInteger()) return false;
  *out = value.toInteger();
  return true;
}

// Text, or null for a missing one.
bool ReadOptionalText(const QCborValue& value, QString* out) {
  // Null is a value the sender chose. An argument that is not there at all reads as undefined,
  // fails both tests and makes the message malformed.
  if (value.isNull()) {
    *out = QString();
    return true;
  }
  if (!value.isString()) return false;
  *out = value.toString();
  return true;
}

bool ReadOptionalBytes(const QCborValue& value, QByteArray* out) {
  if (value.isNull()) {
    *out = QByteArray();
    return true;
  }
  if (!value.isByteArray()) return false;
  *out = value.toByteArray();
  // An empty byte string is still data, unlike null.
  if (out->isNull()) *out = QByteArray("", 0);
  return true;
}

// For bytes that must be given: null is refused, an empty byte string is accepted.
bool ReadBytes(const QCborValue& value, QByteArray* out) { return !value.isNull() && ReadOptionalBytes(value, out); }

bool ReadURL(const QCborValue& value, QUrl* out) {
  if (!value.isUrl() || !value.toUrl().isValid()) return false;
  *out = value.toUrl();
  return true;
}

bool ReadError(const QCborValue& value, foundation::Error* out) {
  // Checks only the outer form; what the map holds is left to ipc::DecodeError. A reply that lacks
  // its error slot gives undefined here and is refused, so it cannot pass for a success.
  if (!value.isNull() && !value.isMap()) return false;
  *out = ipc::DecodeError(value);
  return true;
}

// The explicit null is needed in both helpers: QCborValue built from a null QString or QByteArray
// is an empty string, not CBOR null, and the reader could not tell that a value was missing.
QCborValue OptionalText(const QString& text) { return text.isNull() ? QCborValue(QCborValue::Null) : QCborValue(text); }
QCborValue OptionalBytes(const QByteArray& bytes) {
  return bytes.isNull() ? QCborValue(QCborValue::Null) : QCborValue(bytes);
}

QCborValue EncodeRequest(const RVURLRequest& request) {
  QCborMap map;
  map.insert(kRequestURLKey, QCborValue(request.url));
  map.insert(kRequestCachePolicyKey, request.cachePolicy);
  map.insert(kRequestTimeoutKey, request.timeoutInterval);
  // A negative length means that none is declared and is left out, because ReadRequest refuses
  // negative lengths: -1 sends no key, 0 sends 0.
  if (request.expectedContentLength >= 0) map.insert(kRequestExpectedLengthKey, request.expectedContentLength);
  return map;
}

// Only the URL is required; an absent optional key leaves the default that RVURLRequest gives the
// field. The request is built in a local, so `out` is untouched when any field is refused.
bool ReadRequest(const QCborValue& value, RVURLRequest* out) {
  if (!value.isMap()) return false;
  QCborMap map = value.toMap();
  RVURLRequest request;
  if (!ReadURL(map.value(kRequestURLKey), &request.url)) return false;
  QCborValue policy = map.value(kRequestCachePolicyKey);
  if (!policy.isUndefined() && !ReadInteger(policy, &request.cachePolicy)) return false;
  QCborValue timeout = map.value(kRequestTimeoutKey);
  // The timeout may come as either CBOR number type. Zero, negative, infinite and NaN values
  // refuse the whole request instead of being replaced by the default.
  if (timeout.isDouble() || timeout.isInteger()) {
    request.timeoutInterval = timeout.toDouble();
    if (!std::isfinite(request.timeoutInterval) || request.timeoutInterval <= 0) return false;
  } else if (!timeout.isUndefined()) {
    return false;
  }
  QCborValue expected = map.value(kRequestExpectedLengthKey);
  // Present but negative is malformed, since "not declared" is expressed by leaving the key out.
  if (!expected.isUndefined() && (!ReadInteger(expected, &request.expectedContentLength) || request.expectedContentLength < 0))
    return false;
  *out = std::move(request);
  return true;
}

QCborValue EncodeEntries(const QList<RVFeedEntry>& entries) {
  QCborArray array;
  for (const RVFeedEntry& entry : entries) {
    QCborMap map;
    for (auto it = entry.begin(); it != entry.end(); ++it) map.insert(it.key(), it.value());
    array.append(map);
  }
  return array;
}

// Entries, or null for none.
bool ReadEntries(const QCborValue& value, QList<RVFeedEntry>* out) {
  // Null and an empty array both give an empty list. One entry with a key or value that is not
  // text refuses the whole list; `out` may then hold the entries read before it, so a caller must
  // drop it on false, as ParseProxy does.
  out->clear();
  if (value.isNull()) return true;
  if (!value.isArray()) return false;
  for (const QCborValue& item : value.toArray()) {
    if (!item.isMap()) return false;
    RVFeedEntry entry;
    const QCborMap map = item.toMap();
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
      if (!it.key().isString() || !it.value().isString()) return false;
      entry.insert(it.key().toString(), it.value().toString());
    }
    out->append(entry);
  }
  return true;
}

ipc::Message Arguments(QCborArray arguments) { return ipc::Message(std::move(arguments)); }

foundation::Error MalformedCall() { return foundation::Error::Posix(EINVAL); }

// A reply block that can be answered once from the serving object (copies share the one
// answer, as a reply block does).
template <typename... Values, typename Encode>
auto Answer(ipc::Reply reply, Encode encode) {
  // The values are encoded when the object answers, which may be long after the handler has
  // returned; hence the reply and the encoder are captured by value.
  return [reply, encode](const Values&... values) mutable { reply.Send(Arguments(encode(values...))); };
}

}  // namespace

// Serving side -------------------------------------------------------------------------

void Export(ipc::Connection& connection, std::shared_ptr<RVIsolatedDownloadProtocol> object) {
  // The handlers hold the object by shared pointer, so it lives at least as long as they do and
  // the caller of Export need not keep it.
  connection.Export(kDataSelector, [object](ipc::Message& message, ipc::Reply reply) {
    RVURLRequest request;
    QUuid identifier;
    if (!ReadRequest(message.arguments.at(0), &request) || !ReadUuid(message.arguments.at(1), &identifier)) {
      reply.SendError(MalformedCall());
      return;
    }
    object->dataWithContentsOfRequest(
        request, identifier,
        Answer<QByteArray, foundation::Error>(reply, [](const QByteArray& data, const foundation::Error& error) {
          return QCborArray{OptionalBytes(data), ipc::EncodeError(error)};
        }));
  });
  connection.Export(kFileSelector, [object](ipc::Message& message, ipc::Reply reply) {
    RVURLRequest request;
    QUuid identifier;
    if (!ReadRequest(message.arguments.at(0), &request) || !ReadUuid(message.arguments.at(1), &identifier)) {
      reply.SendError(MalformedCall());
      return;
    }
    object->fileWithContentsOfRequest(
        request, identifier,
        [reply](process::UniqueFd file, const QString& name, const foundation::Error& error) mutable {
          // Written out instead of using Answer, because a descriptor has to be attached to the
          // message itself. AddDescriptor takes the file over and returns the placeholder that
          // goes into slot 0, which the proxy later gives to TakeDescriptor. Without a file the
          // slot stays null, and the error tells why.
          ipc::Message answer;
          QCborValue placeholder(QCborValue::Null);
          if (file) placeholder = answer.AddDescriptor(std::move(file));
          answer.arguments = QCborArray{placeholder, OptionalText(name), ipc::EncodeError(error)};
          reply.Send(std::move(answer));
        });
  });
  // A cancel has no answer, so a malformed identifier is ignored. The download's own reply block
  // is what reports the outcome.
  connection.Export(kCancelDownloadSelector, [object](ipc::Message& message, ipc::Reply) {
    QUuid identifier;
    if (ReadUuid(message.arguments.at(0), &identifier)) object->cancelDownloadWithIdentifier(identifier);
  });
}

void Export(ipc::Connection& connection, std::shared_ptr<RVIsolatedParseProtocol> object) {
  connection.Export(kParseSelector, [object](ipc::Message& message, ipc::Reply reply) {
    QByteArray data;
    if (!ReadBytes(message.arguments.at(0), &data)) {
      reply.SendError(MalformedCall());
      return;
    }
    object->parseData(data, Answer<QList<RVFeedEntry>, foundation::Error>(
                                reply, [](const QList<RVFeedEntry>& entries, const foundation::Error& error) {
                                  // An error goes without entries: no partial list is sent.
                                  QCborValue list = error ? QCborValue(QCborValue::Null) : EncodeEntries(entries);
                                  return QCborArray{list, ipc::EncodeError(error)};
                                }));
  });
}

void Export(ipc::Connection& connection, std::shared_ptr<RVIsolatedVerifyProtocol> object) {
  connection.Export(kVerifySelector, [object](ipc::Message& message, ipc::Reply reply) {
    QUrl url;
    if (!ReadURL(message.arguments.at(0), &url)) {
      reply.SendError(MalformedCall());
      return;
    }
    object->verifyPackageAtURL(
        url, Answer<QString, foundation::Error>(reply, [](const QString& originator, const foundation::Error& error) {
          return QCborArray{OptionalText(originator), ipc::EncodeError(error)};
        }));
  });
}

void Export(ipc::Connection& connection, std::shared_ptr<RVIsolatedInstallProtocol> object) {
  auto error_only = [](const foundation::Error& error) { return QCborArray{ipc::EncodeError(error)}; };
  connection.Export(kRequestAuthoritySelector, [object, error_only](ipc::Message& message, ipc::Reply reply) {
    QUuid identifier;
    if (!ReadUuid(message.arguments.at(0), &identifier)) {
      reply.SendError(MalformedCall());
      return;
    }
    object->requestAuthorityWithIdentifier(identifier, Answer<foundation::Error>(reply, error_only));
  });
  connection.Export(kInstallSelector, [object, error_only](ipc::Message& message, ipc::Reply reply) {
    QByteArray bookmark;
    QUuid identifier;
    // The version may be absent, null or text. The first two both become a null QString, meaning
    // that no version was announced, so a call with only two arguments is still accepted; any
    // other type is malformed.
    QCborValue version = message.arguments.at(2);
    if (!ReadBytes(message.arguments.at(0), &bookmark) || !ReadUuid(message.arguments.at(1), &identifier) ||
        !(version.isUndefined() || version.isNull() || version.isString())) {
      reply.SendError(MalformedCall());
      return;
    }
    object->installWithFile(bookmark, identifier, version.isString() ? version.toString() : QString(),
                            Answer<foundation::Error>(reply, error_only));
  });
}

// The weak pointer matters: RVIsolatedService implements this protocol and owns its connection, so
// a strong one held by the handlers would form a cycle and the link would never be released. A
// callback that arrives after the object has gone does nothing.
void Export(ipc::Connection& connection, std::weak_ptr<RVIsolatedServiceProtocol> object) {
  // Wraps a callback with the steps common to all five: read the identifier from slot 0, then lock
  // the object, which keeps it alive until the call returns.
  auto with_identifier = [object](std::function<void(RVIsolatedServiceProtocol&, const QUuid&, const QCborArray&)> call) {
    return [object, call](ipc::Message& message, ipc::Reply) {
      QUuid identifier;
      if (!ReadUuid(message.arguments.at(0), &identifier)) return;
      if (auto target = object.lock()) call(*target, identifier, message.arguments);
    };
  };
  connection.Export(kDidBeginSelector, with_identifier([](RVIsolatedServiceProtocol& target, const QUuid& identifier,
                                                          const QCborArray&) {
                      target.serviceDidBeginTaskWithIdentifier(identifier);
                    }));
  connection.Export(kDidUpdateCompletingSelector,
                    with_identifier([](RVIsolatedServiceProtocol& target, const QUuid& identifier,
                                       const QCborArray& arguments) {
                      qint64 completing = 0, total = 0;
                      // Both numbers are needed for one update; if either has the wrong type,
                      // neither is delivered.
                      if (!ReadInteger(arguments.at(1), &completing) || !ReadInteger(arguments.at(2), &total)) return;
                      target.serviceDidUpdateTaskWithIdentifierCompleting(identifier, completing, total);
                    }));
  connection.Export(kDidUpdateMessageSelector, with_identifier([](RVIsolatedServiceProtocol& target,
                                                                  const QUuid& identifier, const QCborArray& arguments) {
                      QString text;
                      if (ReadOptionalText(arguments.at(1), &text)) {
                        target.serviceDidUpdateTaskWithIdentifierMessage(identifier, text);
                      }
                    }));
  connection.Export(kDidUpdateDetailSelector, with_identifier([](RVIsolatedServiceProtocol& target,
                                                                 const QUuid& identifier, const QCborArray& arguments) {
                      QString text;
                      if (ReadOptionalText(arguments.at(1), &text)) {
                        target.serviceDidUpdateTaskWithIdentifierDetail(identifier, text);
                      }
                    }));
  connection.Export(kDidEndSelector, with_identifier([](RVIsolatedServiceProtocol& target, const QUuid& identifier,
                                                        const QCborArray&) {
                      target.serviceDidEndTaskWithIdentifier(identifier);
                    }));
}

// Calling side -------------------------------------------------------------------------

RemoteProxy::RemoteProxy(std::shared_ptr<ipc::Connection> connection, ipc::Connection::ErrorHandler errorHandler,
                         CallMode mode)
    : connection_(std::move(connection)), error_handler_(std::move(errorHandler)), mode_(mode) {}

// `decode` reads the reply and, if all of it is well formed, runs the caller's reply block itself
// and returns true. It must return false only before running that block; otherwise the caller
// would get both a reply and an error. An error the service puts into its reply goes to the reply
// block, not to the error handler.
void RemoteProxy::Call(const QString& selector, ipc::Message message, std::function<bool(ipc::Message& reply)> decode) {
  // The lambdas copy the handler and the decoder and do not capture `this`, so an asynchronous
  // call may outlive a temporary proxy.
  auto fail = [handler = error_handler_](const foundation::Error& error) {
    if (handler) handler(error);
  };
  auto deliver = [decode, fail](ipc::Message& reply) {
    if (!decode(reply)) fail(foundation::Error::Posix(EBADMSG));
  };
  if (!mode_.synchronous) {
    connection_->SendWithReply(selector, std::move(message), deliver, fail);
    return;
  }
  ipc::Message reply;
  // Blocks until the reply or a failure is there, so the handler or the reply block runs on the
  // calling thread before the method returns. Without a quiet limit, SendSync applies its own
  // default.
  foundation::Error error = mode_.quietLimit
                                ? connection_->SendSync(selector, std::move(message), &reply, *mode_.quietLimit)
                                : connection_->SendSync(selector, std::move(message), &reply);
  if (error) {
    fail(error);
  } else {
    deliver(reply);
  }
}

void RemoteProxy::OneWay(const QString& selector, ipc::Message message) {
  // A synchronous proxy's handler is expected to run before the method returns and may capture
  // locals by reference. Nothing is waited for here, so an error reported later could find them
  // gone; the handler is therefore passed on only in asynchronous mode.
  connection_->Send(selector, std::move(message), mode_.synchronous ? ipc::Connection::ErrorHandler() : error_handler_);
}

void DownloadProxy::dataWithContentsOfRequest(const RVURLRequest& request, const QUuid& identifier,
                                              DataReply withReply) {
  Call(kDataSelector, Arguments({EncodeRequest(request), QCborValue(identifier)}), [withReply](ipc::Message& reply) {
    QByteArray data;
    foundation::Error error;
    if (!ReadOptionalBytes(reply.arguments.at(0), &data) || !ReadError(reply.arguments.at(1), &error)) return false;
    withReply(data, error);
    return true;
  });
}

void DownloadProxy::fileWithContentsOfRequest(const RVURLRequest& request, const QUuid& identifier,
                                              FileReply withReply) {
  Call(kFileSelector, Arguments({EncodeRequest(request), QCborValue(identifier)}), [withReply](ipc::Message& reply) {
    process::UniqueFd file;
    QString name;
    foundation::Error error;
    if (!reply.arguments.at(0).isNull()) {
      // Anything but null must name a descriptor that came with this reply. If none can be taken,
      // the reply is malformed, rather than a success without its file.
      file = reply.TakeDescriptor(reply.arguments.at(0));
      if (!file) return false;
    }
    if (!ReadOptionalText(reply.arguments.at(1), &name) || !ReadError(reply.arguments.at(2), &error)) return false;
    withReply(std::move(file), name, error);
    return true;
  });
}

void DownloadProxy::cancelDownloadWithIdentifier(const QUuid& identifier) {
  OneWay(kCancelDownloadSelector, Arguments({QCborValue(identifier)}));
}

void ParseProxy::parseData(const QByteArray& data, Reply withReply) {
  // A null array is sent as an empty byte string, which the serving side's ReadBytes accepts, so
  // the parser is still called and decides what empty data means.
  Call(kParseSelector, Arguments({QCborValue(data)}), [withReply](ipc::Message& reply) {
    QList<RVFeedEntry> entries;
    foundation::Error error;
    if (!ReadEntries(reply.arguments.at(0), &entries) || !ReadError(reply.arguments.at(1), &error)) return false;
    withReply(entries, error);
    return true;
  });
}

void VerifyProxy::verifyPackageAtURL(const QUrl& url, Reply withReply) {
  Call(kVerifySelector, Arguments({QCborValue(url)}), [withReply](ipc::Message& reply) {
    QString originator;
    foundation::Error error;
    if (!ReadOptionalText(reply.arguments.at(0), &originator) || !ReadError(reply.arguments.at(1), &error)) {
      return false;
    }
    withReply(originator, error);
    return true;
  });
}

namespace {
// The decoder shared by both install calls, whose replies hold nothing but the error in slot 0.
std::function<bool(ipc::Message&)> ErrorOnlyReply(RVIsolatedInstallProtocol::Reply reply) {
  return [reply](ipc::Message& message) {
    foundation::Error error;
    if (!ReadError(message.arguments.at(0), &error)) return false;
    reply(error);
    return true;
  };
}
}  // namespace

void InstallProxy::requestAuthorityWithIdentifier(const QUuid& identifier, Reply reply) {
  Call(kRequestAuthoritySelector, Arguments({QCborValue(identifier)}), ErrorOnlyReply(std::move(reply)));
}

void InstallProxy::installWithFile(const QByteArray& bookmark, const QUuid& identifier, const QString& announcedVersion,
                                   Reply withReply) {
  // Null travels as CBOR null, so the serving side can tell that no version was announced.
  QCborValue version = announcedVersion.isNull() ? QCborValue(QCborValue::Null) : QCborValue(announcedVersion);
  Call(kInstallSelector, Arguments({QCborValue(bookmark), QCborValue(identifier), version}),
       ErrorOnlyReply(std::move(withReply)));
}

ServiceProxy::ServiceProxy(std::shared_ptr<ipc::Connection> connection) : connection_(std::move(connection)) {}

// Like the four callbacks below, this is sent without a reply or an error handler, so the
// service's task does not learn whether the message arrived.
void ServiceProxy::serviceDidBeginTaskWithIdentifier(const QUuid& identifier) {
  connection_->Send(kDidBeginSelector, Arguments({QCborValue(identifier)}));
}

void ServiceProxy::serviceDidUpdateTaskWithIdentifierCompleting(const QUuid& identifier, qint64 completing,
                                                                qint64 ofTotalUnits) {
  // The order is completed units, then total. Both are integers, so swapping them would still pass
  // the receiver's checks and show wrong progress.
  connection_->Send(kDidUpdateCompletingSelector, Arguments({QCborValue(identifier), completing, ofTotalUnits}));
}

void ServiceProxy::serviceDidUpdateTaskWithIdentifierMessage(const QUuid& identifier, const QString& message) {
  connection_->Send(kDidUpdateMessageSelector, Arguments({QCborValue(identifier), OptionalText(message)}));
}

void ServiceProxy::serviceDidUpdateTaskWithIdentifierDetail(const QUuid& identifier, const QString& detail) {
  connection_->Send(kDidUpdateDetailSelector, Arguments({QCborValue(identifier), OptionalText(detail)}));
}

void ServiceProxy::serviceDidEndTaskWithIdentifier(const QUuid& identifier) {
  connection_->Send(kDidEndSelector, Arguments({QCborValue(identifier)}));
}

}  // namespace RVIsolatedWire
