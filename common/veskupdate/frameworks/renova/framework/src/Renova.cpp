#include "Renova/Renova.hpp"

#include <QThread>
#include <QThreadPool>

extern "C" {
const double RenovaVersionNumber = 1.0;
const unsigned char RenovaVersionString[] = "@(#)PROGRAM:Renova  PROJECT:renova-1\n";
}

QThreadPool* Renova::sharedQueue() {
  // Made once, under the guard of a function-local static; it lives as long as the process.
  static QThreadPool* queue = [] {
    auto* pool = new QThreadPool;
    pool->setObjectName(QStringLiteral("Renova"));
    pool->setThreadPriority(QThread::LowPriority);
    return pool;
  }();
  return queue;
}
