/*
 * Picks the localised word for a request's scheme number, looking the text up anew on each call.
 */
#include "VOLogSchemeFormatter.hpp"

#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"

using foundation::LocalizedString;

QString VOLogSchemeFormatter::stringForObjectValue(const QVariant& value) const {
  const auto scheme = IntegerValue(value);
  // Tested before the dereference: no number gives HTTP, as 0 does.
  if (!scheme || *scheme == 0) return LocalizedString(QStringLiteral("formatter.scheme.http"));
  if (*scheme == 1) return LocalizedString(QStringLiteral("formatter.scheme.https"));
  return foundation::Format(LocalizedString(QStringLiteral("formatter.scheme.unknown")), {*scheme});
}
