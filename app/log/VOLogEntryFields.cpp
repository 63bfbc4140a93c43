/*
 * Holds the names of the log's fields and the smaller selection shown by default, each as a set
 * built on first use.
 */
#include "VOLogEntryFields.hpp"

// Returned by reference to one shared set. A QSet has no order, so columns cannot take theirs from
// it.
const QSet<QString>& VOLogEntryFields::fields() {
  static const QSet<QString> names = {
      QStringLiteral("status"),        QStringLiteral("bytes"),     QStringLiteral("timeStamp"),
      QStringLiteral("elapsed"),       QStringLiteral("method"),    QStringLiteral("scheme"),
      QStringLiteral("host"),          QStringLiteral("path"),      QStringLiteral("proto"),
      QStringLiteral("remoteAddress"), QStringLiteral("userAgent"), QStringLiteral("requestId"),
      QStringLiteral("elapsedUi"),     QStringLiteral("panic"),
  };
  return names;
}

// Keep each name in fields() as well, or validField() would refuse a default column.
const QSet<QString>& VOLogEntryFields::defaultVisibleFields() {
  static const QSet<QString> names = {
      QStringLiteral("status"), QStringLiteral("bytes"), QStringLiteral("timeStamp"),     QStringLiteral("elapsed"),
      QStringLiteral("method"), QStringLiteral("path"),  QStringLiteral("remoteAddress"), QStringLiteral("userAgent"),
  };
  return names;
}
