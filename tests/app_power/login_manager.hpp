#pragma once
// A private bus and a fake login manager on it, for tests of the power controller and of
// what shows it. Needs test_paths::kTestScripts: this folder, with bus.conf and
// fake_login_manager.py.
#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>

#include "../foundation/event_loop.hpp"
#include "../test_paths.hpp"

// A private bus and the fake login manager on it. The bus is what DBUS_SYSTEM_BUS_ADDRESS
// names for this process, so the controller's default bus is this one.
class LoginManager {
 public:
  explicit LoginManager(int refuse = 0) {
    bus_.setProgram("dbus-daemon");
    bus_.setArguments({"--config-file=" + QString::fromUtf8(test_paths::kTestScripts) + "/bus.conf", "--nofork",
                       "--print-address"});
    bus_.start();
    EXPECT_TRUE(WaitFor([&] { return bus_.canReadLine(); }, 10000)) << "dbus-daemon gave no address";
    address_ = QString::fromUtf8(bus_.readLine()).trimmed();
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address_.toUtf8());

    QStringList arguments{QString::fromUtf8(test_paths::kTestScripts) + "/fake_login_manager.py"};
    if (refuse) arguments << "--refuse" << QString::number(refuse);
    fake_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    fake_.start("/usr/bin/python3", arguments);
    EXPECT_TRUE(WaitFor([&] { return lines().contains("ready"); }, 10000)) << "the fake login manager did not start";
  }
  ~LoginManager() {
    for (QProcess* process : {&fake_, &bus_}) {
      process->kill();
      process->waitForFinished();
    }
  }

  // Every line the fake reported so far.
  const QStringList& lines() {
    while (fake_.canReadLine()) lines_.append(QString::fromUtf8(fake_.readLine()).trimmed());
    return lines_;
  }
  QStringList linesStarting(const QString& word) {
    QStringList found;
    for (const QString& line : lines())
      if (line.startsWith(word + ' ')) found.append(line);
    return found;
  }
  // Waits until the fake has reported `count` lines that start with `word`.
  bool waitFor(const QString& word, int count) {
    return WaitFor([&] { return linesStarting(word).size() >= count; }, 10000);
  }

 private:
  QProcess bus_;
  QProcess fake_;
  QString address_;
  QStringList lines_;
};
