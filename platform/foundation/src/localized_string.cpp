/*
 * Looks up texts by key in a bundle's JSON table, which is read from disk once.
 */
#include "foundation/localized_string.hpp"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <mutex>

namespace foundation {

namespace {

// Tables are read once per folder and kept for the life of the process.
QJsonObject TableOf(const QString& directory) {
  static std::mutex mutex;
  static QHash<QString, QJsonObject>* tables = new QHash<QString, QJsonObject>;
  // Held during the file read too, so threads asking for a new folder together load it once. A
  // missing or broken file is kept as an empty table and not tried again.
  std::lock_guard lock(mutex);
  auto found = tables->constFind(directory);
  if (found != tables->constEnd()) return *found;
  QJsonObject table;
  QFile file(directory + QStringLiteral("/Localizable.json"));
  if (file.open(QIODevice::ReadOnly)) table = QJsonDocument::fromJson(file.readAll()).object();
  tables->insert(directory, table);
  return table;
}

}  // namespace

QString LocalizedString(const Bundle& bundle, const QString& key) {
  QString text = TableOf(bundle.directory()).value(key).toString();
  // An absent, empty or non-string entry shows the key itself.
  return text.isEmpty() ? key : text;
}

QString LocalizedString(const QString& key) { return LocalizedString(Bundle::Main(), key); }

}  // namespace foundation
