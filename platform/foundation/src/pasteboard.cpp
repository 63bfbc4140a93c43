/*
 * Packs several QMimeData items into one and unpacks them again. The writer stores the items as a
 * CBOR array of maps from type to bytes, and adds ordinary forms beside it for readers that do not
 * know the array. The reader prefers the array and otherwise treats the whole data as one item.
 */
#include "foundation/pasteboard.hpp"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>

namespace foundation {

namespace {

// The text of every item that has the form, one item after the other on lines of its own.
QByteArray JoinedText(const QList<const QMimeData*>& items, const QString& type) {
  QByteArrayList texts;
  for (const QMimeData* item : items) {
    if (!item->hasFormat(type)) continue;
    // Trailing newlines are cut so that "a\n" and "b" join to "a\nb" without a blank line between
    // them.
    QByteArray text = item->data(type);
    while (text.endsWith('\n')) text.chop(1);
    texts.append(text);
  }
  return texts.join('\n');
}

}  // namespace

std::unique_ptr<QMimeData> MimeDataWithItems(const QList<const QMimeData*>& given) {
  auto data = std::make_unique<QMimeData>();
  QList<const QMimeData*> items;
  for (const QMimeData* item : given) {
    if (item) items.append(item);
  }
  if (items.isEmpty()) return data;
  QCborArray encoded;
  for (const QMimeData* item : items) {
    QCborMap forms;
    for (const QString& type : item->formats()) forms.insert(type, item->data(type));
    encoded.append(forms);
  }
  data->setData(kPasteboardTypeItems, encoded.toCborValue().toCbor());
  if (items.size() == 1) {
    for (const QString& type : items.first()->formats()) data->setData(type, items.first()->data(type));
    return data;
  }
  // A type can hold only one value, so several items share just the forms that can be joined as
  // text.
  for (const QString& type : {kPasteboardTypeString, kPasteboardTypeTabularText}) {
    QByteArray text = JoinedText(items, type);
    if (!text.isEmpty()) data->setData(type, text);
  }
  return data;
}

std::vector<std::unique_ptr<QMimeData>> PasteboardItems(const QMimeData& data) {
  std::vector<std::unique_ptr<QMimeData>> items;
  // Once the array form is present the result comes from it alone, even when it decodes to nothing
  // and the list is empty.
  if (data.hasFormat(kPasteboardTypeItems)) {
    const QCborValue decoded = QCborValue::fromCbor(data.data(kPasteboardTypeItems));
    for (const QCborValue& value : decoded.toArray()) {
      // Counts the items kept, so skipped malformed ones do not use up the limit.
      if (qsizetype(items.size()) == kMaximumPasteboardItems) break;
      if (!value.isMap()) continue;
      auto item = std::make_unique<QMimeData>();
      bool wellFormed = true;
      for (auto form = value.toMap().constBegin(); form != value.toMap().constEnd(); ++form) {
        if (!form.key().isString() || !form.value().isByteArray()) {
          // One bad form drops the whole item, including the forms already copied.
          wellFormed = false;
          break;
        }
        item->setData(form.key().toString(), form.value().toByteArray());
      }
      if (wellFormed) items.push_back(std::move(item));
    }
    return items;
  }
  if (data.formats().isEmpty()) return items;
  auto item = std::make_unique<QMimeData>();
  for (const QString& type : data.formats()) item->setData(type, data.data(type));
  items.push_back(std::move(item));
  return items;
}

}  // namespace foundation
