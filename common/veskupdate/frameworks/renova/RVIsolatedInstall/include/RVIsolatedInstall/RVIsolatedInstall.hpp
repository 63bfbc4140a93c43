#pragma once
// The install service's object, one per framework connection. It installs nothing itself:
// it asks the privileged install tool (on its socket, which must belong to root) and, when
// the tool is missing, has the install-authority program set it up first; a tool that is
// there but busy is never set up again (see RVInstallToolProbe). While the
// tool installs, the installer lines it relays become task progress for the framework.
//
// The service opens the package the framework named (as the framework's user) and hands the
// tool only the open descriptor; the tool verifies and installs its own copy.
//
// An installer that failed is told as it ended (see RVIsolatedInstallErrorDomain).
//
// Its information list names the tool's label (SMPrivilegedExecutables, first key) and the
// authority program (RVInstallAuthorityApp), a folder of that name beside the service's
// program holding a program of that name.
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QUuid>
#include <chrono>
#include <memory>
#include <mutex>

#include "RVIsolatedInstall/RVLineReader.hpp"
#include "Renova/RVIsolatedProtocols.hpp"
#include "ipc/queue.hpp"

// One installer line, as the service reads it.
struct RVInstallerLine {
  enum class Kind { kIgnored, kPercent, kStatus, kPhase };
  Kind kind = Kind::kIgnored;
  qint64 percent = 0;
  // Trimmed; null when nothing is left.
  QString text;
};
RVInstallerLine RVParseInstallerLine(const QString& line);

class RVIsolatedInstall final : public RVIsolatedInstallProtocol, public std::enable_shared_from_this<RVIsolatedInstall> {
 public:
  struct Configuration {
    QJsonObject info;       // the service's information list
    QString bundle;         // the folder that holds the service's program
    QString toolSocket;     // where the tool listens
    std::chrono::milliseconds authorityTimeout;
    // How long a tool that is there but busy is asked again before the request says so.
    std::chrono::milliseconds busyPatience = std::chrono::seconds(10);
  };
  static Configuration DefaultConfiguration();

  RVIsolatedInstall(std::shared_ptr<RVIsolatedServiceProtocol> client, Configuration configuration = DefaultConfiguration());

  // Both run on the object's own worker, one after another, so that the connection's queue
  // stays free to learn that the framework has gone (and cancel).
  void requestAuthorityWithIdentifier(const QUuid& identifier, Reply reply) override;
  void installWithFile(const QByteArray& bookmark, const QUuid& identifier, const QString& announcedVersion,
                       Reply withReply) override;

  // Ends a pending authority wait at once (the framework has gone).
  void cancel();

 private:
  QString toolLabel() const;
  foundation::Error runAuthority(const QUuid& identifier);
  foundation::Error requestAuthority(const QUuid& identifier);
  foundation::Error install(const QByteArray& bookmark, const QUuid& identifier, const QString& announcedVersion);

  std::shared_ptr<RVIsolatedServiceProtocol> client_;
  Configuration configuration_;
  std::shared_ptr<ipc::Queue> worker_ = ipc::Queue::Serial("install");
  std::mutex lock_;
  int pendingAuthority_ = -1;  // eventfd that ends the wait
  bool cancelled_ = false;
};
