#include "VODocumentFile.hpp"

#include "VOExposureSettings.hpp"
#include "VOLogEntry.hpp"
#include "VOOptionValues.hpp"
#include "archive/keyed_archiver.hpp"
#include "archive/keyed_unarchiver.hpp"
#include "foundation/bundle.hpp"
#include "foundation/localized_string.hpp"

namespace VODocumentFile {
namespace {

const QString kVersion = QStringLiteral("version");
const QString kCompatibleVersion = QStringLiteral("compatibleVersion");
using VODocumentKeys::kDashboardAutoUpdate;
using VODocumentKeys::kLogMaximum;
using VODocumentKeys::kLogVisibleFields;
const QString kOptionSets = QStringLiteral("optionSets");
const QString kFolderSettingsSignature = QStringLiteral("folderSettingsSignature");

// The values written only when they differ from these.
constexpr qint64 kDefaultLogMaximum = 100;
constexpr bool kDefaultDashboardAutoUpdate = true;

QString BundleVersion() {
  QString version = foundation::Bundle::Main().infoDictionary().value(kVersion).toString();
  return version.isEmpty() ? QStringLiteral(OSTREL_VERSION) : version;
}

// The text members of a set; anything else is dropped.
QSet<QString> TextMembers(const archive::Value& value) {
  QSet<QString> texts;
  if (value.kind() != archive::Value::Kind::Set) return texts;
  for (const auto& member : value.items()) {
    if (member.isText()) texts.insert(member.text());
  }
  return texts;
}

}  // namespace

QByteArray dataOfType(const VODocumentModel& model, const QString&, foundation::Error*) {
  archive::KeyedArchiver archiver;
  auto activity = model.activityController()->beginActivity(QStringLiteral("activity.write"), QStringLiteral("write"));
  activity->updateStatus(foundation::LocalizedString(QStringLiteral("activity.write.data")));
  archiver.encodeObject(kVersion, archive::Value::Text(BundleVersion()));
  if (model.logMaximum() != kDefaultLogMaximum) archiver.encodeInteger(kLogMaximum, model.logMaximum());
  if (model.logVisibleFields() != VOLogEntry::defaultVisibleFields()) {
    archiver.encodeObject(kLogVisibleFields, archive::Value::SortedTexts(model.logVisibleFields()));
  }
  if (model.dashboardAutoUpdate() != kDefaultDashboardAutoUpdate) {
    archiver.encodeBool(kDashboardAutoUpdate, model.dashboardAutoUpdate());
  }
  QSet<QString> listed;
  for (const VOOptionSet* set : model.activeOptions()) listed.insert(set->identifier());
  archiver.encodeObject(kOptionSets, archive::Value::SortedTexts(listed));
  for (const auto& [key, set] : model.optionsMap()) set->encodeOptions(archiver, key);
  // Binds the folder just written to what it is exposed to.
  const QByteArray bound = model.rootFolderSet()->settingsSignature(VOExposureSettings::Written(model));
  if (!bound.isEmpty()) archiver.encodeObject(kFolderSettingsSignature, archive::Value::Data(bound));
  QByteArray data = archiver.finishEncoding();
  activity->completeWithResult(foundation::LocalizedString(QStringLiteral("activity.write.success")));
  return data;
}

namespace {

// The values of an open archive; the refusal of a file that is too new, or no error.
foundation::Error readValues(VODocumentModel& model, const archive::KeyedUnarchiver& unarchiver,
                             const VODocumentDefaults& defaults, foundation::Error* setError) {
  // Only a whole number below 2 lets this version read on; any other kind of value, or a
  // number too large for a signed 64-bit integer (read back as negative), is refused too.
  archive::Value compatible = unarchiver.value(kCompatibleVersion);
  if (!compatible.isNull() && (compatible.kind() != archive::Value::Kind::Integer || compatible.integer() < 0 ||
                               compatible.integer() >= 2)) {
    return foundation::Error(kErrorDomain, kErrorUnsupportedFormat,
                             foundation::LocalizedString(QStringLiteral("document.format.error.unsupported")));
  }

  archive::Value logMaximum = unarchiver.value(kLogMaximum);
  if (logMaximum.kind() == archive::Value::Kind::Integer && logMaximum.integer() >= 1 &&
      logMaximum.integer() <= kLogMaximumLimit) {
    model.setLogMaximum(logMaximum.integer());
  }

  QSet<QString> fields;
  for (const auto& field : TextMembers(unarchiver.value(kLogVisibleFields))) {
    if (VOLogEntry::validField(field)) fields.insert(field);
  }
  model.setLogVisibleFields(fields.isEmpty() ? VOLogEntry::defaultVisibleFields() : fields);

  // A set that fails keeps the error for the document to show (a later one replaces an
  // earlier one); the other sets are still read.
  foundation::Error heldError;
  for (const auto& [key, set] : model.optionsMap()) {
    if (auto setFailure = set->decodeOptions(unarchiver, key)) heldError = setFailure;
    // What a set had to leave out is an error of its own, beside the read that goes on.
    for (const QString& leftOut : set->readErrors()) {
      model.activityController()
          ->beginActivity(QStringLiteral("activity.read"), key)
          ->completeWithError(foundation::Error(kErrorDomain, kErrorLeftOut, leftOut));
    }
  }
  model.evaluateActiveOptionsWithRequired(TextMembers(unarchiver.value(kOptionSets)));
  // A folder of this person's is published without a question only with the settings they
  // saved it with.
  model.rootFolderSet()->checkSettingsSignature(VOExposureSettings::Stored(model, unarchiver),
                                                unarchiver.value(kFolderSettingsSignature));

  auto dashboard = OptionValues::Flag(unarchiver.value(kDashboardAutoUpdate));
  model.setDashboardAutoUpdate(dashboard ? dashboard->toBool() : defaults.dashboardAutoUpdate);

  if (setError) *setError = heldError;
  return {};
}

}  // namespace

bool readFromData(VODocumentModel& model, const QByteArray& data, const QString&,
                  const VODocumentDefaults& defaults, foundation::Error* error, foundation::Error* setError) {
  foundation::Error archiveError;
  auto unarchiver = archive::KeyedUnarchiver::Open(data, {}, &archiveError);
  if (!unarchiver) {
    // The archive's own words ("not a binary property list") mean nothing to a person.
    if (error) {
      *error = foundation::Error(kErrorDomain, kErrorNotDocument,
                                 foundation::LocalizedString(QStringLiteral("document.format.error.notdocument")),
                                 archiveError);
    }
    return false;
  }
  auto activity = model.activityController()->beginActivity(QStringLiteral("activity.read"), QStringLiteral("read"));
  activity->updateStatus(foundation::LocalizedString(QStringLiteral("activity.read.data")));
  // Nothing read becomes undoable, and the document opens with nothing to undo.
  foundation::UndoManager* undo = model.undoManager();
  undo->disableUndoRegistration();
  foundation::Error failure = readValues(model, *unarchiver, defaults, setError);
  undo->enableUndoRegistration();
  undo->removeAllActions();
  if (failure) {
    // The activity keeps its status and no result.
    if (error) *error = failure;
    return false;
  }
  activity->completeWithResult(foundation::LocalizedString(QStringLiteral("activity.read.success")));
  return true;
}

}  // namespace VODocumentFile
