#pragma once
// Helpers for the domain-reach tests: the stand-in client (client_standin.cpp) runs through
// the real task runner as the task service vesk.framework.ostrel.client found in
// build/tests/ostrel-services; a script file tells it what to print on each run.
#include <QFile>
#include <QTemporaryDir>

#include "VeskOstrel/VeskOstrelNetworkController.hpp"
#include "foundation/user_defaults.hpp"
#include "ipc/connection.hpp"
#include "task_support.hpp"

inline void UseStandInServices() {
  QString build = BuildDirectory();
  ipc::SetServiceSearchPath({build + QStringLiteral("/tests/ostrel-services"), build + QStringLiteral("/lib/ostrel/services")});
}

// A script for the stand-in, named by the user default ostrelID (the customer identifier
// the controller passes), with sections per run separated by "---".
class StandInScript {
 public:
  explicit StandInScript(const QString& text) : path_(directory_.filePath(QStringLiteral("script"))) {
    QFile file(path_);
    if (file.open(QIODevice::WriteOnly)) file.write(text.toUtf8());
    foundation::UserDefaults::Standard().setObject(QLatin1String(VeskOstrelNetworkController::kCustomerIdentifierKey), path_);
  }
  // The number of runs so far (each appends its arguments to SCRIPT.runs).
  int Runs() const { return Arguments().size(); }
  QStringList Arguments() const {
    QFile file(path_ + QStringLiteral(".runs"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  const QString& path() const { return path_; }

 private:
  QTemporaryDir directory_;
  QString path_;
};

inline void SetMockLines(const QString& lines) {
  foundation::UserDefaults::Standard().setObject(QLatin1String(VeskOstrelNetworkController::kMockKey), lines);
}
inline void RemoveMockLines() {
  foundation::UserDefaults::Standard().removeObject(QLatin1String(VeskOstrelNetworkController::kMockKey));
}
