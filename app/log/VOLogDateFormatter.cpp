/*
 * Brings a date or a count of seconds to the same kind of value, a QDateTime, and lets MomentText
 * word it.
 */
#include "VOLogDateFormatter.hpp"

#include <QDateTime>

#include "foundation/moment_text.hpp"

QString VOLogDateFormatter::stringForObjectValue(const QVariant& value) const {
  if (value.typeId() == QMetaType::QDateTime) return foundation::MomentText(value.toDateTime());
  const auto seconds = IntegerValue(value);
  if (!seconds) return {};
  return foundation::MomentText(QDateTime::fromSecsSinceEpoch(*seconds, Qt::UTC));
}
