/*
 * Decides whether a value may serve as a user name or a passphrase. Both pass through one check of
 * type and length, and a name then through a check for plain text; no row is changed.
 */
#include "VOChangeUser.hpp"

#include "VOOptionValues.hpp"
#include "foundation/localized_string.hpp"

namespace {

// The type is tested without conversion: the number 12 is refused, the text "12" passes. The error
// is written only on failure, so after a success it keeps what it held before.
bool Validate(const QVariant& value, const char* message, foundation::Error* error) {
  if (value.typeId() == QMetaType::QString && value.toString().size() >= 2) return true;
  if (error) *error = foundation::Error(VOChangeUser::kErrorDomain, -1, foundation::LocalizedString(QLatin1String(message)));
  return false;
}

}  // namespace

const QString VOChangeUser::kErrorDomain = QStringLiteral("VOChangeUser");

QString VOChangeUser::presentationPassphrase() {
  return foundation::LocalizedString(QStringLiteral("password.presentation"));
}

bool VOChangeUser::validateUsername(const QVariant& value, foundation::Error* error) {
  if (!Validate(value, "validate.username.min-length", error)) return false;
  // A name goes into the document and into every challenge answer: no control characters.
  if (OptionValues::IsPlainText(value.toString())) return true;
  if (error) *error = foundation::Error(VOChangeUser::kErrorDomain, -1, foundation::LocalizedString(QStringLiteral("validate.username.control")));
  return false;
}

bool VOChangeUser::validatePresentationPassphrase(const QVariant& value, foundation::Error* error) {
  return Validate(value, "validate.password.min-length", error);
}
