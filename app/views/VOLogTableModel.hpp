#pragma once
// The rows of a log view: one entry a row, one column per log field, each cell the field's
// text as the log formatters write it. Cells are plain text (a path or a user agent such as
// "<b>x</b>" is shown as those characters); the status cell's tool tip explains the status.
// Dragging rows writes what copying writes: every entry's plain and tabular text.
#include <QAbstractTableModel>
#include <QStringList>

#include "VOLogEntry.hpp"

class VOLogTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit VOLogTableModel(QObject* parent = nullptr);

  // The fields in column order.
  static const QStringList& columnFields();
  // The cell text of `field` for `entry`; what the search matches too.
  static QString cellText(const VOLogEntry& entry, const QString& field);
  // The clipboard and drag data of `entries`: one item per entry, in the given order.
  static std::unique_ptr<QMimeData> mimeDataForEntries(const VOLogEntryList& entries);

  const VOLogEntryList& entries() const { return entries_; }
  // Replaces every row: a full refresh of the table.
  void setEntries(VOLogEntryList entries);
  // The entry of `row`, or null outside the rows.
  std::shared_ptr<VOLogEntry> entryAt(int row) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;
  Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }

 private:
  VOLogEntryList entries_;
};
