/*
 * Stores settings by key in one JSON file through QSettings and signals changes of a key's
 * effective value. That value is the stored one or, without it, the default given to
 * registerDefaults. objectForKey returns it as it is, while the typed getters go through typed,
 * which accepts only a fitting type and otherwise tries the default. Writes go through store,
 * which syncs at once; if the file could not be read at construction, settings_ is null and values
 * live in unsaved_, in memory only.
 */
#include "foundation/user_defaults.hpp"

#include <QCoreApplication>
#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStandardPaths>
#include <cmath>
#include <limits>

namespace foundation {

namespace {

// A QSettings format that keeps value types: one JSON object of key to value.
bool ReadJson(QIODevice& device, QSettings::SettingsMap& map) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(device.readAll(), &error);
  // Returning false puts the QSettings into an error status, which the constructor checks. A
  // nested object is kept as one map value under its key.
  if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
  const QJsonObject object = document.object();
  for (auto it = object.begin(); it != object.end(); ++it) map.insert(it.key(), it.value().toVariant());
  return true;
}

bool WriteJson(QIODevice& device, const QSettings::SettingsMap& map) {
  QJsonObject object;
  for (auto it = map.begin(); it != map.end(); ++it) object.insert(it.key(), QJsonValue::fromVariant(it.value()));
  return device.write(QJsonDocument(object).toJson(QJsonDocument::Indented)) >= 0;
}

QSettings::Format JsonFormat() {
  // Registered once, since Qt has only a limited number of custom format slots.
  static const QSettings::Format format = QSettings::registerFormat(QStringLiteral("json"), ReadJson, WriteJson);
  return format;
}

bool IsBool(const QVariant& value) { return value.typeId() == QMetaType::Bool; }

bool IsInteger(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
      return true;
    case QMetaType::ULong:
    case QMetaType::ULongLong:
      // Larger values do not fit the qint64 that integerForKey returns.
      return value.toULongLong() <= quint64(std::numeric_limits<qint64>::max());
    case QMetaType::Double: {
      const double number = value.toDouble();
      // 3.0 counts as an integer and 3.5 does not; NaN and infinities fail too. The bound keeps
      // the cast to qint64 in integerForKey from overflowing.
      return std::isfinite(number) && std::trunc(number) == number && std::fabs(number) <= 9007199254740992.0;
    }
    default:
      return false;
  }
}

bool IsNumber(const QVariant& value) { return value.typeId() == QMetaType::Double || IsInteger(value); }

bool IsString(const QVariant& value) { return value.typeId() == QMetaType::QString; }

bool IsStringList(const QVariant& value) {
  if (value.typeId() == QMetaType::QStringList) return true;
  // A JSON array is read back as a QVariantList, so one whose members are all strings passes, as
  // does an empty one.
  if (value.typeId() != QMetaType::QVariantList) return false;
  for (const QVariant& member : value.toList()) {
    if (!IsString(member)) return false;
  }
  return true;
}

bool IsDictionary(const QVariant& value) { return value.typeId() == QMetaType::QVariantMap; }

}  // namespace

QString UserDefaults::ConfigurationFolder() {
  QString organization = QCoreApplication::organizationName();
  // With no organization and the application name Notes, Standard() uses Notes/Notes.json below
  // the configuration location.
  if (organization.isEmpty()) organization = QCoreApplication::applicationName();
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + u'/' + organization;
}

// Made on the first call and not destroyed at exit. The application and organization names are
// read then, so they must be set before it.
UserDefaults& UserDefaults::Standard() {
  static UserDefaults* defaults = [] {
    return new UserDefaults(ConfigurationFolder() + u'/' + QCoreApplication::applicationName() + QStringLiteral(".json"));
  }();
  return *defaults;
}

UserDefaults::UserDefaults(const QString& path, QObject* parent)
    : QObject(parent), settings_(std::make_unique<QSettings>(path, JsonFormat())) {
  settings_->setFallbacksEnabled(false);
  if (settings_->status() != QSettings::NoError) {
    // QSettings would replace the file with what it could read (nothing) on the next write.
    qWarning("UserDefaults: %s cannot be read; settings changed now are not saved", qPrintable(path));
    settings_.reset();
  }
}

UserDefaults::~UserDefaults() = default;

