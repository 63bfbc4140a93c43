#include "VOLog.hpp"

#include <numeric>

#include "VeskActivity/VeskActivityController.hpp"

namespace {
const QString kDecodeActivity = QStringLiteral("activity.log.decode");
const QString kDecodeIdentifier = QStringLiteral("log");
}  // namespace

VOLog::VOLog(VOLogEntryScriptingContainer* container, VeskActivityController* activities, QObject* parent)
    : QObject(parent), container_(container), activities_(activities) {}

VOLog::~VOLog() {
  for (const auto& entry : log_) entry->setScriptingContainer(nullptr);
}

void VOLog::addLogEntry(std::shared_ptr<VOLogEntry> entry, qint64 maximum) {
  if (!entry) return;
  entry->setScriptingContainer(container_);
  VOLogEntryList grown = log_;
  grown.append(std::move(entry));
  store(std::move(grown), foundation::ListChange::Kind::Insertion, log_.size(), 1);

  const auto limit = static_cast<quint64>(maximum);
  if (static_cast<quint64>(log_.size()) <= limit) return;
  const auto dropped = static_cast<qsizetype>(static_cast<quint64>(log_.size()) - limit);
  for (qsizetype i = 0; i < dropped; ++i) log_[i]->setScriptingContainer(nullptr);
  store(log_.mid(dropped), foundation::ListChange::Kind::Removal, 0, dropped);
}

void VOLog::removeAllLogEntries() {
  for (const auto& entry : log_) entry->setScriptingContainer(nullptr);
  store({}, foundation::ListChange::Kind::Removal, 0, log_.size());
}

std::optional<qsizetype> VOLog::indexOfLogEntry(const VOLogEntry& entry) const {
  for (qsizetype i = 0; i < log_.size(); ++i) {
    if (*log_[i] == entry) return i;
  }
  return std::nullopt;
}

void VOLog::logEntryDidFailToDecode(const foundation::Error& error) {
  ++undecodable_;
  emit undecodableEntriesChanged(undecodable_);
  // A listed decoding error stays until the person clears it; more of the same add nothing.
  if (!activities_ || activities_->activity(kDecodeActivity, kDecodeIdentifier)) return;
  activities_->beginActivity(kDecodeActivity, kDecodeIdentifier)->completeWithError(error);
}

void VOLog::store(VOLogEntryList log, foundation::ListChange::Kind kind, qsizetype first, qsizetype count) {
  foundation::ListChange change;
  change.kind = kind;
  change.indexes.resize(count);
  std::iota(change.indexes.begin(), change.indexes.end(), first);
  VOLogEntryList old = std::exchange(log_, std::move(log));
  emit logChanged(old, log_, change);
}
