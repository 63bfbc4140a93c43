/*
 * Keeps the entries in a deque and announces each change after making it. Additions all pass
 * through addLogEntries(), removals through removeOldest(), which also moves the serials on, so
 * entries, indexes and serials agree whenever logChanged is emitted.
 */
#include "VOLog.hpp"

#include <algorithm>
#include <iterator>
#include <numeric>

#include "VeskActivity/VeskActivityController.hpp"

namespace {
const QString kDecodeActivity = QStringLiteral("activity.log.decode");
const QString kDecodeIdentifier = QStringLiteral("log");

// Indexes are consecutive: first 5 and count 3 give 5, 6, 7.
foundation::ListChange Change(foundation::ListChange::Kind kind, qsizetype first, qsizetype count) {
  foundation::ListChange change;
  change.kind = kind;
  change.indexes.resize(count);
  std::iota(change.indexes.begin(), change.indexes.end(), first);
  return change;
}
}  // namespace

VOLog::VOLog(VOLogEntryScriptingContainer* container, VeskActivityController* activities, QObject* parent)
    : QObject(parent), container_(container), activities_(activities) {}

// Entries are shared and may live on elsewhere, so their pointer to the container is cleared here.
VOLog::~VOLog() {
  for (const auto& entry : entries_) entry->setScriptingContainer(nullptr);
}

VOLogEntryList VOLog::log() const { return VOLogEntryList(entries_.begin(), entries_.end()); }

void VOLog::addLogEntry(std::shared_ptr<VOLogEntry> entry, qint64 maximum) {
  if (!entry) return;
  addLogEntries({std::move(entry)}, maximum);
}

void VOLog::addLogEntries(const VOLogEntryList& entries, qint64 maximum) {
  const qsizetype first = size();
  // The list itself is announced unless it holds nulls, which the log skips.
  const bool hasNull = std::any_of(entries.cbegin(), entries.cend(), [](const auto& entry) { return !entry; });
  VOLogEntryList withoutNulls;
  if (hasNull) std::copy_if(entries.cbegin(), entries.cend(), std::back_inserter(withoutNulls), [](const auto& entry) { return bool(entry); });
  const VOLogEntryList& inserted = hasNull ? withoutNulls : entries;
  for (const auto& entry : inserted) {
    entry->setScriptingContainer(container_);
    entries_.push_back(entry);
  }
  // With nothing inserted there is no announcement and no trimming either, even if the maximum has
  // been lowered.
  if (inserted.isEmpty()) return;
  emit logChanged({}, inserted, Change(foundation::ListChange::Kind::Insertion, first, inserted.size()));

  // With 10 entries, 5 more and a maximum of 12, indexes 10 to 14 are announced first, then the
  // removal of 0 to 2. A maximum of -1 becomes the largest unsigned number; 0 empties the log.
  const auto limit = static_cast<quint64>(maximum);
  if (static_cast<quint64>(size()) <= limit) return;
  removeOldest(static_cast<qsizetype>(static_cast<quint64>(size()) - limit));
}

void VOLog::removeAllLogEntries() { removeOldest(size()); }

// `count` must not exceed size(), as the front of an empty deque may not be read.
void VOLog::removeOldest(qsizetype count) {
  VOLogEntryList removed;
  removed.reserve(count);
  for (qsizetype i = 0; i < count; ++i) {
    removed.append(std::move(entries_.front()));
    entries_.pop_front();
    removed.last()->setScriptingContainer(nullptr);
  }
  // Moved on before the signal, so that a receiver can already map serials to the new indexes.
  firstSerial_ += count;
  emit logChanged(removed, {}, Change(foundation::ListChange::Kind::Removal, 0, count));
}

std::optional<qsizetype> VOLog::indexOfLogEntry(const VOLogEntry& entry) const {
  for (qsizetype i = 0; i < size(); ++i) {
    // Compares by value, so an equal copy is found too; the search takes longer the larger the
    // log.
    if (*entries_[size_t(i)] == entry) return i;
  }
  return std::nullopt;
}

void VOLog::logEntryDidFailToDecode(const foundation::Error& error) {
  // Counted and announced every time, even without a controller to show the error.
  ++undecodable_;
  emit undecodableEntriesChanged(undecodable_);
  // A listed decoding error stays until the person clears it; more of the same add nothing.
  if (!activities_ || activities_->activity(kDecodeActivity, kDecodeIdentifier)) return;
  activities_->beginActivity(kDecodeActivity, kDecodeIdentifier)->completeWithError(error);
}
