#include "VOLogDateFormatter.hpp"

#include <QDateTime>
#include <QLocale>

#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"

using foundation::LocalizedString;

namespace {

// The locale's medium time form: its long form (with seconds) without the time zone.
QString MediumTimeFormat(const QLocale& locale) {
  const QString longFormat = locale.timeFormat(QLocale::LongFormat);
  QString format;
  bool quoted = false;
  for (QChar c : longFormat) {
    if (c == QLatin1Char('\'')) quoted = !quoted;
    if (quoted || c != QLatin1Char('t')) format.append(c);
  }
  return format.simplified();
}

struct SharedDateFormatter {
  QLocale locale;
  QString timeFormat = MediumTimeFormat(locale);

  QString format(const QDateTime& date) const {
    const QDateTime local = date.toLocalTime();
    const qint64 daysAgo = local.date().daysTo(QDate::currentDate());
    const QString day = daysAgo == 0   ? LocalizedString(QStringLiteral("formatter.date.today"))
                        : daysAgo == 1 ? LocalizedString(QStringLiteral("formatter.date.yesterday"))
                                       : locale.toString(local.date(), QLocale::ShortFormat);
    return foundation::Format(LocalizedString(QStringLiteral("formatter.date")),
                              {day, locale.toString(local.time(), timeFormat)});
  }
};

const SharedDateFormatter& Shared() {
  static const SharedDateFormatter formatter;
  return formatter;
}

}  // namespace

QString VOLogDateFormatter::stringForObjectValue(const QVariant& value) const {
  if (value.typeId() == QMetaType::QDateTime) {
    const QDateTime date = value.toDateTime();
    return date.isValid() ? Shared().format(date) : QString();
  }
  const auto seconds = IntegerValue(value);
  if (!seconds) return {};
  const QDateTime date = QDateTime::fromSecsSinceEpoch(*seconds, Qt::UTC);
  return date.isValid() ? Shared().format(date) : QString();
}
