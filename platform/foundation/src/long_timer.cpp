/*
 * Waits for a deadline on the millisecond clock in chunks of a single-shot QTimer, so an interval
 * may exceed the int that timer takes. Starting sets the deadline and arms one chunk; each elapsed
 * chunk reads the clock again and either arms the next or emits timeout.
 */
#include "foundation/long_timer.hpp"

#include <algorithm>
#include <limits>

namespace foundation {

LongTimer::LongTimer(QObject* parent) : QObject(parent) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &LongTimer::chunkElapsed);
}

LongTimer::~LongTimer() = default;

qint64 LongTimer::now() const { return clock_ ? clock_() : QDateTime::currentMSecsSinceEpoch(); }

void LongTimer::setClock(Clock clock) {
  clock_ = std::move(clock);
  if (active_) arm();
}

void LongTimer::setMaximumChunk(std::chrono::milliseconds chunk) {
  // A zero chunk would fire without pause before the deadline; a larger one would not fit QTimer's
  // int.
  chunk_ = std::clamp(chunk, std::chrono::milliseconds(1), std::chrono::milliseconds(std::numeric_limits<int>::max()));
  if (active_) arm();
}

void LongTimer::start(std::chrono::milliseconds interval) {
  interval_ = std::max<qint64>(interval.count(), 0);
  const qint64 from = now();
  // Saturate instead of overflowing for absurd intervals.
  deadline_ = interval_ > std::numeric_limits<qint64>::max() - from ? std::numeric_limits<qint64>::max() : from + interval_;
  active_ = true;
  arm();
}

void LongTimer::startAt(const QDateTime& deadline) {
  interval_ = 0;
  single_shot_ = true;
  deadline_ = deadline.isValid() ? deadline.toMSecsSinceEpoch() : now();
  active_ = true;
  arm();
}

void LongTimer::stop() {
  active_ = false;
  timer_.stop();
}

std::chrono::milliseconds LongTimer::remainingTime() const {
  if (!active_) return std::chrono::milliseconds(-1);
  return std::chrono::milliseconds(std::max<qint64>(deadline_ - now(), 0));
}

QDateTime LongTimer::deadline() const {
  return active_ ? QDateTime::fromMSecsSinceEpoch(deadline_, Qt::UTC) : QDateTime();
}

std::chrono::milliseconds LongTimer::armedInterval() const {
  return timer_.isActive() ? std::chrono::milliseconds(timer_.interval()) : std::chrono::milliseconds(0);
}

void LongTimer::arm() {
  const qint64 left = std::max<qint64>(deadline_ - now(), 0);
  // With 2500 ms left and a 1000 ms chunk, the waits are 1000, 1000 and 500.
  timer_.start(int(std::min<qint64>(left, chunk_.count())));
}

void LongTimer::chunkElapsed() {
  if (!active_) return;
  if (now() < deadline_) {
    arm();
    return;
  }
  if (single_shot_ || interval_ <= 0) {
    active_ = false;
  } else {
    // Counting from now, not from the old deadline, makes a late timer skip missed rounds instead
    // of firing them in a burst.
    const qint64 from = now();
    deadline_ = interval_ > std::numeric_limits<qint64>::max() - from ? std::numeric_limits<qint64>::max() : from + interval_;
    arm();
  }
  // Emitted after the state is settled, so a slot may call stop() or start() without being
  // overridden.
  emit timeout();
}

}  // namespace foundation
