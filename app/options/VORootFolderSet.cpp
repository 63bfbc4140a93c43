#include "VORootFolderSet.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <utility>

#include "VOBookmarkData.hpp"
#include "VOBookmarkSignature.hpp"
#include "VOOptionValues.hpp"
#include "VOSecureResourcesController.hpp"
#include "bookmark/bookmark.hpp"
#include "foundation/bundle.hpp"
#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"

const QString VORootFolderSet::kIdentifier = QStringLiteral("rootfolder");

namespace {
const QString kPath = QStringLiteral("path");
const QString kDomain = QStringLiteral("VORootFolderSet");
// Bookmark errors carry no code of their own.
constexpr qint64 kBookmarkErrorCode = 1;

// The bookmark of the folder by its real path: read back, a link met on the way is one put
// there since, and the bookmark no longer names the folder.
QByteArray FolderBookmark(const QUrl& url, foundation::Error* error = nullptr) {
  const QString real = url.isLocalFile() ? QFileInfo(url.toLocalFile()).canonicalFilePath() : QString();
  return VOBookmarkData::ForURL(real.isEmpty() ? url : QUrl::fromLocalFile(real), error);
}
}  // namespace

VORootFolderSet::VORootFolderSet(QObject* parent) : VOOptionSet(parent) {
  finishInitialisation();
  countingPaths_ = true;
}

VORootFolderSet::~VORootFolderSet() {
  if (!path_.isEmpty()) VOSecureResourcesController::sharedResources().removeURL(path_);
  if (folder_ >= 0) ::close(folder_);
}

QUrl VORootFolderSet::DefaultPath() {
  QFileInfo folder(foundation::Bundle::Main().directory() + QStringLiteral("/../sites/default"));
  if (!folder.isDir()) return {};
  return QUrl::fromLocalFile(folder.canonicalFilePath());
}

QStringList VORootFolderSet::optionKeys() const { return VOOptionSet::optionKeys() << kPath; }

QVariantMap VORootFolderSet::optionDefaults() const {
  QVariantMap defaults = VOOptionSet::optionDefaults();
  defaults.insert(kPath, DefaultPath());
  return defaults;
}

void VORootFolderSet::setPath(const QUrl& path) { changeOption(kPath, path_, path, &VORootFolderSet::pathChanged); }

void VORootFolderSet::chooseFolder(const QUrl& folder) {
  // Setting the path counts the folder (didChangePath); counting it here as well would
  // leave one count that nothing ever takes back.
  setPath(folder);
}

