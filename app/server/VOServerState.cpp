/*
 * Turns the bytes of a state message into a value object that owns the decoded snapshot, and reads
 * texts out of it on demand. The readers search the snapshot anew on each call and answer with an
 * empty result when an entry is absent.
 */
#include "VOServerState.hpp"

#include "foundation/format.hpp"

const QString VOServerState::kErrorDomain = QStringLiteral("VOServerState");

namespace {
QString Text(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
}  // namespace

std::optional<VOServerState> VOServerState::parseFromData(const QByteArray& data, foundation::Error* error) {
  protobuf::StateSnapshot snapshot;
  if (!snapshot.ParseFromArray(data.constData(), static_cast<int>(data.size()))) {
    if (error) *error = foundation::Error(kErrorDomain, 1, QStringLiteral("The state is not a StateSnapshot message."));
    return std::nullopt;
  }
  return VOServerState(std::move(snapshot));
}

QString VOServerState::fileServerURL() const {
  auto found = snapshot_.values().find("url");
  if (found == snapshot_.values().end() || found->second.empty()) return {};
  return Text(found->second);
}

QMap<QString, QStringList> VOServerState::optionErrors() const {
  QMap<QString, QStringList> errors;
  auto server = snapshot_.children().find("server");
  if (server == snapshot_.children().end()) return errors;
  for (const protobuf::StateError& error : server->second.errors()) {
    QString text = Text(error.message());
    // A message "Cannot listen" with the cause "in use" becomes "Cannot listen (in use)"; without
    // a cause the message stands alone.
    if (!error.cause().empty()) text = foundation::Format(u"%@ (%@)", {text, Text(error.cause())});
    // The map's operator[] creates the list at an option's first error, so repeated errors of one
    // option collect instead of replacing each other.
    errors[Text(error.option())].append(text);
  }
  return errors;
}
