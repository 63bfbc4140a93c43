/*
 * Finds files that belong to the running program or to a shared library by reducing either one to
 * a directory and looking names up there. The program's directory comes from its executable's
 * path, a library's from the path the dynamic linker reports for an address inside it.
 */
#include "foundation/bundle.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <dlfcn.h>
#include <unistd.h>

namespace foundation {

namespace {

QString ExecutableDirectory() {
  char path[4096];
  // readlink does not terminate what it writes, so the length alone bounds the text.
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return QCoreApplication::applicationDirPath();
  return QFileInfo(QString::fromLocal8Bit(path, length)).absolutePath();
}

}  // namespace

const Bundle& Bundle::Main() {
  // Never deleted, so the reference stays valid while static objects are destroyed at exit.
  static const Bundle* bundle = new Bundle(ExecutableDirectory());
  return *bundle;
}

Bundle Bundle::ForLibraryContaining(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return Main();
  QFileInfo library(QString::fromLocal8Bit(info.dli_fname));
  QString name = library.fileName();
  if (!name.startsWith(QLatin1String("lib")) || !name.contains(QLatin1String(".so"))) return Main();
  // For /opt/app/libnet.so.2, ".so" is at index 6, so mid(3, 3) gives "net" and the directory
  // /opt/app/net.
  name = name.mid(3, name.indexOf(QLatin1String(".so")) - 3);
  return Bundle(library.absolutePath() + QLatin1Char('/') + name);
}

Bundle::Bundle(QString directory) : directory_(std::move(directory)) {}

QJsonObject Bundle::infoDictionary() const {
  QFile file(directory_ + QStringLiteral("/Info.json"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

bool Bundle::IsPlainName(const QString& name) {
  return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
         !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

QString Bundle::pathForAuxiliaryExecutable(const QString& name) const {
  if (!IsPlainName(name)) return {};
  QFileInfo info(directory_ + QLatin1Char('/') + name);
  if (!info.isFile() || !info.isExecutable()) return {};
  return info.absoluteFilePath();
}

}  // namespace foundation
