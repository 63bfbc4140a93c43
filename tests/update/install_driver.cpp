// The user side of the installation test, run as an unprivileged user:
//
//   install_driver check <feed URL> <running version> <services folder>
//       "Check for Updates…" as the application runs it; prints each change of step and of
//       the progress line, then exits 0 installed, 3 up to date, 1 failed.
//   install_driver install <package file> <services folder>
//       hands the package straight to the install step; exits 0 installed, 1 failed.
//
// Output lines: "step <name>", "progress <text>", "error <domain> <code> <text>".
#include <QCoreApplication>
#include <QMetaEnum>
#include <QTimer>
#include <cstdio>

#include "Renova/RVUpdateInstall.hpp"
#include "VOUpdateController.hpp"
#include "ipc/connection.hpp"

namespace {

void Print(const QString& line) {
  std::printf("%s\n", qPrintable(line));
  std::fflush(stdout);
}

void PrintError(const foundation::Error& error) {
  Print(QStringLiteral("error %1 %2 %3").arg(error.domain()).arg(error.code()).arg(error.localizedDescription()));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QStringList arguments = application.arguments();
  if (arguments.size() == 5 && arguments[1] == "check") {
    ipc::SetServiceSearchPath({arguments[4]});
    VOUpdateController controller(QUrl(arguments[2]), arguments[3]);
    QString last;
    QObject::connect(&controller, &VOUpdateController::stepChanged, [&](VOUpdateController::Step step) {
      Print(QStringLiteral("step ") + QMetaEnum::fromType<VOUpdateController::Step>().valueToKey(int(step)));
      if (!controller.isRunning()) {
        if (controller.error()) PrintError(controller.error());
        application.exit(step == VOUpdateController::Step::kInstalled ? 0 : step == VOUpdateController::Step::kUpToDate ? 3 : 1);
      }
    });
    QObject::connect(&controller, &VOUpdateController::progressChanged, [&] {
      if (controller.localizedProgress() != last) Print(QStringLiteral("progress ") + (last = controller.localizedProgress()));
    });
    QTimer::singleShot(0, &controller, &VOUpdateController::checkForUpdates);
    return application.exec();
  }
  if (arguments.size() == 4 && arguments[1] == "install") {
    ipc::SetServiceSearchPath({arguments[3]});
    std::unique_ptr<RVUpdateInstall> install;
    QTimer::singleShot(0, [&] {
      install = RVUpdateInstall::installWithFileURL(QUrl::fromLocalFile(arguments[2]), nullptr, [&](const foundation::Error& error) {
        if (error) PrintError(error);
        application.exit(error ? 1 : 0);
      });
      QObject::connect(install.get(), &RVUpdateInstall::localizedProgressChanged,
                       [&] { Print(QStringLiteral("progress ") + install->localizedProgress()); });
    });
    return application.exec();
  }
  std::fprintf(stderr, "usage: install_driver check FEED VERSION SERVICES | install FILE SERVICES\n");
  return 2;
}
