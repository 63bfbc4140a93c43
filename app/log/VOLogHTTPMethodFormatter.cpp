/*
 * Picks a string-table key by method number and returns its localized text, or a general text that
 * includes the number.
 */
#include "VOLogHTTPMethodFormatter.hpp"

#include <array>

#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"

using foundation::LocalizedString;

QString VOLogHTTPMethodFormatter::stringForObjectValue(const QVariant& value) const {
  // Indexed by method number, in the same order as kMethods in VOLogEntry.cpp; change both
  // together.
  static constexpr std::array<const char*, 9> kKeys = {
      "formatter.httpmethod.get",    "formatter.httpmethod.head",    "formatter.httpmethod.post",
      "formatter.httpmethod.put",    "formatter.httpmethod.path",    "formatter.httpmethod.delete",
      "formatter.httpmethod.connect", "formatter.httpmethod.options", "formatter.httpmethod.trace",
  };
  const auto method = IntegerValue(value).value_or(0);
  // Numbers such as -1 or 9 fail this test and get the unknown-method text.
  if (method >= 0 && method < static_cast<qint64>(kKeys.size())) return LocalizedString(QString::fromLatin1(kKeys[method]));
  return foundation::Format(LocalizedString(QStringLiteral("formatter.httpmethod.unknown")), {method});
}
