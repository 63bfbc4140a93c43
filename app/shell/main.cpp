// Ostrel: one instance per session. A later start hands what it was given to the running
// one and ends:
//   Ostrel                 shows the running instance, or starts with the last session
//   Ostrel --serve DIR…    a site for each folder
//   Ostrel FILE…           the site documents
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QIcon>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "VOAppDelegate.hpp"
#include "VOAppearanceSavvyWebView.hpp"
#include "foundation/error.hpp"
#include "ui/action_router.hpp"
#include "ui/appearance.hpp"
#include "ui/application_bus.hpp"
#include "ui/main_window_tracker.hpp"

namespace {

// SIGTERM and SIGINT (the session ending, Ctrl-C in a terminal) quit as the menu does.
int signalPipe[2] = {-1, -1};

void NoteSignal(int) {
  const char byte = 1;
  (void)!::write(signalPipe[1], &byte, 1);
}

void QuitOnSignals(VOAppDelegate* delegate) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, delegate);
  QObject::connect(notifier, &QSocketNotifier::activated, delegate, [delegate] {
    char byte;
    (void)!::read(signalPipe[0], &byte, 1);
    delegate->terminate();
  });
  struct sigaction action = {};
  action.sa_handler = NoteSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// Every dashboard comes from a service on this computer and runs the same page: one renderer
// process serves them all, instead of one per window (each costs tens of megabytes). The
// engine reads these flags when it starts; flags a person set come first and stay.
void ShareOneRenderer() {
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  for (const char* flag : {"--process-per-site", "--renderer-process-limit=1"}) {
    const QByteArray name = QByteArray(flag).split('=').first();
    if (!flags.contains(name)) flags += (flags.isEmpty() ? "" : " ") + QByteArray(flag);
  }
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

// With OSTREL_HEARTBEAT_MS set, a timer of that period runs on the main thread and once a
// second the longest time between two of its ticks beyond the period goes to standard error
// ("heartbeat: longest stall N ms"): how long the window could not answer, for benchmarks.
void StartHeartbeat(QObject* owner) {
  bool ok = false;
  const int period = qEnvironmentVariableIntValue("OSTREL_HEARTBEAT_MS", &ok);
  if (!ok || period < 1) return;
  struct Beat {
    QElapsedTimer sinceTick, sinceReport;
    qint64 longest = 0;
  };
  auto beat = std::make_shared<Beat>();
  beat->sinceTick.start();
  beat->sinceReport.start();
  auto* timer = new QTimer(owner);
  QObject::connect(timer, &QTimer::timeout, owner, [beat, period] {
    beat->longest = std::max(beat->longest, beat->sinceTick.restart() - period);
    if (beat->sinceReport.elapsed() < 1000) return;
    std::fprintf(stderr, "heartbeat: longest stall %lld ms\n", static_cast<long long>(beat->longest));
    std::fflush(stderr);
    beat->longest = 0;
    beat->sinceReport.restart();
  });
  timer->start(period);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication::setOrganizationName(QStringLiteral("vesk"));
  QApplication::setApplicationName(QStringLiteral("Ostrel"));
  QApplication::setApplicationVersion(QStringLiteral(OSTREL_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("vesk.ostrel"));
  VOAppearanceSavvyWebView::PrepareApplication();
  ShareOneRenderer();
  QApplication application(argc, argv);
  QApplication::setWindowIcon(QIcon::fromTheme(
      QStringLiteral("vesk.ostrel"),
      QIcon(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/icons/hicolor/scalable/apps/vesk.ostrel.svg"))));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Publishes folders as web sites."));
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addOption({QStringLiteral("serve"), QStringLiteral("Publish the folders given as arguments.")});
  parser.addPositionalArgument(QStringLiteral("paths"), QStringLiteral("Folders to publish, or site documents to open."),
                               QStringLiteral("[PATH…]"));
  parser.process(application);
  const QList<QUrl> urls = ui::ApplicationBus::UrlsFromArguments(parser.positionalArguments(), QDir::currentPath());
  // With --serve every path is a folder to publish: a file among them is refused as one.
  const bool serve = parser.isSet(QStringLiteral("serve"));

  ui::ApplicationBus bus(QStringLiteral("vesk.ostrel"));
  foundation::Error error;
  switch (bus.registerApplication(&error)) {
    case ui::ApplicationBus::Role::Secondary:
      if (bus.forward(urls, &error, 10000, {{QLatin1String(VOAppDelegate::kServeOption), serve}})) return 0;
      if (error.code() == ui::ApplicationBus::kRefused) {
        for (const QString& reason : error.localizedDescription().split(u'\n'))
          std::fprintf(stderr, "Ostrel: %s\n", qPrintable(reason));
        return 1;
      }
      std::fprintf(stderr, "Ostrel: the running instance did not answer: %s\n", qPrintable(error.localizedDescription()));
      return 1;
    case ui::ApplicationBus::Role::Unavailable:
      std::fprintf(stderr, "Ostrel: no session bus (%s); this instance runs on its own.\n",
                   qPrintable(error.localizedDescription()));
      break;
    case ui::ApplicationBus::Role::Primary:
      break;
  }

  // Light or dark as the desktop prefers, before the first window shows.
  ui::Appearance appearance;
  ui::ActionRouter router;
  VOAppDelegate delegate(&router);
  delegate.applicationWillFinishLaunching();
  bus.setOpenHandler([&](const QList<QUrl>& opened, const QVariantMap& options) {
    return delegate.openURLs(opened, options.value(QLatin1String(VOAppDelegate::kServeOption)).toBool());
  });
  bus.setActivateHandler([&](const QVariantMap&) { delegate.reopen(); });
  // The menu's actions by name ("showActivity", "terminate"), as `gapplication action` sends.
  bus.setActionHandler([&](const QString& name, const QVariantList&, const QVariantMap&) {
    return router.action(name) && router.sendAction(name, router.action(name));
  });
  QuitOnSignals(&delegate);
  // Closing the last window quits the way the menu does, keeping the session's state.
  QApplication::setQuitOnLastWindowClosed(false);
  QObject::connect(&application, &QApplication::lastWindowClosed, &delegate, &VOAppDelegate::terminate);

  StartHeartbeat(&delegate);
  delegate.restoreSession(urls, serve);
  QTimer::singleShot(0, &delegate, &VOAppDelegate::applicationDidFinishLaunching);
  return application.exec();
}
