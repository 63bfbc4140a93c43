#include "RVIsolatedVerify/RVIsolatedVerify.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "foundation/bundle.hpp"
#include "process/run.hpp"
#include "process/unique_fd.hpp"

namespace {

constexpr qint64 kAssessmentFailed = -67585;    // the tool did not exit by itself with 0
constexpr qint64 kAssessmentRejected = -67688;  // the tool's verdict is false
constexpr qint64 kAssessmentMalformed = -909;   // the tool's answer is not of the expected shape

// The platform's text for a status code that comes without a description of its own.
foundation::Error StatusError(qint64 code) {
  return foundation::Error(kRVOSStatusErrorDomain, code,
                           QStringLiteral("The operation couldn’t be completed. (OSStatus error %1.)").arg(code));
}

foundation::Error Malformed(const char* what) {
  return foundation::Error(kRVOSStatusErrorDomain, kAssessmentMalformed,
                           QStringLiteral("[verify] ostrel-assess: %1").arg(QString::fromLatin1(what)));
}

// The package at `url`, opened for the tool; empty when it is not a readable regular file.
process::UniqueFd OpenPackage(const QUrl& url) {
  if (!url.isLocalFile()) return {};
  QByteArray path = QFile::encodeName(url.toLocalFile());
  // Non-blocking, so a FIFO planted at the path cannot hold the service.
  process::UniqueFd fd(::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  return fd;
}

}  // namespace

QString RVIsolatedVerify::DefaultAssessTool() {
  return QDir::cleanPath(foundation::Bundle::Main().directory() + QStringLiteral("/../../ostrel-assess"));
}

RVIsolatedVerify::RVIsolatedVerify(QString assessTool, std::chrono::milliseconds timeout)
    : assessTool_(std::move(assessTool)), timeout_(timeout) {}

void RVIsolatedVerify::verifyPackageAtURL(const QUrl& url, Reply reply) {
  // A package the tool could not read fails as the tool would fail on it.
  process::UniqueFd package = OpenPackage(url);
  if (!package || !QDir::isAbsolutePath(assessTool_)) {
    reply(QString(), StatusError(kAssessmentFailed));
    return;
  }
  process::Options options;
  options.path = QFile::encodeName(assessTool_).toStdString();
  options.arguments = {"--assess", "--verbose", "--verbose", "--raw", "--type", "install", "/dev/fd/3"};
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  options.stdio = {process::Stdio::kNull, process::Stdio::kPipe, process::Stdio::kInherit};
  options.extraDescriptors = {package.get()};
  process::RunResult run = process::RunToEnd(options, timeout_, kMaximumAssessmentOutput);
  if (!run.succeeded()) {
    reply(QString(), StatusError(kAssessmentFailed));
    return;
  }

  QJsonParseError parseError;
  QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(run.output), &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    reply(QString(), foundation::Error(QStringLiteral("json"), parseError.error,
                                       QStringLiteral("%1 at offset %2").arg(parseError.errorString()).arg(parseError.offset)));
    return;
  }
  if (!document.isObject()) {
    reply(QString(), Malformed("root must be a dictionary"));
    return;
  }
  QJsonObject answer = document.object();
  QJsonValue verdict = answer.value(QStringLiteral("assessment:verdict"));
  if (!verdict.isBool()) {
    reply(QString(), Malformed("verdict must be a boolean"));
    return;
  }
  if (!verdict.toBool()) {
    reply(QString(), StatusError(kAssessmentRejected));
    return;
  }
  QJsonValue originator = answer.value(QStringLiteral("assessment:originator"));
  if (!originator.isString()) {
    reply(QString(), Malformed("originator must be a string"));
    return;
  }
  reply(originator.toString(), foundation::Error());
}
