/*
 * Counts holders per folder in one hash, where adding, removing and looking up share the key made
 * by AbsoluteForm.
 */
#include "VOSecureResourcesController.hpp"

#include <QDir>
#include <QFileInfo>

VOSecureResourcesController& VOSecureResourcesController::sharedResources() {
  // Allocated and never deleted, so it still exists for objects destroyed late at exit.
  static VOSecureResourcesController* shared = new VOSecureResourcesController;
  return *shared;
}

QString VOSecureResourcesController::AbsoluteForm(const QUrl& url) {
  if (url.isLocalFile()) return QUrl::fromLocalFile(QDir::cleanPath(QFileInfo(url.toLocalFile()).absoluteFilePath())).toString();
  return url.adjusted(QUrl::NormalizePathSegments).toString();
}

bool VOSecureResourcesController::addURL(const QUrl& url) {
  QString key = AbsoluteForm(url);
  auto found = urls_.find(key);
  if (found != urls_.end()) {
    ++*found;
    return true;
  }
  // Opening access: the folder must be there for the service to read.
  if (!url.isLocalFile()) return false;
  QFileInfo folder(url.toLocalFile());
  if (!folder.isDir() || !folder.isReadable() || !folder.isExecutable()) return false;
  urls_.insert(key, 1);
  return true;
}

void VOSecureResourcesController::removeURL(const QUrl& url) {
  auto found = urls_.find(AbsoluteForm(url));
  if (found == urls_.end()) return;
  // Erasing at zero makes the next addURL check the folder again.
  if (--*found == 0) urls_.erase(found);
}

int VOSecureResourcesController::count(const QUrl& url) const { return urls_.value(AbsoluteForm(url)); }
