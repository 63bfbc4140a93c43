// vesk.ostrel.installer: the privileged install tool. Runs as root and serves the install
// service on /run/ostrel/installer.sock: on the socket its systemd unit hands down, or, where
// systemd does not run, on the path it binds itself. `--setup` installs and starts the tool,
// `--start` starts the installed one again (see RVInstallController.hpp).
#include <sys/stat.h>

#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <cstdlib>

#include "RVInstallTool/RVInstallController.hpp"
#include "RVInstallTool/RVInstallToolServer.hpp"
#include "Renova/RVInstallToolProtocols.hpp"
#include "ipc/listener.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--setup") return RVInstallToolSetup();
  if (argc == 2 && std::string_view(argv[1]) == "--start") return RVInstallToolStart();
  // The tool serves only as its setup or its unit starts it, never in a caller's session.
  if (argc != 1 || std::getenv("PKEXEC_UID")) {
    std::fprintf(stderr, "usage: vesk.ostrel.installer [--setup | --start]\n");
    return 2;
  }
  QCoreApplication application(argc, argv);
  QString executablePath = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));

  // Anyone may connect; what a caller may do is decided per call (polkit), and how long and
  // how often it may stay by RVInstallToolServer.
  auto everyone = [](const ipc::PeerCredentials&) { return true; };
  foundation::Error error;
  std::shared_ptr<ipc::Listener> listener;
  if (std::getenv("LISTEN_FDS")) {
    listener = ipc::Listener::SocketActivated(everyone, &error);
  } else {
    QByteArray folder = QFile::encodeName(kRVInstallToolSocket.section(QLatin1Char('/'), 0, -2));
    ::mkdir(folder.constData(), 0755);  // fails harmlessly when it exists
    listener = ipc::Listener::ListenOnPath(kRVInstallToolSocket, 0666, everyone, &error);
  }
  if (!listener) {
    std::fprintf(stderr, "vesk.ostrel.installer: cannot listen: %s\n", qPrintable(error.text()));
    return 1;
  }
  RVInstallToolServer server(*listener, executablePath);
  listener->Resume();
  return application.exec();
}
