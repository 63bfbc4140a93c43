#pragma once
// A moment as a person reads it, in one form wherever the application shows one: the words
// for today and yesterday, else the locale's short date, then the time with seconds in the
// locale's form without a time zone ("Today 17:32:05"). The words and the joining form come
// from the main bundle's table ("formatter.date.today", "formatter.date.yesterday",
// "formatter.date"); the locale's forms are read once per process. An invalid date gives
// the empty text.
#include <QDateTime>
#include <QString>

namespace foundation {

QString MomentText(const QDateTime& date);

}  // namespace foundation
