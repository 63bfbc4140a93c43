/*
 * Builds a string-table key from a status and fills the text found there.
 */
#include "VOLogStatusFormatter.hpp"

#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"

QString VOLogStatusFormatter::stringForObjectValue(const QVariant& value) const {
  const auto status = IntegerValue(value);
  if (!status) return value.toString();
  const QString key = foundation::Format(u"formatter.status.%d", {static_cast<int>(*status)});
  const QString text = foundation::LocalizedString(key);
  // A lookup that returns the key itself found no entry.
  return text == key ? value.toString() : foundation::Format(text, {static_cast<int>(*status)});
}
