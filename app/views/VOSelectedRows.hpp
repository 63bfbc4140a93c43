#pragma once
// The selected rows of a table as an ascending list of row numbers, kept equal to the
// table's selection both ways: select() puts rows into the table, and a selection the person
// makes in the table comes back through rowsChanged.
#include <QList>
#include <QObject>

class QAbstractItemView;

class VOSelectedRows : public QObject {
  Q_OBJECT

 public:
  // Follows `view`'s selection model (the view's model must be set); a child of the view.
  explicit VOSelectedRows(QAbstractItemView* view);

  const QList<int>& rows() const { return rows_; }
  // Selects exactly `rows` that the table has, replacing its selection; true when that
  // changed the list.
  bool select(QList<int> rows);
  // Reads the table's selection again (a model reset clears it without a signal);
  // rowsChanged when that changed the list.
  void update();

 signals:
  // The selection changed in the table.
  void rowsChanged(const QList<int>& rows);

 private:
  QAbstractItemView* view_;
  QList<int> rows_;
  bool selecting_ = false;
};
