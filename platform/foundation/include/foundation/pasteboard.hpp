#pragma once
// The forms in which a record offers itself to the clipboard or a drag.
//
// A record that can be copied has
//   QStringList writableTypesForPasteboard() const;        // MIME types, best first
//   QVariant pasteboardPropertyListForType(const QString& type) const;
// and WriteToMimeData puts every form into a QMimeData (Qt Core), which the interface then
// hands to the clipboard.
#include <QMimeData>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace foundation {

// Plain text, UTF-8.
inline const QString kPasteboardTypeString = QStringLiteral("text/plain");
// Tabular text (rows of values), UTF-8.
inline const QString kPasteboardTypeTabularText = QStringLiteral("text/tab-separated-values");

template <class Record>
void WriteToMimeData(const Record& record, QMimeData& data) {
  for (const QString& type : record.writableTypesForPasteboard()) {
    const QVariant value = record.pasteboardPropertyListForType(type);
    if (type == kPasteboardTypeString) {
      data.setText(value.toString());
    } else {
      data.setData(type, value.typeId() == QMetaType::QByteArray ? value.toByteArray() : value.toString().toUtf8());
    }
  }
}

}  // namespace foundation
