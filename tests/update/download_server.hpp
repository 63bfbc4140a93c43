#pragma once
// The loopback HTTP(S) server of download_server.py, started by the test and gone with the
// object.
#include <QCoreApplication>
#include <QProcess>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <stdexcept>

#include "../test_paths.hpp"

namespace updatetest {

// The application whose main thread the framework's operations post to; made once.
inline void EnsureCoreApplication() {
  static int argc = 1;
  static char name[] = "update_test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

class TestServer {
 public:
  // `arguments`: the server's options (--tls CERT KEY, --root FOLDER).
  explicit TestServer(const QStringList& arguments = {}) {
    QString script = QString::fromUtf8(test_paths::kSourceDir) + "/tests/update/download_server.py";
    process_.start(QStringLiteral("python3"), QStringList{script} + arguments);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!process_.canReadLine() && std::chrono::steady_clock::now() < deadline) process_.waitForReadyRead(100);
    port_ = process_.readLine().trimmed().toInt();
    if (port_ == 0) throw std::runtime_error("the test server did not start");
  }
  ~TestServer() {
    process_.kill();
    process_.waitForFinished();
  }
  QUrl url(const QString& path, const QString& scheme = QStringLiteral("http")) const {
    return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(port_).arg(path));
  }

 private:
  QProcess process_;
  int port_ = 0;
};

}  // namespace updatetest
