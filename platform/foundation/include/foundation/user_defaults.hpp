#pragma once
// Per-user settings by key, with defaults that the program registers at start.
//
// Registered defaults live in memory only and are never written; a stored value wins over a
// registered one. Values are stored in a JSON file under the XDG configuration folder
// ($XDG_CONFIG_HOME/<organization>/<application>.json), which keeps their types: a flag
// stays a flag, a number a number. The typed getters treat a stored value of another type as
// absent (they fall back to the registered default, then to the type's empty value).
//
//   auto& defaults = foundation::UserDefaults::Standard();
//   defaults.registerDefaults({{"logMaximum", 100}, {"dashboardAutoUpdate", true}});
//   qint64 maximum = defaults.integerForKey("logMaximum");
//   defaults.observe("logMaximum", this, [](const QVariant& old, const QVariant& now) { … });
//
// A file that exists but cannot be read is never overwritten: values set then hold in memory
// for the run, synchronize() reports false, and the file stays as it was for a person to
// mend.
//
// Main thread only. Change notices are synchronous, inside the call that changed the value.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <memory>

class QSettings;

namespace foundation {

class UserDefaults : public QObject {
  Q_OBJECT

 public:
  // The process's defaults, stored under the application's organization and name
  // (QCoreApplication); made on first use.
  static UserDefaults& Standard();
  // The folder of this user's settings of the application: $XDG_CONFIG_HOME/<organization>.
  static QString ConfigurationFolder();
  // Defaults stored in the file at `path` (made when the first value is stored).
  explicit UserDefaults(const QString& path, QObject* parent = nullptr);
  ~UserDefaults() override;

  // Adds to the registered defaults (a later registration of a key replaces the earlier one).
  // Nothing is written. Keys whose value this changes are announced.
  void registerDefaults(const QVariantMap& defaults);
  QVariantMap registeredDefaults() const { return registered_; }

  // The stored value of `key`, else its registered default, else an invalid QVariant.
  QVariant objectForKey(const QString& key) const;
  // Typed reads: the value when it has the type, else the registered default when that has
  // the type, else false / 0 / an empty text or list. A whole number stored as a double
  // (such as 100.0) counts as an integer; a flag never counts as a number.
  bool boolForKey(const QString& key) const;
  qint64 integerForKey(const QString& key) const;
  double doubleForKey(const QString& key) const;
  QString stringForKey(const QString& key) const;
  QStringList stringListForKey(const QString& key) const;
  QVariantMap dictionaryForKey(const QString& key) const;

  // Stores the value (an invalid QVariant removes it) and writes the file.
  void setObject(const QString& key, const QVariant& value);
  void removeObject(const QString& key);
  // True when `key` has a stored value (not only a registered default).
  bool hasStoredValue(const QString& key) const;
  // Writes pending changes now; false when the file could not be written.
  bool synchronize();

  // Calls `handler` with the old and new value (objectForKey) whenever the value of `key`
  // changes, for as long as `context` lives.
  QMetaObject::Connection observe(const QString& key, const QObject* context,
                                  std::function<void(const QVariant& oldValue, const QVariant& newValue)> handler);

 signals:
  // The value of `key` (objectForKey) changed from `oldValue` to `newValue`.
  void valueChanged(const QString& key, const QVariant& oldValue, const QVariant& newValue);

 private:
  QVariant storedValue(const QString& key) const;
  // The value of `key` if it passes `accepts`, else the registered default if that does.
  QVariant typed(const QString& key, bool (*accepts)(const QVariant&)) const;

  void store(const QString& key, const QVariant& value);

  std::unique_ptr<QSettings> settings_;  // null when the file could not be read
  QVariantMap unsaved_;                  // stored values while settings_ is null
  QVariantMap registered_;
};

}  // namespace foundation
