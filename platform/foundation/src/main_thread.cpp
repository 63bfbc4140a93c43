#include "foundation/main_thread.hpp"

#include <QCoreApplication>
#include <QMetaObject>

namespace foundation {

void PostToMainThread(const QPointer<QObject>& receiver, std::function<void()> work) {
  QCoreApplication* application = QCoreApplication::instance();
  if (!application || !receiver || !work) return;
  // The application object lives on the main thread for as long as anything can run there;
  // the receiver is checked there, where it can only be deleted between two events.
  QMetaObject::invokeMethod(
      application,
      [receiver, work = std::move(work)] {
        if (receiver) work();
      },
      Qt::QueuedConnection);
}

}  // namespace foundation