void UserDefaults::registerDefaults(const QVariantMap& defaults) {
  QList<std::pair<QString, QVariant>> changed;
  for (auto it = defaults.begin(); it != defaults.end(); ++it) {
    const QVariant old = objectForKey(it.key());
    registered_.insert(it.key(), it.value());
    if (!hasStoredValue(it.key()) && old != it.value()) changed.append({it.key(), old});
  }
  // Emitted once all the defaults are in place, so a handler that reads another key already sees
  // its new default.
  for (const auto& [key, old] : changed) emit valueChanged(key, old, objectForKey(key));
}

QVariant UserDefaults::storedValue(const QString& key) const {
  return settings_ ? settings_->value(key) : unsaved_.value(key);
}

bool UserDefaults::hasStoredValue(const QString& key) const {
  return settings_ ? settings_->contains(key) : unsaved_.contains(key);
}

void UserDefaults::store(const QString& key, const QVariant& value) {
  if (!settings_) {
    if (value.isValid()) unsaved_.insert(key, value);
    else unsaved_.remove(key);
    return;
  }
  if (value.isValid()) settings_->setValue(key, value);
  else settings_->remove(key);
  settings_->sync();
}

QVariant UserDefaults::objectForKey(const QString& key) const {
  QVariant value = storedValue(key);
  return value.isValid() ? value : registered_.value(key);
}

// A stored value of the wrong type is passed over, not converted: with "12" stored as text and 5
// registered, integerForKey gives 5. When neither fits, the invalid QVariant returned here becomes
// false, 0 or empty in the getters.
QVariant UserDefaults::typed(const QString& key, bool (*accepts)(const QVariant&)) const {
  const QVariant value = storedValue(key);
  if (value.isValid() && accepts(value)) return value;
  const QVariant fallback = registered_.value(key);
  if (fallback.isValid() && accepts(fallback)) return fallback;
  return {};
}

bool UserDefaults::boolForKey(const QString& key) const { return typed(key, IsBool).toBool(); }

qint64 UserDefaults::integerForKey(const QString& key) const {
  const QVariant value = typed(key, IsInteger);
  return value.typeId() == QMetaType::Double ? qint64(value.toDouble()) : value.toLongLong();
}

double UserDefaults::doubleForKey(const QString& key) const { return typed(key, IsNumber).toDouble(); }

QString UserDefaults::stringForKey(const QString& key) const { return typed(key, IsString).toString(); }

QStringList UserDefaults::stringListForKey(const QString& key) const {
  return typed(key, IsStringList).toStringList();
}

QVariantMap UserDefaults::dictionaryForKey(const QString& key) const { return typed(key, IsDictionary).toMap(); }

void UserDefaults::setObject(const QString& key, const QVariant& value) {
  if (!value.isValid()) {
    removeObject(key);
    return;
  }
  const QVariant old = objectForKey(key);
  store(key, value);
  const QVariant now = objectForKey(key);
  // QVariant compares numbers by value, so 1 and 1.0 are equal; the type test reports that change
  // too, since the typed getters depend on the type.
  if (old != now || old.typeId() != now.typeId()) emit valueChanged(key, old, now);
}

void UserDefaults::removeObject(const QString& key) {
  if (!hasStoredValue(key)) return;
  const QVariant old = objectForKey(key);
  store(key, QVariant());
  // The registered default may show through again; if it equals the removed value, in type as
  // well, no signal is sent.
  const QVariant now = objectForKey(key);
  if (old != now || old.typeId() != now.typeId()) emit valueChanged(key, old, now);
}

bool UserDefaults::synchronize() {
  // Without settings_ the values are held in memory only, so there is nothing to write.
  if (!settings_) return false;
  settings_->sync();
  return settings_->status() == QSettings::NoError;
}

QMetaObject::Connection UserDefaults::observe(const QString& key, const QObject* context,
                                              std::function<void(const QVariant&, const QVariant&)> handler) {
  // One signal serves all keys, so each handler is filtered by key here. The connection ends when
  // context is destroyed.
  return connect(this, &UserDefaults::valueChanged, context,
                 [key, handler = std::move(handler)](const QString& changed, const QVariant& old, const QVariant& now) {
                   if (changed == key) handler(old, now);
                 });
}

}  // namespace foundation
