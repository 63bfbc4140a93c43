#pragma once
// One row of the password sheet: a user name and, once typed, a new passphrase. The
// passphrase lives only in the row until the sheet closes; what a person sees in its place
// is always the same text.
#include <QString>
#include <QVariant>
#include <optional>

#include "foundation/error.hpp"

class VOChangeUser {
 public:
  static const QString kErrorDomain;

  static VOChangeUser userWithName(const QString& name) { return VOChangeUser(name); }
  // A row for an existing user: no new passphrase.
  explicit VOChangeUser(QString name) : username_(std::move(name)) {}

  const QString& username() const { return username_; }
  void setUsername(const QString& name) { username_ = name; }
  // None while no passphrase was typed for an existing user; the empty text for a new row
  // until one is typed.
  const std::optional<QString>& passphrase() const { return passphrase_; }
  void setPassphrase(std::optional<QString> passphrase) { passphrase_ = std::move(passphrase); }

  // What the passphrase column shows, whatever was typed.
  static QString presentationPassphrase();
  void setPresentationPassphrase(const QString& passphrase) { passphrase_ = passphrase; }

  // A name and a passphrase are texts of at least 2 characters (UTF-16 code units), and a
  // name holds no control characters; an invalid value gives `error` (domain
  // "VOChangeUser", code -1, the table's message).
  static bool validateUsername(const QVariant& value, foundation::Error* error = nullptr);
  static bool validatePresentationPassphrase(const QVariant& value, foundation::Error* error = nullptr);

 private:
  QString username_;
  std::optional<QString> passphrase_;
};
