#include "foundation/error.hpp"

#include <cstring>

#include "foundation/format.hpp"

namespace foundation {

Error::Error(QString domain, qint64 code, QString localizedDescription)
    : domain_(std::move(domain)), code_(code), description_(std::move(localizedDescription)), set_(true) {}

Error::Error(QString domain, qint64 code, QString localizedDescription, const Error& underlying)
    : domain_(std::move(domain)), code_(code), description_(std::move(localizedDescription)), set_(true) {
  if (underlying) underlying_ = std::make_shared<const Error>(underlying);
}

const Error& Error::underlyingError() const {
  static const Error none;
  return underlying_ ? *underlying_ : none;
}

QString Error::text() const {
  if (!set_) return {};
  // Domains and descriptions can come from a peer: arguments only, filled in one pass.
  QString result = Format(u"%@ %ld: %@", {domain_, code_, description_});
  if (underlying_) result += Format(u" (%@)", {underlying_->text()});
  return result;
}

Error Error::Posix(int number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(number, buffer, sizeof buffer);
  return Error(QStringLiteral("posix"), number, QString::fromLocal8Bit(text));
}

bool operator==(const Error& a, const Error& b) {
  if (a.set_ != b.set_) return false;
  if (!a.set_) return true;
  return a.domain_ == b.domain_ && a.code_ == b.code_ && a.description_ == b.description_ &&
         a.failure_reason_ == b.failure_reason_ &&
         a.underlyingError() == b.underlyingError();
}

}  // namespace foundation
