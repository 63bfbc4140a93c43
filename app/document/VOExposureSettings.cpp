/*
 * Picks three option sets out of the model's map and archives them, either from the model's
 * present values or from an archive being read. Both walk the same map in the same order, so that
 * the results can be compared byte for byte.
 */
#include "VOExposureSettings.hpp"

#include "VODocumentModel.hpp"
#include "archive/keyed_archiver.hpp"

namespace VOExposureSettings {
namespace {

bool Widens(const VODocumentModel& model, const VOOptionSet* set) {
  return set == model.reachSet() || set == model.natSet() || set == model.passwordSet();
}

}  // namespace

QByteArray Written(const VODocumentModel& model) {
  archive::KeyedArchiver archiver;
  for (const auto& [key, set] : model.optionsMap()) {
    if (Widens(model, set)) set->encodeOptions(archiver, key);
  }
  return archiver.finishEncoding();
}

QByteArray Stored(const VODocumentModel& model, const archive::KeyedUnarchiver& unarchiver) {
  archive::KeyedArchiver archiver;
  for (const auto& [key, set] : model.optionsMap()) {
    if (!Widens(model, set)) continue;
    for (const QString& option : set->optionKeys()) {
      const QString stored = key + QLatin1Char('.') + option;
      // Copied as stored, without passing through the set, under the same "<set key>.<option key>"
      // name.
      archiver.encodeObject(stored, unarchiver.value(stored));
    }
  }
  return archiver.finishEncoding();
}

}  // namespace VOExposureSettings
