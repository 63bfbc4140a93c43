/*
 * Finds a service's program by trying each search directory for a folder with the service's name.
 * The search path is process-wide, guarded by one mutex and copied out for each lookup, so a
 * change affects later lookups only.
 */
#include "service_locator.hpp"

#include <QDir>
#include <QFileInfo>
#include <mutex>

#include <cerrno>

#include "foundation/bundle.hpp"
#include "ipc/connection.hpp"

namespace ipc {

namespace {

std::mutex& PathMutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers hold PathMutex. The list is never destroyed, so it stays usable while the process exits.
QStringList& CustomPath() {
  static QStringList* path = nullptr;
  if (!path) path = new QStringList;
  return *path;
}

}  // namespace

QStringList ServiceSearchPath() {
  std::lock_guard lock(PathMutex());
  if (!CustomPath().isEmpty()) return CustomPath();
  // With the main bundle in /opt/app/bin, cleanPath folds the ".." and gives a folder under
  // /opt/app/lib.
  return {QDir::cleanPath(foundation::Bundle::Main().directory() + QStringLiteral("/../lib/ostrel/services"))};
}

void SetServiceSearchPath(const QStringList& directories) {
  std::lock_guard lock(PathMutex());
  CustomPath() = directories;
}

namespace detail {

QString LocateService(const QString& name, foundation::Error* error) {
  if (!foundation::Bundle::IsPlainName(name)) {
    *error = foundation::Error::Posix(EINVAL);
    return {};
  }
  for (const QString& directory : ServiceSearchPath()) {
    foundation::Bundle bundle(directory + QLatin1Char('/') + name);
    if (!QFileInfo(bundle.directory()).isDir()) continue;
    // Without an "executable" entry the program has the service's own name.
    QString executable = bundle.infoDictionary().value(QStringLiteral("executable")).toString(name);
    QString program = bundle.pathForAuxiliaryExecutable(executable);
    // The first folder found decides: later directories are not tried, even when it lacks the
    // program.
    if (program.isEmpty()) {
      *error = foundation::Error::Posix(ENOENT);
      return {};
    }
    return program;
  }
  *error = foundation::Error::Posix(ENOENT);
  return {};
}

}  // namespace detail
}  // namespace ipc
