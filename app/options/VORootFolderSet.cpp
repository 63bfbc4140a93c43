#include "VORootFolderSet.hpp"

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
const QString kEnabled = QStringLiteral("enabled");
const QString kDomain = QStringLiteral("VORootFolderSet");
// Bookmark errors carry no code of their own.
constexpr qint64 kBookmarkErrorCode = 1;
}  // namespace

VORootFolderSet::VORootFolderSet(QObject* parent) : VOOptionSet(parent) {
  finishInitialisation();
  countingPaths_ = true;
}

VORootFolderSet::~VORootFolderSet() {
  if (!path_.isEmpty()) VOSecureResourcesController::sharedResources().removeURL(path_);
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
}

void VORootFolderSet::optionDidChange(const QString& key, const QVariant& oldValue, const QVariant& newValue) {
  if (key == kPath && countingPaths_) didChangePath(oldValue.toUrl(), newValue.toUrl());
  if (key == kPath || (key == kEnabled && newValue.toBool())) awaitingConfirmation_ = false;
}

void VORootFolderSet::decodedValuesWillBeAssigned(QVariantMap& values) {
  confirmationAfterAssigning_ = false;
  if (!std::exchange(readUnverified_, false) || IsNone(values.value(kPath))) return;
  // An absent "enabled" means the default, which is on.
  const QVariant enabled = values.value(kEnabled);
  confirmationAfterAssigning_ = !enabled.isValid() || enabled.toBool();
  values.insert(kEnabled, false);
}

void VORootFolderSet::optionsDecoded() {
  awaitingConfirmation_ = std::exchange(confirmationAfterAssigning_, false);
}

void VORootFolderSet::confirmPath(bool publish) {
  if (!awaitingConfirmation_) return;
  awaitingConfirmation_ = false;
  if (publish) setEnabled(true);
}

std::optional<archive::Value> VORootFolderSet::optionToArchive(const QString& key, const QVariant& value) const {
  if (key != kPath || IsNone(value)) return VOOptionSet::optionToArchive(key, value);
  foundation::Error bookmarkError;
  const QByteArray data = VOBookmarkData::ForURL(value.toUrl(), &bookmarkError);
  if (data.isEmpty()) {
    foundation::Error error(kDomain, kBookmarkErrorCode,
                            foundation::LocalizedString(QStringLiteral("option.rootfolder.error.bookmark.create")),
                            bookmarkError);
    qWarning().noquote() << foundation::Format(u"[ERROR] Encoding option %@: %@", {key, OptionValues::OneLine(error.text())});
    return std::nullopt;
  }
  return archive::Value::Data(VOBookmarkSignature::Sign(data));
}

std::optional<QVariant> VORootFolderSet::optionFromArchive(const QString& key, const archive::Value& value,
                                                           foundation::Error* error) const {
  if (key != kPath) return VOOptionSet::optionFromArchive(key, value, error);
  if (value.kind() != archive::Value::Kind::Data) return std::nullopt;
  const VOBookmarkSignature::Checked checked = VOBookmarkSignature::Check(value.data());
  readUnverified_ = !checked.verified;
  // A stale bookmark (the folder was replaced) is taken as it resolves.
  auto resolved = bookmark::ResolveBookmark(std::string_view(checked.bookmark.constData(), static_cast<size_t>(checked.bookmark.size())));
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
  return QVariant(QUrl::fromLocalFile(path));
}
