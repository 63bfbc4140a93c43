#pragma once
// The rows of a log view: one entry a row, one column per log field, each cell the field's
// text as the log formatters write it. Cells are plain text (a path or a user agent such as
// "<b>x</b>" is shown as those characters); the status cell's tool tip explains the status.
// Dragging rows writes what copying writes: every entry's plain and tabular text.
//
// Rows mirror part of a log (VOLog) in its order and remember each entry's serial there, so
// the view follows the log by appending rows at the end and removing them at the front,
// each batch announced as one insertion or removal; a new search replaces or filters every
// row, announced as one reset.
//
// A cell's text is made once: the date of each entry is kept with it, and the texts of
// statuses, methods and schemes are kept per value.
#include <QAbstractTableModel>
#include <QStringList>
#include <deque>
#include <functional>
#include <limits>
#include <vector>

#include "VOLogEntry.hpp"

class VOLogTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  struct Row {
    qint64 serial;  // the entry's serial in its log
    std::shared_ptr<VOLogEntry> entry;
  };
  using Rows = std::deque<Row>;

  explicit VOLogTableModel(QObject* parent = nullptr);

  // The fields in column order.
  static const QStringList& columnFields();
  // The cell text of `field` (or of the field of `column`) for `entry`; what the search
  // matches too.
  static QString cellText(const VOLogEntry& entry, const QString& field);
  static QString cellText(const VOLogEntry& entry, int column);
  // A search text made ready for matching many cells. It remembers, for as long as it lives,
  // which status, method and scheme texts and which seconds' date texts contain it, since
  // entries share few of those. Main thread only.
  class Search {
   public:
    Search() = default;
    explicit Search(const QString& text);
    const QString& text() const { return text_; }
    // Whether the cell of `column` for `entry` contains the text, case ignored: what
    // cellText(entry, column).contains(text(), Qt::CaseInsensitive) says.
    bool cellContains(const VOLogEntry& entry, int column) const;

   private:
    // Whether the text of a status, method or scheme value contains the search.
    bool valueContains(int column, int value) const;

    QString text_;
    // The text in lower case when it is all ASCII (then an ASCII cell is matched as bytes,
    // without making its text); empty otherwise.
    QByteArray asciiLower_;
    // Per value column, per value below its size: 1 contains, 0 does not, -1 not asked yet.
    mutable std::vector<signed char> valueMatches_[3];
    // The date cell last asked about: its second and day, and whether it contains the text.
    mutable qint64 dateSeconds_ = 0, dateDay_ = std::numeric_limits<qint64>::min();
    mutable bool dateMatch_ = false;
  };
  // The clipboard and drag data of `entries`: one item per entry, in the given order.
  static std::unique_ptr<QMimeData> mimeDataForEntries(const VOLogEntryList& entries);

  const Rows& rows() const { return rows_; }
  // The rows' entries, a copy.
  VOLogEntryList entries() const;
  // Replaces every row: a full refresh of the table.
  void setRows(Rows rows);
  // Keeps the rows for which `keep` holds, in their order: a full refresh of the table.
  void keepRows(const std::function<bool(const Row&)>& keep);
  // Appends `rows` after the last row: one insertion.
  void appendRows(std::vector<Row> rows);
  // Removes the first rows, those whose serial is below `serial`: one removal.
  void removeRowsBefore(qint64 serial);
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
  Rows rows_;
};
