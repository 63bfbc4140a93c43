// An activity copied to a real X clipboard, read back by another X client (xclip), on an X
// server that the test starts for itself. Skips (77) when Xvfb or xclip is missing.
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "VeskActivity/VeskActivity.hpp"
#include "foundation/pasteboard.hpp"

namespace {

// An Xvfb on a free display number, which it reports on a pipe once it accepts clients.
struct XServer {
  pid_t pid = -1;
  QString display;

  bool Start(QString* why) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(ready[1], 3);  // dup2 clears close-on-exec on the copy
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24", nullptr);
      ::_exit(127);
    }
    ::close(ready[1]);
    QByteArray number;
    QElapsedTimer timer;
    timer.start();
    while (!number.endsWith('\n') && timer.elapsed() < 20'000) {
      pollfd waiting{ready[0], POLLIN, 0};
      if (::poll(&waiting, 1, 200) <= 0) continue;
      char buffer[16];
      const ssize_t got = ::read(ready[0], buffer, sizeof buffer);
      if (got <= 0) break;
      number.append(buffer, got);
    }
    ::close(ready[0]);
    if (!number.endsWith('\n')) {
      *why = QStringLiteral("Xvfb did not start");
      return false;
    }
    display = u':' + QString::fromLatin1(number.trimmed());
    return true;
  }

  ~XServer() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace

class ActivityClipboardTest : public QObject {
  Q_OBJECT

 private slots:
  void activityWithTwoEntriesReadsBackAsThreeLines() {
    VeskActivity activity("activity.write", "write");
    activity.updateStatus("Writing %@", {"site.vesk"});
    activity.completeWithResult("Written");
    QMimeData* data = new QMimeData;
    foundation::WriteToMimeData(activity, *data);
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);

    // xclip asks this process for the text, so the event loop keeps running while it reads.
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {"-o", "-selection", "clipboard"});
    QTRY_VERIFY_WITH_TIMEOUT(xclip.state() == QProcess::NotRunning, 15'000);
    QCOMPARE(xclip.exitCode(), 0);
    const QString text = QString::fromUtf8(xclip.readAllStandardOutput());
    const QStringList lines = text.split(u'\n');
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[0].startsWith(QStringLiteral("* ")), qPrintable(lines[0]));
    QCOMPARE(lines[0], QStringLiteral("* Saving\twrite"));
    QVERIFY(lines[1].endsWith(QStringLiteral("\tWriting site.vesk")));
    QVERIFY(lines[2].endsWith(QStringLiteral("\tWritten")));
    QCOMPARE(text, activity.pasteboardString());
  }
};

int main(int argc, char** argv) {
  if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
      QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty()) {
    std::puts("SKIP: Xvfb and xclip are needed");
    return 77;
  }
  XServer server;
  QString why;
  if (!server.Start(&why)) {
    std::printf("SKIP: %s\n", qPrintable(why));
    return 77;
  }
  qputenv("DISPLAY", server.display.toLocal8Bit());
  qputenv("QT_QPA_PLATFORM", "xcb");
  qunsetenv("WAYLAND_DISPLAY");
  QGuiApplication application(argc, argv);
  ActivityClipboardTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "activity_clipboard_test.moc"