void VORootFolderSet::didChangePath(const QUrl& oldPath, const QUrl& newPath) {
  if (oldPath == newPath) return;
  auto& resources = VOSecureResourcesController::sharedResources();
  if (!oldPath.isEmpty()) resources.removeURL(oldPath);
  if (!newPath.isEmpty()) resources.addURL(newPath);
  // The folder's bookmark while it is there, for a file written after it is gone.
  if (const QByteArray data = FolderBookmark(newPath); !data.isEmpty()) {
    bookmarkPath_ = newPath;
    bookmark_ = data;
  }
  if (folder_ >= 0) ::close(folder_);
  folder_ = newPath.isLocalFile()
                ? ::open(QFile::encodeName(newPath.toLocalFile()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                : -1;
}

QUrl VORootFolderSet::movedPath() const {
  if (folder_ < 0 || !path_.isLocalFile()) return {};
  struct stat held {};
  struct stat named {};
  if (::fstat(folder_, &held) != 0 || held.st_nlink == 0) return {};  // removed
  const QByteArray path = QFile::encodeName(path_.toLocalFile());
  if (::stat(path.constData(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return {};
  char link[PATH_MAX + 1];
  const ssize_t length = ::readlink(("/proc/self/fd/" + QByteArray::number(folder_)).constData(), link, PATH_MAX);
  if (length <= 0 || link[0] != '/') return {};
  const QByteArray now(link, length);
  // The kernel's name must lead to this very folder (a name with " (deleted)" does not).
  if (::stat(now.constData(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) return {};
  return QUrl::fromLocalFile(QFile::decodeName(now));
}

void VORootFolderSet::optionDidChange(const QString& key, const QVariant& oldValue, const QVariant& newValue) {
  if (key == kPath && countingPaths_) didChangePath(oldValue.toUrl(), newValue.toUrl());
  if (key == kPath || (key == kEnabledKey && newValue.toBool())) {
    awaitingConfirmation_ = false;
    // Another folder, or the person publishing the one at the path now, settles it.
    replacedBy_.clear();
    rememberedBookmark_.clear();
  }
}

void VORootFolderSet::decodedValuesWillBeAssigned(QVariantMap& values) {
  confirmationAfterAssigning_ = false;
  const bool unverified = std::exchange(readUnverified_, false);
  trustedRead_ = !unverified && !IsNone(values.value(kPath));
  if (!unverified || IsNone(values.value(kPath))) return;
  // An absent "enabled" means the default, which is on.
  const QVariant enabled = values.value(kEnabledKey);
  confirmationAfterAssigning_ = !enabled.isValid() || enabled.toBool();
  values.insert(kEnabledKey, false);
}

void VORootFolderSet::optionsDecoded() {
  awaitingConfirmation_ = std::exchange(confirmationAfterAssigning_, false);
  replacedBy_ = std::exchange(readReplacedBy_, {});
  rememberedBookmark_ = std::exchange(readRemembered_, {});
}

QByteArray VORootFolderSet::settingsSignature(const QByteArray& settings) const {
  if (writtenBookmark_.isEmpty()) return {};
  return VOBookmarkSignature::SignSettings(writtenBookmark_, settings);
}

void VORootFolderSet::checkSettingsSignature(const QByteArray& settings, const archive::Value& signature) {
  if (!std::exchange(trustedRead_, false)) return;
  if (signature.kind() == archive::Value::Kind::Data &&
      VOBookmarkSignature::CheckSettings(readBookmark_, settings, signature.data())) {
    return;
  }
  // The folder is this person's, but not with these settings: what it would be exposed to
  // was not chosen by them.
  if (!enabled()) return;
  setEnabled(false);
  awaitingConfirmation_ = true;
}

void VORootFolderSet::confirmPath(bool publish) {
  if (!awaitingConfirmation_) return;
  awaitingConfirmation_ = false;
  if (publish) setEnabled(true);
}

std::optional<archive::Value> VORootFolderSet::optionToArchive(const QString& key, const QVariant& value) const {
  if (key == kPath) writtenBookmark_.clear();
  if (key != kPath || IsNone(value)) return VOOptionSet::optionToArchive(key, value);
  // A folder replaced at its path that the person has not published: the file keeps naming
  // the folder that was there, never the one that took its place.
  if (!replacedBy_.isEmpty() && value.toUrl() == path_) {
    writtenBookmark_ = rememberedBookmark_;
    return archive::Value::Data(VOBookmarkSignature::Sign(rememberedBookmark_));
  }
  foundation::Error bookmarkError;
  QByteArray data = FolderBookmark(value.toUrl(), &bookmarkError);
  // A folder that is missing keeps the bookmark it had: the file keeps the person's path.
  if (data.isEmpty() && bookmarkPath_ == value.toUrl()) data = bookmark_;
  if (!data.isEmpty()) {
    bookmarkPath_ = value.toUrl();
    bookmark_ = data;
  }
  if (data.isEmpty()) {
    foundation::Error error(kDomain, kBookmarkErrorCode,
                            foundation::LocalizedString(QStringLiteral("option.rootfolder.error.bookmark.create")),
                            bookmarkError);
    qWarning().noquote() << foundation::Format(u"[ERROR] Encoding option %@: %@", {key, OptionValues::OneLine(error.text())});
    return std::nullopt;
  }
  writtenBookmark_ = data;
  return archive::Value::Data(VOBookmarkSignature::Sign(data));
}

std::optional<QVariant> VORootFolderSet::optionFromArchive(const QString& key, const archive::Value& value,
                                                           foundation::Error* error) const {
  if (key != kPath) return VOOptionSet::optionFromArchive(key, value, error);
  if (value.kind() != archive::Value::Kind::Data) return std::nullopt;
  const VOBookmarkSignature::Checked checked = VOBookmarkSignature::Check(value.data());
  readUnverified_ = !checked.verified;
  readBookmark_ = checked.bookmark;
  readReplacedBy_.clear();
  readRemembered_.clear();
  // One of a folder that is missing keeps its path: the person sees what was lost, and the
  // service says so.
  auto resolved = bookmark::ResolveBookmark(std::string_view(checked.bookmark.constData(), static_cast<size_t>(checked.bookmark.size())));
  // A paste or a drop of a folder that is gone is refused instead.
  if (resolved.error && resolved.missing && !decodingStrictly()) {
    bookmarkPath_ = QUrl::fromLocalFile(QString::fromStdString(resolved.path));
    bookmark_ = checked.bookmark;
    return QVariant(bookmarkPath_);
  }
  if (resolved.error) {
    if (error) {
      *error = foundation::Error(kDomain, kBookmarkErrorCode,
                                 foundation::LocalizedString(QStringLiteral("option.rootfolder.error.bookmark.read")),
                                 foundation::Error(QStringLiteral("bookmark"), kBookmarkErrorCode,
                                                   QString::fromStdString(resolved.error.text())));
    }
    return std::nullopt;
  }
  const QString path = QString::fromStdString(resolved.path);
  if (!QFileInfo(path).isDir()) {
    if (error) {
      *error = foundation::Error(kDomain, kBookmarkErrorCode,
                                 foundation::LocalizedString(QStringLiteral("option.rootfolder.error.notfolder")));
      error->setLocalizedFailureReason(path);
    }
    return std::nullopt;
  }
  const QUrl url = QUrl::fromLocalFile(path);
  bookmarkPath_ = url;
  bookmark_ = checked.bookmark;
  if (resolved.stale) {
    // Another folder is at the path now (replaced, or reached through a link that was not
    // there): whatever signed the bookmark chose the folder that was there, not this one.
    readUnverified_ = true;
    const QString present = QFileInfo(path).canonicalFilePath();
    readReplacedBy_ = present.isEmpty() ? path : present;
    readRemembered_ = checked.bookmark;
  }
  return QVariant(url);
}
