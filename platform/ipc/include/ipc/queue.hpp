#pragma once
// Serial queues: work runs one item after another, in the order it was queued.
// Serial() owns a thread; Main() runs work on the Qt main thread's event loop.
#include <functional>
#include <memory>
#include <string>

namespace ipc {

class Queue {
 public:
  virtual ~Queue() = default;
  // Queues `work`; never runs it inline.
  virtual void Async(std::function<void()> work) = 0;
  // True on the thread that runs this queue's work.
  virtual bool IsCurrent() const = 0;
  // Runs `work` on the queue and waits for it; inline when already on the queue.
  void Sync(const std::function<void()>& work);

  // A queue with a thread of its own. Work still queued when the queue goes is dropped.
  static std::shared_ptr<Queue> Serial(std::string name);
  // The main thread (needs a QCoreApplication; work queued without one is dropped).
  static std::shared_ptr<Queue> Main();
};

}  // namespace ipc
