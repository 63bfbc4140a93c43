#pragma once
// The contract between the install service and the privileged install tool, and between
// the install service and the install-authority program: the single source for both sides.
//
// The tool (label vesk.ostrel.installer) runs as root and listens on kRVInstallToolSocket;
// the service connects there (ipc::Connection::ToPath, requiring a root peer). Service to
// tool, each answered exactly once:
//   "compatibleVersionWithReply:"                     []              reply [int version]
//   "installPackageFile:identifier:withReply:"        [file, uuid, version?]
//                                                                     reply [int reason, int status, error]
//   "removeToolWithReply:"                            []              reply [error]
// Tool to service, one-way, on the same connection, before the reply of the install call:
//   "installWithIdentifier:didBeginWithProcessIdentifier:stdOut:stdErr:"
//                                                     [uuid, int pid, file, file]
// file = a descriptor (ipc::Message::AddDescriptor): the package, open for reading; the
// installer's relayed standard output and standard error, read ends. A reason is 1 (the
// installer exited; status = its exit status) or 2 (a signal ended it; status = the signal);
// 0 with an error when it never ran. The version, when sent, is the release the caller
// announced: the installer refuses a package signed as another (exit status 9).
// After an installer that did not exit with 0, the caller reads what is installed from
// <kRVInstalledRoot>/current itself rather than judging by the status.
//
// Installer lines on the relayed standard output, one per line, at most kRVInstallerLineLimit
// bytes each:  "installer:%<0-100>", "installer:STATUS:<text>", "installer:PHASE:<text>".
//
// The authority program is started as `<program> -uuid <UUID>` with the write end of a pipe
// as descriptor 3, on which it answers with one JSON line: {"uuid": "<UUID>"} when the tool
// is available, or with "error-code" (number) and "error-localizedDescription" (text) added
// when it is not.
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "foundation/error.hpp"
#include "ipc/connection.hpp"

inline const QString kRVInstallToolLabel = QStringLiteral("vesk.ostrel.installer");
inline const QString kRVInstallToolSocket = QStringLiteral("/run/ostrel/installer.sock");
// The installed tree: versions/<version>/ and the link `current` naming the one that runs.
inline const QString kRVInstalledRoot = QStringLiteral("/opt/ostrel");
// The polkit action a caller of the tool must hold to install or remove.
inline const QString kRVInstallToolAction = QStringLiteral("vesk.ostrel.update.install");
inline constexpr qint64 kRVInstallToolVersion = 1;
inline constexpr std::size_t kRVInstallerLineLimit = 4096;

// How long each wait may last: the authority step (the person at the prompt), an
// installation from start to end.
inline constexpr std::chrono::minutes kRVAuthorityTimeout{5};
inline constexpr std::chrono::minutes kRVInstallTimeout{15};

namespace RVInstallToolWire {
inline const QString kCompatibleVersionSelector = QStringLiteral("compatibleVersionWithReply:");
inline const QString kInstallPackageSelector = QStringLiteral("installPackageFile:identifier:withReply:");
inline const QString kRemoveToolSelector = QStringLiteral("removeToolWithReply:");
inline const QString kDidBeginSelector =
    QStringLiteral("installWithIdentifier:didBeginWithProcessIdentifier:stdOut:stdErr:");
}  // namespace RVInstallToolWire

// Termination reasons, as the platform numbers them.
inline constexpr qint64 RVTaskTerminationReasonExit = 1;
inline constexpr qint64 RVTaskTerminationReasonUncaughtSignal = 2;

// The percentage of an installer line, from the text after "installer:%": a decimal number
// in 0 to 100, its fraction dropped ("37.5" is 37); nothing for anything else (a sign, a
// larger number, an exponent, text), so no reader turns an out-of-range number into one.
std::optional<int> RVInstallerPercent(std::string_view text);

// The name of signal `number` ("SIGBUS"), or "signal <number>" for one without a name.
QString RVSignalName(qint64 number);

// The version the installed tree's `current` link names (<root>/current -> versions/<v>);
// null when there is none or the link is not of that form.
QString RVInstalledVersion(const QString& root = kRVInstalledRoot);

// A connection to the tool on `socket` that only a root peer may answer.
std::shared_ptr<ipc::Connection> RVInstallToolConnection(const QString& socket = kRVInstallToolSocket);
// True when the tool on `socket` answers its version call within `quietLimit` (any number
// counts: the version is not compared); otherwise false with the connection's error.
bool RVInstallToolAnswers(const QString& socket, std::chrono::milliseconds quietLimit, foundation::Error* error = nullptr);

// Whether the tool is there, told apart from whether it answers: missing when nothing of
// root's listens on `socket` (no socket file, nobody accepting, another user's socket), busy
// when root's tool is there but does not answer in `quietLimit` (it closed the connection
// unserved because its places are taken, or it is stuck). Only a missing tool is set up.
enum class RVInstallToolPresence { kAnswers, kBusy, kMissing };
RVInstallToolPresence RVInstallToolProbe(const QString& socket, std::chrono::milliseconds quietLimit);
