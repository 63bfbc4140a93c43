#include "foundation/bundle.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <unistd.h>

namespace foundation {

namespace {

QString ExecutableDirectory() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return QCoreApplication::applicationDirPath();
  return QFileInfo(QString::fromLocal8Bit(path, length)).absolutePath();
}

}  // namespace

const Bundle& Bundle::Main() {
  static const Bundle* bundle = new Bundle(ExecutableDirectory());
  return *bundle;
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
