#pragma once
// Handing work to the main thread on behalf of an object that lives there.
//
//   foundation::PostToMainThread(document, [document, entry] { document->appendLog(entry); });
//
// The work runs later on the main thread (never inside this call, even when called there),
// and only if `receiver` still exists then: work for an object that is gone is dropped,
// never run. Posts run in the order they were made. Without a QCoreApplication nothing runs.
//
// The caller must know `receiver` alive during the call (a reader thread of an object that
// outlives its readers, say). Where that is not certain, make a QPointer on the receiver's
// thread while it is alive and post with that.
#include <QObject>
#include <QPointer>
#include <functional>

namespace foundation {

void PostToMainThread(const QPointer<QObject>& receiver, std::function<void()> work);
inline void PostToMainThread(QObject* receiver, std::function<void()> work) {
  PostToMainThread(QPointer<QObject>(receiver), std::move(work));
}

}  // namespace foundation
