#pragma once
// Helpers for tests that run task services.
//
// Launching a named task service from a test: link VeskTask, run the test with the event
// loop main (task_main.cpp, vesk_add_event_loop_test in CMakeLists.txt), then
//
//   VeskTaskController controller("vesk.ostrel.webserver", "vesk.ostrel.service.webserver");
//   auto task = std::make_shared<VeskTask>();
//   auto delegate = std::make_shared<RecordingDelegate>();
//   task->setDelegate(delegate);
//   controller.launchWithArguments({"-adminport", "0"}, task);
//   ASSERT_TRUE(WaitFor([&] { return delegate->Output().contains("[service]"); }));
//
// The system's task services are found in build/lib/ostrel/services; UseTestServices adds
// build/tests/services, which holds vesk.test.task (it runs vesk-task-helper).
#include "../foundation/event_loop.hpp"
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "VeskTask/VeskTask.hpp"
#include "VeskTask/VeskTaskDelegate.hpp"
#include "ipc/connection.hpp"

inline QString BuildDirectory() { return QString::fromLocal8Bit(qgetenv("OSTREL_BUILD_DIR")); }

inline void UseTestServices() {
  QString build = BuildDirectory();
  ipc::SetServiceSearchPath({build + QStringLiteral("/tests/services"), build + QStringLiteral("/lib/ostrel/services")});
}


// True while a process with that id exists (and is not a zombie of ours).
inline bool ProcessAlive(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return false;
  QByteArray text = status.readAll();
  qsizetype close = text.lastIndexOf(')');
  return close > 0 && close + 2 < text.size() && text.at(close + 2) != 'Z';
}

// Records everything a task hands its delegate, with the thread it came on.
class RecordingDelegate : public VeskTaskDelegate {
 public:
  struct Event {
    std::string kind;  // "out", "err", "error", "terminated"
    QByteArray line;
    foundation::Error error;
    qint64 status = 0;
    bool on_main_thread = false;
  };

  void taskDidReceiveStandardOut(VeskTask*, const QByteArray& line) override { Add(Make("out", line)); }
  void taskDidReceiveStandardError(VeskTask*, const QByteArray& line) override { Add(Make("err", line)); }
  void taskDidEncounterError(VeskTask*, const foundation::Error& error) override {
    Event event = Make("error");
    event.error = error;
    Add(event);
  }
  void taskDidTerminateWithStatus(VeskTask*, qint64 status) override {
    Event event = Make("terminated");
    event.status = status;
    Add(event);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> Of(const std::string& kind) const {
    std::vector<Event> found;
    for (const auto& event : events()) {
      if (event.kind == kind) found.push_back(event);
    }
    return found;
  }
  QByteArray Output() const {
    QByteArray all;
    for (const auto& event : Of("out")) all += event.line;
    return all;
  }
  bool Has(const std::string& kind) const { return !Of(kind).empty(); }

 private:
  static Event Make(std::string kind, QByteArray line = {}) {
    Event event;
    event.kind = std::move(kind);
    event.line = std::move(line);
    return event;
  }
  void Add(Event event) {
    event.on_main_thread = QThread::currentThread() == QCoreApplication::instance()->thread();
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};
