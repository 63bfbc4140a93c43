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
#include <memory>
#include <vector>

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

// Several records in one clipboard or drag. Qt carries one QMimeData per clipboard or drag,
// so the items travel together under a type of their own (a CBOR array with one map of type
// to bytes per item). Beside it the data offers the plain and tabular texts of all items,
// one item after the other on lines of their own, for programs that only read text; a
// single item is also offered in each of its own forms.
//
//   std::unique_ptr<QMimeData> data = MimeDataWithItems({first.get(), second.get()});
//   for (const auto& item : PasteboardItems(*data)) set->readFromPasteboardItem(item.get());
inline const QString kPasteboardTypeItems = QStringLiteral("application/x-vesk-pasteboard-items");

std::unique_ptr<QMimeData> MimeDataWithItems(const QList<const QMimeData*>& items);

// The items of `data`: those under kPasteboardTypeItems, or else `data` itself as one item
// when it holds any form. Data from other programs: items that are not maps of type to
// bytes are skipped, and at most kMaximumPasteboardItems are read.
inline constexpr qsizetype kMaximumPasteboardItems = 1000;
std::vector<std::unique_ptr<QMimeData>> PasteboardItems(const QMimeData& data);

}  // namespace foundation
