#pragma once
// The log pane of a document window: the document's request log in a table, oldest first,
// narrowed by a search, with the columns the document shows.
//
//   auto* log = new VOLogViewController(pane);
//   log->setDocument(document);
//
// - Columns: one per log field; a column is shown exactly when its field is in the
//   document's logVisibleFields. The header's menu (tableMenu) shows and hides columns by
//   changing the document (undoably), so every view of the document follows.
// - Search: the text is matched literally and without regard to case against the cell
//   texts of the visible columns; it is never read as a pattern. Keystrokes that arrive
//   while a search runs are merged into one search; a search that narrows the previous one
//   (its text contains the previous text) looks only at the rows the previous one found,
//   and one that widens it (its text is within the previous text, as after a backspace)
//   only at the entries the previous one left out.
// - Refresh: the table follows the log without being rebuilt: the changes of one frame
//   (16 ms) reach it together, as rows added at the end (only new entries are matched
//   against the search) and rows removed at the front; emptying the log empties it at once.
// - Selection: kept by request identifier across searches and rebuilds; an entry that
//   leaves the rows leaves the selection.
// - Copy and drag: one line of plain and tabular text per entry.
//
// The view follows its document while it is shown; showing it again brings it up to date.
// Main thread only.
#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "VODocument.hpp"
#include "VOLogEntry.hpp"
#include "VOLogTableModel.hpp"

class QAction;
class QLineEdit;
class QMenu;
class QTableView;
class VOSelectedRows;
namespace Ui {
class VOLogViewController;
}

class VOLogViewController : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QList<int> entrySelection READ entrySelection WRITE setEntrySelection NOTIFY entrySelectionChanged)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
  Q_PROPERTY(bool canClear READ canClear NOTIFY canClearChanged)

 public:
  // The prefix of the document's column keys ("logVisibleField_dynamic_<field>").
  static const QString kVisibleFieldKeyPrefix;

  explicit VOLogViewController(QWidget* parent = nullptr);
  ~VOLogViewController() override;

  VODocument* document() const { return document_; }
  // The document whose log is shown; not owned. None shows an empty table.
  void setDocument(VODocument* document);

  // The selected rows, ascending; always the table's selection.
  const QList<int>& entrySelection() const;
  void setEntrySelection(QList<int> rows);
  // The search the table shows; an empty text shows every entry. Setting it searches at
  // once; typing in the search field searches when the keystrokes waiting have arrived.
  const QString& searchText() const { return searchText_; }
  void setSearchText(const QString& text);
  // The table's rows: the log narrowed by the search, in the log's order (a copy).
  VOLogEntryList searchLog() const;
  // Whether the document's log holds any entry.
  bool canClear() const;
  // How many entries the searches so far compared with their text: the work that typing
  // cost, which narrowing and widening keep to the entries that can change.
  qsizetype entriesCompared() const { return entriesCompared_; }

  // Rebuilds the rows from the document's log, keeping the selected request identifiers
  // selected.
  void updateSearchLog();
  // Shows exactly the columns of the document's visible fields.
  void updateVisibleColumns();

  // The rows a contextual command acts on: the selection when the right-clicked row is in
  // it or there is none; the right-clicked row alone otherwise.
  QList<int> contextMenuEntrySelection() const;
  // The row under the open contextual menu, -1 when none.
  int clickedRow() const { return clickedRow_; }
  // Puts the rows' entries on the clipboard; nothing (clipboard untouched) for no rows.
  void copyWithRows(const QList<int>& rows);

  // Whether "copy", "copyWithContextualMenu" or "clearLog" can run now; false for any
  // other action.
  bool validateAction(const QString& action) const;
  // The same for the menu bar's items (Edit ▸ Copy reaches the pane while it has the focus).
  Q_INVOKABLE bool validateUserInterfaceItem(QAction* item);

  QTableView* tableView() const;
  QLineEdit* searchField() const;
  // The menu of columns (the header's contextual menu).
  QMenu* tableMenu() const { return tableMenu_; }
  // The menu of a right-click on the rows.
  QMenu* rowMenu() const { return rowMenu_; }

  // Fills `menu` with one checkable item per column acting on the document that
  // `currentDocument` gives when the item is chosen (the main window's); the items are
  // disabled while it gives none. For the application's column menu, filled once.
  static void fillLogColumnsMenu(QMenu* menu, std::function<VODocument*()> currentDocument);

 public slots:
  void copy();
  void copyWithContextualMenu();
  void clearLog();

 signals:
  void entrySelectionChanged(const QList<int>& rows);
  void searchTextChanged(const QString& text);
  void canClearChanged(bool canClear);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void follow();
  void stopFollowing();
  void logDidChange();
  // Brings the rows up to the log: drops those that left it, matches and appends the new.
  void followLog();
  // Whether `entry` matches the search in `columns`; counted in entriesCompared_.
  bool matches(const VOLogEntry& entry, const QList<int>& columns);
  // The rows for a search that narrows the previous (its text contains the previous text):
  // the rows shown that match it.
  void narrowSearchLog();
  // The rows for a search that widens the previous (its text is within the previous text):
  // the rows shown and the other entries of the log that match it.
  void widenSearchLog();
  // The visible columns the search looks at.
  QList<int> searchColumns() const;
  // Changes the rows with `changeRows` (a full refresh of the model), keeping the selected
  // request identifiers selected and the entry the keyboard is on current.
  void showRows(const std::function<void()>& changeRows);
  // The search field's text, once the keystrokes waiting have arrived.
  void searchFieldDidChange();
  void showRowMenu(const QPoint& position);

  QPointer<VODocument> document_;
  std::unique_ptr<Ui::VOLogViewController> ui_;
  VOLogTableModel* model_;
  QMenu* tableMenu_;
  QMenu* rowMenu_;
  VOSelectedRows* selection_;
  QString searchText_;
  VOLogTableModel::Search search_;
  int clickedRow_ = -1;
  bool following_ = false;
  bool refreshPending_ = false;
  bool searchPending_ = false;
  bool canClear_ = false;
  qsizetype entriesCompared_ = 0;
  // The serial (in the document's log) of the first entry the rows have not looked at.
  qint64 nextSerial_ = 0;
  QList<QMetaObject::Connection> observations_;
};
