#pragma once
// The install tool's object for one connection from the install service (see
// RVInstallToolProtocols.hpp for the wire form).
//
// Anyone on the computer may connect and ask for the tool's version; installing and removing
// need the polkit action kRVInstallToolAction for the connecting process, asked once per
// connection (RVInstallToolServer closes connections that never get it). Only a regular
// file open for reading is taken as the package. An installation runs the installer of the
// tool's own folder (ostrel-install) as a child with the package as its descriptor 3, reads
// the child's output itself and relays the installer lines to the caller through a pipe it
// never waits on, and ends the child after kRVInstallTimeout. The call's queue is blocked
// meanwhile; other connections are served on their own.
#include <QString>
#include <QUuid>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "RVInstallTool/RVAuthorizationCheck.hpp"
#include "foundation/error.hpp"
#include "ipc/connection.hpp"
#include "process/unique_fd.hpp"

class RVInstallController : public std::enable_shared_from_this<RVInstallController> {
 public:
  // `executablePath`: the tool's own program; the installer is the ostrel-install beside it.
  RVInstallController(QString executablePath, std::weak_ptr<ipc::Connection> connection);

  // Exports the tool's methods on `connection` (before Resume).
  void Export(ipc::Connection& connection);

  struct Termination {
    qint64 reason = 0;
    qint64 status = 0;
    foundation::Error error;
  };
  qint64 compatibleVersion() const;
  // `announcedVersion`: the release the caller was told it installs; a package signed as
  // another one is refused (empty: no release was announced).
  Termination installPackageFile(process::UniqueFd file, const QUuid& identifier, const QString& announcedVersion = {});
  foundation::Error removeTool();

  const QString& executablePath() const { return executablePath_; }

  // True once a call of this connection was authorised, and while an install or remove call
  // is being answered (its authorization may wait for the person).
  bool keepsConnection() const;
  // Runs after each install or remove call that was not authorised.
  void SetUnauthorisedCallEndedHandler(std::function<void()> handler);

 private:
  // Counts an install or remove call while it runs.
  class Call;
  // The caller's authorization, asked of polkit once per connection.
  foundation::Error authorize();

  QString executablePath_;
  std::weak_ptr<ipc::Connection> connection_;
  std::mutex lock_;
  std::optional<RVAuthorizationResult> authorization_;
  std::atomic<bool> authorised_{false};
  std::atomic<int> calls_{0};
  std::function<void()> unauthorisedCallEnded_;
};

// The tool's setup, run as root through the authority program's pkexec: copies the tool,
// its installer and the keys of its tree into the tool's own root-owned tree and starts it
// (through its systemd socket unit where systemd runs, else as a daemon of its own). Returns
// the exit status: 0 once the tool answers on its socket.
int RVInstallToolSetup();
// Starts the tool that was set up before and has stopped (killed, or a computer without
// systemd restarted), run as root through pkexec by the authority program; nothing is
// copied, so no administrator needs to approve it. Returns 0 once the tool answers.
int RVInstallToolStart();

// Where the set-up tool lives.
inline const QString kRVInstallToolTree = QStringLiteral("/opt/ostrel/tool");
