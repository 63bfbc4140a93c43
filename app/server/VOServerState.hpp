#pragma once
// The application's reading of a web-server service's state: the snapshot that GET
// "/api/state" answers, with the two things the document takes from it.
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

#include "foundation/error.hpp"
#include "server.pb.h"

class VOServerState {
 public:
  static const QString kErrorDomain;

  explicit VOServerState(protobuf::StateSnapshot snapshot) : snapshot_(std::move(snapshot)) {}

  // The state of an encoded StateSnapshot, or nothing with `error` when the bytes are none.
  static std::optional<VOServerState> parseFromData(const QByteArray& data, foundation::Error* error = nullptr);

  const protobuf::StateSnapshot& snapshot() const { return snapshot_; }

  // The published site's URL text (the root's value "url"); a null text when there is none
  // or it is empty.
  QString fileServerURL() const;
  // The errors of the child "server" by option name ("port", "path", "" …), each the message
  // or "message (cause)", in the order the service listed them. Errors of other nodes are
  // not read.
  QMap<QString, QStringList> optionErrors() const;

 private:
  protobuf::StateSnapshot snapshot_;
};
