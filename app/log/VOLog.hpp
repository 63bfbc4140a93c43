#pragma once
// A site's request log: the entries of the requests its web-server service answered, oldest
// first, trimmed to the newest entries that the document's maximum allows. It lives only in
// memory.
//
//   log.addLogEntry(entry, document->logMaximum());
//
// Every change stores a new list and is announced, synchronously, with the old list, the new
// list and what changed: one insertion per appended entry, then one removal of the entries
// it pushed out. Every entry in the log has the log's container as its scripting container;
// an entry that leaves the log (or outlives it) has none.
//
// A "[log]" record that does not decode is never an entry: the log counts it, and shows it as
// an activity error unless such an error is already listed.
//
// Main thread only.
#include <QObject>

#include "VOLogEntry.hpp"
#include "foundation/error.hpp"
#include "foundation/list_change.hpp"

class VeskActivityController;

class VOLog : public QObject {
  Q_OBJECT
  Q_PROPERTY(VOLogEntryList log READ log NOTIFY logChanged)
  Q_PROPERTY(qint64 undecodableEntries READ undecodableEntries NOTIFY undecodableEntriesChanged)

 public:
  // `container` is given to every appended entry; `activities` receive the decoding errors.
  // Neither belongs to the log; both must outlive it.
  explicit VOLog(VOLogEntryScriptingContainer* container, VeskActivityController* activities,
                 QObject* parent = nullptr);
  ~VOLog() override;

  const VOLogEntryList& log() const { return log_; }

  // Appends `entry` (nothing for null), then drops the oldest entries above `maximum`. The
  // two are compared as unsigned numbers, so a negative maximum never trims; lowering the
  // maximum trims nothing until the next append.
  void addLogEntry(std::shared_ptr<VOLogEntry> entry, qint64 maximum);
  // Empties the log; an empty log announces a removal of no indexes.
  void removeAllLogEntries();
  // The index of the first entry equal to `entry`.
  std::optional<qsizetype> indexOfLogEntry(const VOLogEntry& entry) const;

  // Records that a "[log]" record could not be decoded.
  void logEntryDidFailToDecode(const foundation::Error& error);
  // How many records could not be decoded.
  qint64 undecodableEntries() const { return undecodable_; }

 signals:
  void logChanged(const VOLogEntryList& oldValue, const VOLogEntryList& newValue,
                  const foundation::ListChange& change);
  void undecodableEntriesChanged(qint64 count);

 private:
  void store(VOLogEntryList log, foundation::ListChange::Kind kind, qsizetype first, qsizetype count);

  VOLogEntryScriptingContainer* container_;
  VeskActivityController* activities_;
  VOLogEntryList log_;
  qint64 undecodable_ = 0;
};
