/*
 * Translates the two task interfaces to and from connection messages. The proxies pack a call's
 * arguments into a CBOR array and send it under the method's selector; the export functions unpack
 * the array at the other end and call the real object. Arguments are known only by their position,
 * so a proxy and its export must change together. Service calls bring back one reply holding an
 * error or null, while progress calls are one-way.
 */
#include "VeskTask/VeskTaskServiceProtocol.hpp"

#include <QCborArray>

#include "ipc/error.hpp"

namespace VeskTaskWire {

namespace {

ipc::Message ReplyMessage(const foundation::Error& error) { return ipc::Message(QCborArray{ipc::EncodeError(error)}); }

// A reply without arguments counts as "no error".
foundation::Error ErrorOfReply(const ipc::Message& reply) { return ipc::DecodeError(reply.arguments.at(0)); }

// The argument at `index` as a UUID; null when it is not one.
QUuid UuidAt(const QCborArray& arguments, qsizetype index) {
  // Past the end of the array at() gives an undefined value, so a message that is too short also
  // yields a null UUID.
  QCborValue value = arguments.at(index);
  return value.isUuid() ? value.toUuid() : QUuid();
}

// Takes the descriptor out of the message, so the returned handle owns it; null when there is none
// at that position.
process::FileHandle HandleAt(ipc::Message& message, qsizetype index) {
  process::UniqueFd fd = message.TakeDescriptor(message.arguments.at(index));
  return fd ? process::MakeFileHandle(std::move(fd)) : nullptr;
}

// The message gets a duplicate, because the caller goes on using its own handle. A missing handle
// or a failed duplication travels as null, which keeps the arguments after it in their places.
QCborValue AddHandle(ipc::Message& message, const process::FileHandle& handle) {
  if (!handle) return QCborValue(QCborValue::Null);
  process::UniqueFd copy = handle->Duplicate();
  if (!copy) return QCborValue(QCborValue::Null);
  return message.AddDescriptor(std::move(copy));
}

}  // namespace

void ExportService(ipc::Connection& connection, std::shared_ptr<VeskTaskServiceProtocol> object) {
  connection.Export(kLaunchSelector, [object](ipc::Message& message, ipc::Reply reply) {
    const QCborArray& arguments = message.arguments;
    QStringList list;
    bool valid = arguments.at(0).isString() && arguments.at(1).isArray() && arguments.at(2).isUuid();
    for (const QCborValue& argument : arguments.at(1).toArray()) {
      // One element that is not a string spoils the whole request: ["-v", 3] is refused, not run
      // with a shortened or altered list.
      valid = valid && argument.isString();
      list.append(argument.toString());
    }
    auto answer = [reply](const foundation::Error& error) mutable { reply.Send(ReplyMessage(error)); };
    if (!valid) {
      // A malformed request names no executable: the service refuses it as a launch error.
      object->taskWithExecutable(QString(), {}, QUuid(), answer);
      return;
    }
    object->taskWithExecutable(arguments.at(0).toString(), list, arguments.at(2).toUuid(), answer);
  });
  connection.Export(kTerminateSelector, [object](ipc::Message& message, ipc::Reply reply) {
    // An argument that is not a UUID is looked up as the null UUID, so even a malformed request
    // gets its one reply.
    object->terminateTaskWithIdentifier(UuidAt(message.arguments, 0), [reply](const foundation::Error& error) mutable {
      reply.Send(ReplyMessage(error));
    });
  });
}

void ExportProgress(ipc::Connection& connection, VeskTaskServiceProgressProtocol* object) {
  connection.Export(kDidLaunchSelector, [object](ipc::Message& message, ipc::Reply) {
    QUuid identifier = UuidAt(message.arguments, 0);
    // Without an identifier the report cannot be matched to a task, and a one-way message has no
    // reply to refuse it with.
    if (identifier.isNull()) return;
    object->taskWithIdentifierDidLaunchProcess(identifier, message.arguments.at(1).toInteger(),
                                               HandleAt(message, 2), HandleAt(message, 3), HandleAt(message, 4));
  });
  connection.Export(kDidTerminateSelector, [object](ipc::Message& message, ipc::Reply) {
    QUuid identifier = UuidAt(message.arguments, 0);
    if (identifier.isNull()) return;
    object->taskWithIdentifierDidTerminateProcess(identifier, message.arguments.at(1).toInteger(),
                                                  message.arguments.at(2).toInteger());
  });
}

ServiceProxy::ServiceProxy(std::shared_ptr<ipc::Connection> connection, ipc::Connection::ErrorHandler errorHandler)
    : connection_(std::move(connection)), error_handler_(std::move(errorHandler)) {}

void ServiceProxy::taskWithExecutable(const QString& executable, const QStringList& arguments, const QUuid& identifier,
                                      Reply reply) {
  QCborArray list;
  for (const QString& argument : arguments) list.append(argument);
  // The arguments go in as one nested element: "tool" with -a and -b is sent as ["tool", ["-a",
  // "-b"], uuid], so the UUID is at index 2 however many arguments there are.
  ipc::Message message(QCborArray{executable, list, QCborValue(identifier)});
  // An error the service answers with goes to `reply`; a failure of the connection itself goes to
  // the error handler instead.
  connection_->SendWithReply(
      kLaunchSelector, std::move(message), [reply](ipc::Message& answer) { reply(ErrorOfReply(answer)); },
      error_handler_);
}

void ServiceProxy::terminateTaskWithIdentifier(const QUuid& identifier, Reply reply) {
  ipc::Message message(QCborArray{QCborValue(identifier)});
  connection_->SendWithReply(
      kTerminateSelector, std::move(message), [reply](ipc::Message& answer) { reply(ErrorOfReply(answer)); },
      error_handler_);
}

ProgressProxy::ProgressProxy(std::shared_ptr<ipc::Connection> connection) : connection_(std::move(connection)) {}

void ProgressProxy::taskWithIdentifierDidLaunchProcess(const QUuid& identifier, qint64 processIdentifier,
                                                       process::FileHandle inputHandle,
                                                       process::FileHandle outputHandle,
                                                       process::FileHandle errorHandle) {
  ipc::Message message;
  message.arguments.append(QCborValue(identifier));
  message.arguments.append(processIdentifier);
  // The handles take indexes 2, 3 and 4, the order in which ExportProgress() reads them. They are
  // appended one by one because AddHandle() needs the message that will carry the descriptors.
  message.arguments.append(AddHandle(message, inputHandle));
  message.arguments.append(AddHandle(message, outputHandle));
  message.arguments.append(AddHandle(message, errorHandle));
  connection_->Send(kDidLaunchSelector, std::move(message));
}

void ProgressProxy::taskWithIdentifierDidTerminateProcess(const QUuid& identifier, qint64 processIdentifier,
                                                          qint64 terminationStatus) {
  connection_->Send(kDidTerminateSelector,
                    ipc::Message(QCborArray{QCborValue(identifier), processIdentifier, terminationStatus}));
}

}  // namespace VeskTaskWire
