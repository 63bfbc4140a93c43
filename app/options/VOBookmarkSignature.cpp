/*
 * Signs and checks folder bookmarks, and the settings tied to them, with the key of the current
 * configuration folder. Each of these calls fetches the key through Key(), which loads it from
 * KeyPath() the first time and from memory afterwards, then hands views of its arguments to the
 * bookmark library.
 */
#include "VOBookmarkSignature.hpp"

#include <QDebug>
#include <QFile>
#include <QHash>

#include "bookmark/signature.hpp"
#include "foundation/user_defaults.hpp"

namespace VOBookmarkSignature {
namespace {

// The key of the configuration folder in use, read or made once per process and folder.
std::string Key() {
  // Whatever the load returned is kept, even after an error, so the warning appears once per path
  // and the file is not tried again in this process.
  static QHash<QString, std::string> keys;
  const QString path = KeyPath();
  auto found = keys.constFind(path);
  if (found != keys.constEnd()) return *found;
  auto [key, error] = bookmark::LoadOrCreateSigningKey(QFile::encodeName(path).toStdString());
  if (error) qWarning().noquote() << "[ERROR] No key for folder bookmarks: every folder a document names will be asked about:" << QString::fromStdString(error.text());
  keys.insert(path, key);
  return key;
}

// Borrows the bytes without copying, so `bytes` must outlive the view.
std::string_view View(const QByteArray& bytes) { return {bytes.constData(), static_cast<size_t>(bytes.size())}; }

}  // namespace

QString KeyPath() { return foundation::UserDefaults::ConfigurationFolder() + QStringLiteral("/bookmark-signing-key"); }

QByteArray Sign(const QByteArray& bookmark) {
  const std::string key = Key();
  if (key.empty()) return bookmark;
  return QByteArray::fromStdString(bookmark::SignBookmark(View(bookmark), key));
}

Checked Check(const QByteArray& data) {
  const std::string key = Key();
  const bookmark::Checked checked = bookmark::CheckBookmark(View(data), key);
  // This constructor copies, so the result owns its bytes.
  return {QByteArray(checked.bookmark.data(), static_cast<qsizetype>(checked.bookmark.size())), checked.verified};
}

QByteArray SignSettings(const QByteArray& bookmark, const QByteArray& settings) {
  return QByteArray::fromStdString(bookmark::SignSettings(View(bookmark), View(settings), Key()));
}

bool CheckSettings(const QByteArray& bookmark, const QByteArray& settings, const QByteArray& tag) {
  return bookmark::CheckSettings(View(bookmark), View(settings), View(tag), Key());
}

}  // namespace VOBookmarkSignature
