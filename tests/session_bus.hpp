#pragma once
// A private session bus for tests that talk D-Bus: a dbus-daemon of the test's own, with
// connections to it and programs (gdbus, children) run against it while the test's event
// loop keeps serving.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "foundation/event_loop.hpp"

// A session bus of the test's own, and the environment that points a program at it.
class SessionBus {
 public:
  SessionBus() {
    daemon_.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address"});
    EXPECT_TRUE(WaitFor([&] { return daemon_.canReadLine(); }, 10000)) << "dbus-daemon gave no address";
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    environment_ = QProcessEnvironment::systemEnvironment();
    environment_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
  }
  ~SessionBus() {
    for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
    daemon_.kill();
    daemon_.waitForFinished();
  }
  QString address() const { return address_; }
  // The environment that points a program at this bus.
  const QProcessEnvironment& environment() const { return environment_; }
  // A connection of its own to this bus (a name is one connection per process).
  QDBusConnection connect(const QString& name) {
    names_.append(name + u' ' + address_);
    return QDBusConnection::connectToBus(address_, names_.last());
  }

  // Runs `program` against this bus while the event loop keeps serving; its exit code, and
  // its standard error in `errors`.
  int run(const QString& program, const QStringList& arguments, QString* errors = nullptr) {
    QProcess process;
    process.setProcessEnvironment(environment_);
    process.start(program, arguments);
    if (!WaitFor([&] { return process.state() == QProcess::NotRunning; }, 20000)) {
      process.kill();
      process.waitForFinished();
      return -1;
    }
    if (errors) *errors = QString::fromUtf8(process.readAllStandardError());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  }
  int gdbus(const QString& method, const QStringList& arguments, QString* errors = nullptr) {
    return run(QStringLiteral("gdbus"), QStringList{"call", "--session", "--dest", "vesk.ostrel", "--object-path",
                                                    "/vesk/ostrel", "--method", "org.freedesktop.Application." + method} +
                                            arguments,
               errors);
  }

 private:
  QProcess daemon_;
  QString address_;
  QStringList names_;
  QProcessEnvironment environment_;
};
