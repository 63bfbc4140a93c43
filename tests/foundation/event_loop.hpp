#pragma once
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

// Runs the main thread's event loop until `done` holds or `milliseconds` pass.
inline bool WaitFor(const std::function<bool()>& done, int milliseconds = 3000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > milliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

// Ends the current event-loop turn: runs everything already posted.
inline void EndTurn() { QCoreApplication::processEvents(); }
