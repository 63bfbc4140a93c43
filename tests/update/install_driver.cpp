// The user side of the installation test, run as an unprivileged user:
//
//   install_driver check <feed URL> <running version> <services folder>
//       "Check for Updates…" as the application runs it; prints each change of step and of
//       the progress line, then exits 0 installed, 3 up to date, 1 failed.
//   install_driver window <feed URL> <running version> <services folder> <screenshot.png> [hold ms]
//       the same through the progress window; prints each title it shows and saves a
//       screenshot of the window as it ends (a failure with its details open), then keeps the
//       window up for `hold ms` (none by default) for a picture of the whole screen.
//   install_driver install <package file> <services folder>
//       hands the package straight to the install step; exits 0 installed, 1 failed.
//   install_driver refuse <package file> <seconds>
//       one connection to the install tool, asking it to install the package every second
//       for up to <seconds>; prints "closed after <ms>" when the tool closes the connection
//       (exit 0), or "still open" (exit 1).
//
// Output lines: "step <name>", "progress <text>", "details <line>" (after a failure, the
// window's folded details), "error <domain> <code> <text>".
#include <QApplication>
#include <QLabel>
#include <QMetaEnum>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <QCborArray>
#include <QFile>
#include <QUuid>

#include "Renova/RVInstallToolProtocols.hpp"
#include "Renova/RVUpdateInstall.hpp"
#include "VOUpdateController.hpp"
#include "VOUpdateWindowController.hpp"
#include "ipc/connection.hpp"
#include "process/unique_fd.hpp"

namespace {

void Print(const QString& line) {
  std::printf("%s\n", qPrintable(line));
  std::fflush(stdout);
}

void PrintError(const foundation::Error& error) {
  Print(QStringLiteral("error %1 %2 %3").arg(error.domain()).arg(error.code()).arg(error.localizedDescription()));
}

}  // namespace

int Exit(const VOUpdateController& controller) {
  if (controller.error()) PrintError(controller.error());
  if (!controller.details().isEmpty())
    for (const QString& line : controller.details().split(QLatin1Char('\n'))) Print(QStringLiteral("details ") + line);
  VOUpdateController::Step step = controller.step();
  return step == VOUpdateController::Step::kInstalled ? 0 : step == VOUpdateController::Step::kUpToDate ? 3 : 1;
}

int Window(QApplication& application, const QStringList& arguments) {
  ipc::SetServiceSearchPath({arguments[4]});
  VOUpdateController controller(QUrl(arguments[2]), arguments[3]);
  VOUpdateWindowController window(&controller);
  auto* title = window.findChild<QLabel*>(QStringLiteral("title"));
  QString shown;
  auto record = [&] {
    if (title->text() != shown) Print(QStringLiteral("title ") + (shown = title->text()));
  };
  QObject::connect(&controller, &VOUpdateController::stepChanged, &window, [&] {
    record();
    if (controller.isRunning()) return;
    // A failure is photographed with its details open, as a person asking for help shows it.
    if (auto* details = window.findChild<QToolButton*>(QStringLiteral("detailsButton")); details && details->isVisible())
      details->click();
    // Let the window draw its last state before it is photographed.
    QTimer::singleShot(300, &window, [&] {
      QPixmap shot = window.screen()->grabWindow(window.winId());
      if (shot.isNull() || !shot.save(arguments[5])) Print(QStringLiteral("error screenshot not saved"));
      int status = Exit(controller);
      QTimer::singleShot(arguments.size() > 6 ? arguments[6].toInt() : 0, &window, [&application, status] { application.exit(status); });
    });
  }, Qt::QueuedConnection);
  QTimer::singleShot(0, &window, [&] {
    window.checkForUpdates();
    record();
  });
  return application.exec();
}

// Sends the tool a refused call every second on one connection until the tool closes it.
int Refuse(const QStringList& arguments) {
  auto connection = RVInstallToolConnection();
  std::atomic<bool> closed{false};
  connection->SetInterruptionHandler([&] { closed = true; });
  connection->SetInvalidationHandler([&] { closed = true; });
  connection->Resume();
  auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  while (elapsed() < arguments[3].toLongLong() * 1000) {
    process::UniqueFd package(::open(QFile::encodeName(arguments[2]).constData(), O_RDONLY | O_CLOEXEC));
    ipc::Message call, reply;
    QCborValue placeholder = call.AddDescriptor(std::move(package));
    call.arguments = QCborArray{placeholder, QCborValue(QUuid::createUuid())};
    foundation::Error error = connection->SendSync(RVInstallToolWire::kInstallPackageSelector, std::move(call), &reply,
                                                   std::chrono::seconds(30));
    if (closed || error) {
      Print(QStringLiteral("closed after %1").arg(elapsed()));
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  Print(QStringLiteral("still open"));
  connection->Invalidate();
  return 1;
}

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QStringList arguments = application.arguments();
  if (arguments.size() == 4 && arguments[1] == "refuse") return Refuse(arguments);
  if ((arguments.size() == 6 || arguments.size() == 7) && arguments[1] == "window") return Window(application, arguments);
  if (arguments.size() == 5 && arguments[1] == "check") {
    ipc::SetServiceSearchPath({arguments[4]});
    VOUpdateController controller(QUrl(arguments[2]), arguments[3]);
    QString last;
    QObject::connect(&controller, &VOUpdateController::stepChanged, [&](VOUpdateController::Step step) {
      Print(QStringLiteral("step ") + QMetaEnum::fromType<VOUpdateController::Step>().valueToKey(int(step)));
      if (!controller.isRunning()) application.exit(Exit(controller));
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
