#pragma once
// Application-side errors: a domain (the reporting class's name), a code, the text a person
// reads and, optionally, the error that caused it. A default-made Error means "no error".
#include <QString>
#include <QtGlobal>
#include <memory>

namespace foundation {

class Error {
 public:
  Error() = default;
  Error(QString domain, qint64 code, QString localizedDescription);
  Error(QString domain, qint64 code, QString localizedDescription, const Error& underlying);

  // True for a real error, false for the empty "no error" value.
  explicit operator bool() const { return set_; }
  bool isNull() const { return !set_; }

  const QString& domain() const { return domain_; }
  qint64 code() const { return code_; }
  const QString& localizedDescription() const { return description_; }
  // Why it failed, when the reporter says more than the description; empty otherwise.
  const QString& localizedFailureReason() const { return failure_reason_; }
  void setLocalizedFailureReason(QString reason) { failure_reason_ = std::move(reason); }
  // The cause; an empty Error when there is none.
  const Error& underlyingError() const;

  // "domain code: description", followed by the cause's text in parentheses when there is one.
  QString text() const;

  // An error of the domain "posix" for errno value `number`, described by strerror.
  static Error Posix(int number);

  friend bool operator==(const Error& a, const Error& b);

 private:
  QString domain_;
  qint64 code_ = 0;
  QString description_;
  QString failure_reason_;
  std::shared_ptr<const Error> underlying_;
  bool set_ = false;
};

}  // namespace foundation
