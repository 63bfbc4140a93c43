#pragma once
// The request log's field names: the columns a log view can show and the members of a
// document's visible fields.
#include <QSet>
#include <QString>

struct VOLogEntryFields {
  // All fourteen field names.
  static const QSet<QString>& fields();
  // The eight shown when nothing else was chosen.
  static const QSet<QString>& defaultVisibleFields();
  static bool validField(const QString& field) { return fields().contains(field); }
};
