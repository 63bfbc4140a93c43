#pragma once
// A site's request log: the entries of the requests its web-server service answered, oldest
// first, trimmed to the newest entries that the document's maximum allows. It lives only in
// memory.
//
//   log.addLogEntry(entry, document->logMaximum());
//
// Appending and trimming cost the same whatever the log's size: the entries sit in a deque,
// the newest at the back. Every change is announced, synchronously, with what changed, the
// way an observer of a list property hears of it: an insertion carries the inserted entries
// (the new value), a removal the removed ones (the old value), with their indexes. One
// append is one insertion at the end, then one removal at the front of the entries it
// pushed out; a batch of appends is one insertion of all of them, then one removal.
//
// Besides its index, every entry has a serial number that never changes while it is in the
// log: the number of entries appended before it since the log was made. Rows that mirror
// the log (the log view) keep serials, and know what left the front by firstSerial().
//
// Every entry in the log has the log's container as its scripting container; an entry that
// leaves the log (or outlives it) has none.
//
// A "[log]" record that does not decode is never an entry: the log counts it, and shows it as
// an activity error unless such an error is already listed.
//
// Main thread only.
#include <QObject>
#include <deque>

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

  // A copy of every entry, oldest first (as long as the log: for exports and scripts).
  VOLogEntryList log() const;
  qsizetype size() const { return qsizetype(entries_.size()); }
  bool isEmpty() const { return entries_.empty(); }
  // The entry at `index`, 0 the oldest; `index` must be below size().
  const std::shared_ptr<VOLogEntry>& at(qsizetype index) const { return entries_[size_t(index)]; }
  // The serial of the oldest entry, and the serial the next appended entry gets; the entry
  // with serial s is at index s - firstSerial().
  qint64 firstSerial() const { return firstSerial_; }
  qint64 endSerial() const { return firstSerial_ + size(); }

  // Appends `entry` (nothing for null), then drops the oldest entries above `maximum`. The
  // two are compared as unsigned numbers, so a negative maximum never trims; lowering the
  // maximum trims nothing until the next append.
  void addLogEntry(std::shared_ptr<VOLogEntry> entry, qint64 maximum);
  // Appends the entries (nulls skipped), oldest first, then trims as addLogEntry does.
  void addLogEntries(const VOLogEntryList& entries, qint64 maximum);
  // Empties the log; an empty log announces a removal of no indexes.
  void removeAllLogEntries();
  // The index of the first entry equal to `entry`.
  std::optional<qsizetype> indexOfLogEntry(const VOLogEntry& entry) const;

  // Records that a "[log]" record could not be decoded.
  void logEntryDidFailToDecode(const foundation::Error& error);
  // How many records could not be decoded.
  qint64 undecodableEntries() const { return undecodable_; }

 signals:
  // An insertion: `oldValue` empty, `newValue` the inserted entries. A removal: `oldValue`
  // the removed entries, `newValue` empty. `change` gives their indexes.
  void logChanged(const VOLogEntryList& oldValue, const VOLogEntryList& newValue,
                  const foundation::ListChange& change);
  void undecodableEntriesChanged(qint64 count);

 private:
  // Removes the `count` oldest entries, announced.
  void removeOldest(qsizetype count);

  VOLogEntryScriptingContainer* container_;
  VeskActivityController* activities_;
  std::deque<std::shared_ptr<VOLogEntry>> entries_;
  qint64 firstSerial_ = 0;
  qint64 undecodable_ = 0;
};
