#pragma once
// A one-shot or repeating timer for intervals of any length, measured on the wall clock.
//
// A QTimer cannot do this: an interval above 2^31 ms (24.8 days) overflows and the timer
// never fires, and its clock stops while the machine sleeps, so a timer armed for an hour
// before a night of suspend fires an hour after waking. This timer keeps a wall-clock
// deadline and arms a QTimer for at most one chunk (a minute by default) at a time; each
// chunk re-reads the clock, so after a suspend or a clock change it fires within one chunk
// of the deadline.
//
//   foundation::LongTimer refresh;
//   connect(&refresh, &foundation::LongTimer::timeout, this, &Client::refresh);
//   refresh.startAt(expiry.addSecs(-60));
//
// Lives on one thread and fires there, like QTimer.
#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

namespace foundation {

class LongTimer : public QObject {
  Q_OBJECT

 public:
  // Milliseconds since the epoch; the system clock unless a test gives another.
  using Clock = std::function<qint64()>;

  explicit LongTimer(QObject* parent = nullptr);
  ~LongTimer() override;

  // Fires once (or every `interval`, see setSingleShot) from now on.
  void start(std::chrono::milliseconds interval);
  // Fires once at `deadline` (at once when it has passed).
  void startAt(const QDateTime& deadline);
  void stop();
  bool isActive() const { return active_; }
  // Time left until the deadline (0 when it has passed), or -1 when not active.
  std::chrono::milliseconds remainingTime() const;
  QDateTime deadline() const;

  // A repeating timer (start with an interval, false) arms the next interval from the moment
  // it fired. True by default.
  void setSingleShot(bool singleShot) { single_shot_ = singleShot; }
  bool isSingleShot() const { return single_shot_; }

  // The longest time the underlying QTimer is armed for. For tests, and for callers that
  // want to notice a suspend sooner.
  void setMaximumChunk(std::chrono::milliseconds chunk);
  std::chrono::milliseconds maximumChunk() const { return chunk_; }
  // The interval the underlying QTimer is armed with now (0 when not active).
  std::chrono::milliseconds armedInterval() const;
  void setClock(Clock clock);

 signals:
  void timeout();

 private:
  void arm();
  void chunkElapsed();
  qint64 now() const;

  QTimer timer_;
  Clock clock_;
  qint64 deadline_ = 0;  // ms since the epoch
  qint64 interval_ = 0;  // for repeating timers
  bool active_ = false;
  bool single_shot_ = true;
  std::chrono::milliseconds chunk_{60'000};
};

}  // namespace foundation
