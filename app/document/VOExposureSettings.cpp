#include "VOExposureSettings.hpp"

#include <QtEndian>

#include "VODocumentModel.hpp"

namespace VOExposureSettings {
namespace {

void Put(QByteArray& out, const QByteArray& field) {
  const quint32 length = qToLittleEndian(static_cast<quint32>(field.size()));
  out.append(reinterpret_cast<const char*>(&length), sizeof length);
  out.append(field);
}

void PutValue(QByteArray& out, const QVariant& value) {
  if (VOOptionSet::IsNone(value)) return Put(out, "none");
  switch (value.typeId()) {
    case QMetaType::Bool:
      Put(out, "flag");
      return Put(out, value.toBool() ? "1" : "0");
    case QMetaType::Int:
    case QMetaType::LongLong:
      Put(out, "integer");
      return Put(out, QByteArray::number(value.toLongLong()));
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      Put(out, "integer");
      return Put(out, QByteArray::number(value.toULongLong()));
    case QMetaType::QString:
      Put(out, "text");
      return Put(out, value.toString().toUtf8());
    case QMetaType::QVariantMap: {
      // A QVariantMap is ordered by its keys.
      const QVariantMap map = value.toMap();
      Put(out, "map");
      Put(out, QByteArray::number(map.size()));
      for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        Put(out, it.key().toUtf8());
        PutValue(out, it.value());
      }
      return;
    }
    default:
      Put(out, value.typeName());
      return Put(out, value.toString().toUtf8());
  }
}

}  // namespace

QByteArray Of(const VODocumentModel& model) {
  QByteArray out;
  for (const auto& [key, set] : model.optionsMap()) {
    if (set != model.reachSet() && set != model.natSet() && set != model.passwordSet()) continue;
    Put(out, key.toUtf8());
    Put(out, model.activeOptions().contains(set) ? "listed" : "unlisted");
    for (const QString& option : set->optionKeys()) {
      Put(out, option.toUtf8());
      PutValue(out, set->value(option));
    }
  }
  return out;
}

}  // namespace VOExposureSettings
