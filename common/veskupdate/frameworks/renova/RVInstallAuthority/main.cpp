// Ostrel Software Update: the install-authority program. The install service starts it when
// the privileged install tool does not answer:
//
//   "Ostrel Software Update" -uuid <UUID>      (descriptor 3: where the answer goes)
//
// A tool that was set up before and has only stopped is started again as root through pkexec
// (the polkit action vesk.ostrel.update.start, which asks no administrator: it copies
// nothing). Otherwise it has the tool of its own tree set up as root through pkexec (the
// polkit action vesk.ostrel.update.setup asks an administrator, and remembers the answer),
// checks that the tool now answers, and writes one JSON line to descriptor 3 (see
// RVInstallToolProtocols.hpp). The outcomes: approved (the tool answers), denied, cancelled
// at the prompt, or no answer within kRVAuthorityTimeout; only the first is a success, and
// only the line says so, never the exit status.
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <cerrno>
#include <cstdio>

#include "Renova/RVInstallToolProtocols.hpp"
#include "foundation/bundle.hpp"
#include "foundation/error.hpp"
#include "ipc/connection.hpp"
#include "process/run.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kAnswerDescriptor = 3;
const QString kInstalledHelpers = QStringLiteral("/opt/ostrel/current/lib/ostrel");
// The tool a setup placed (see RVInstallController.hpp).
const QString kInstalledTool = kRVInstalledRoot + QStringLiteral("/tool/lib/ostrel/") + kRVInstallToolLabel;

foundation::Error Posix(int code, const QString& text) { return foundation::Error(QStringLiteral("posix"), code, text); }

// The tool named by the first key of SMPrivilegedExecutables, in the helper folder of the
// tree that holds this program (<tree>/lib/ostrel/services/<service>/<this program>/).
QString ToolPath(foundation::Error* error) {
  const foundation::Bundle& bundle = foundation::Bundle::Main();
  QJsonObject executables = bundle.infoDictionary().value(QStringLiteral("SMPrivilegedExecutables")).toObject();
  QString label = executables.isEmpty() ? QString() : executables.keys().first();
  if (label.isEmpty() || !foundation::Bundle::IsPlainName(label)) {
    *error = Posix(EINVAL, QStringLiteral("Missing install tool label."));
    return {};
  }
  QString helpers = QFileInfo(bundle.directory() + QStringLiteral("/../../..")).canonicalFilePath();
  // The installed tree is named through its `current` link, the path the polkit action
  // names for pkexec.
  if (!helpers.isEmpty() && QFileInfo(kInstalledHelpers).canonicalFilePath() == helpers) helpers = kInstalledHelpers;
  QString path = helpers + QLatin1Char('/') + label;
  if (helpers.isEmpty() || !QFileInfo(path).isExecutable()) *error = Posix(ENOENT, QStringLiteral("The install tool is missing."));
  return path;
}

// pkexec's outcome as an error (none when `tool` ran and succeeded).
foundation::Error Pkexec(const QString& tool, const char* command) {
  process::Options options;
  options.path = "/usr/bin/pkexec";
  options.arguments = {tool.toStdString(), command};
  options.stdio = {process::Stdio::kNull, process::Stdio::kNull, process::Stdio::kInherit};
  process::RunResult run = process::RunToEnd(options, kRVAuthorityTimeout, 0);
  if (run.timedOut) return Posix(ETIMEDOUT, QStringLiteral("No answer to the authorization request in time."));
  if (!run.termination) return Posix(ENOENT, QStringLiteral("pkexec could not run: %1").arg(QString::fromStdString(run.error.text())));
  if (run.termination->reason != process::Termination::Reason::kExit)
    return Posix(EINTR, QStringLiteral("The authorization request ended abnormally."));
  switch (run.termination->status) {
    case 0:
      return {};
    case 126:
      return Posix(ECANCELED, QStringLiteral("The authorization request was cancelled."));
    case 127:
      return Posix(EACCES, QStringLiteral("Authorization denied."));
    default:
      return Posix(EIO, QStringLiteral("Setting up the install tool failed (status %1).").arg(run.termination->status));
  }
}

// True when the tool was set up before: its program in root's tree, owned by root.
bool ToolWasSetUp() {
  QFileInfo tool(kInstalledTool);
  return tool.isExecutable() && tool.ownerId() == 0;
}

foundation::Error InstallTool() {
  if (ToolWasSetUp() && !Pkexec(kInstalledTool, "--start") && RVInstallToolAnswers(kRVInstallToolSocket, 10s)) return {};
  foundation::Error error;
  QString tool = ToolPath(&error);
  if (error) return error;
  if ((error = Pkexec(tool, "--setup"))) return error;
  if (!RVInstallToolAnswers(kRVInstallToolSocket, 10s)) return Posix(EIO, QStringLiteral("The install tool does not answer after its setup."));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QStringList arguments = application.arguments();
  qsizetype at = arguments.indexOf(QStringLiteral("-uuid"));
  QUuid uuid = at >= 0 && at + 1 < arguments.size() ? QUuid(arguments.at(at + 1)) : QUuid();
  if (uuid.isNull() || ::fcntl(kAnswerDescriptor, F_GETFD) < 0) {
    // Nobody to answer: nothing is done.
    std::fprintf(stderr, "usage: Ostrel Software Update -uuid UUID (with the answer pipe as descriptor 3)\n");
    return 2;
  }
  foundation::Error error = InstallTool();
  QJsonObject answer{{QStringLiteral("uuid"), uuid.toString(QUuid::WithoutBraces)}};
  if (error) {
    answer.insert(QStringLiteral("error-localizedDescription"), error.localizedDescription());
    answer.insert(QStringLiteral("error-code"), error.code());
    std::fprintf(stderr, "[UpdateAuthority] Error installing tool: %s\n", qPrintable(error.text()));
  }
  QByteArray line = QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n';
  bool written = ::write(kAnswerDescriptor, line.constData(), line.size()) == line.size();
  return error || !written ? 1 : 0;
}
