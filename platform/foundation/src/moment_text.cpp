/*
 * Writes a moment in local time as a day, in words for today and yesterday, and a time.
 */
#include "foundation/moment_text.hpp"

#include <QLocale>

#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"

namespace foundation {
namespace {

// The locale's medium time form: its long form (with seconds) without the time zone.
QString MediumTimeFormat(const QLocale& locale) {
  const QString longFormat = locale.timeFormat(QLocale::LongFormat);
  QString format;
  bool quoted = false;
  for (QChar c : longFormat) {
    // "HH:mm:ss t" becomes "HH:mm:ss" once simplified() trims the space; a t inside quotes is
    // literal text and stays.
    if (c == QLatin1Char('\'')) quoted = !quoted;
    if (quoted || c != QLatin1Char('t')) format.append(c);
  }
  return format.simplified();
}

struct Forms {
  QLocale locale;
  // Computed from locale, so it must stay declared after it.
  QString timeFormat = MediumTimeFormat(locale);
};

const Forms& Shared() {
  static const Forms forms;
  return forms;
}

}  // namespace

QString MomentText(const QDateTime& date) {
  if (!date.isValid()) return {};
  const Forms& forms = Shared();
  const QDateTime local = date.toLocalTime();
  // Counts calendar days, not spans of 24 hours: 23:59 seen at 00:01 is already yesterday. A
  // future date gives a negative count and takes the short date form.
  const qint64 daysAgo = local.date().daysTo(QDate::currentDate());
  const QString day = daysAgo == 0   ? LocalizedString(QStringLiteral("formatter.date.today"))
                      : daysAgo == 1 ? LocalizedString(QStringLiteral("formatter.date.yesterday"))
                                     : forms.locale.toString(local.date(), QLocale::ShortFormat);
  return Format(LocalizedString(QStringLiteral("formatter.date")), {day, forms.locale.toString(local.time(), forms.timeFormat)});
}

}  // namespace foundation
