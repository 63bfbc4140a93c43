#pragma once
// The options pane of a document window: one row per listed option set of the document,
// in its order, each row the set's cell (its title, its own form, its errors).
//
//   auto* options = new VOOptionsViewController(pane);
//   options->setDocument(document);
//
// Commands act on the selected rows, or from the contextual menu on the right-clicked row
// (the whole selection when that row is selected):
//   copy   every set's clipboard item, in row order;
//   cut    copy, then take the sets off the document's list (not essential sets);
//   delete the same without copying;
//   revert every set to its defaults (essential sets too);
//   paste  reads every option-set item on the clipboard into the listed set of its kind,
//          listing that set first when needed, and selects the pasted rows.
// Each is one undo step of the document, named "undo.option.cut", "…paste", "…delete",
// "…revert". Sets dragged out are copied; sets dropped from elsewhere are pasted; a drag
// from this same table is refused.
//
// The pane follows its document's list while it is shown; showing it again reloads it.
// Main thread only.
#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "VODocument.hpp"
#include "VOOptionsTableView.hpp"

class QAction;
class QMenu;
class QMimeData;
class VOOptionSet;
class VOOptionsListModel;
class VOOptionsTableCellView;
class VOSelectedRows;
namespace Ui {
class VOOptionsViewController;
}

class VOOptionsViewController : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QList<int> optionsSelection READ optionsSelection WRITE setOptionsSelection NOTIFY optionsSelectionChanged)

 public:
  explicit VOOptionsViewController(QWidget* parent = nullptr);
  ~VOOptionsViewController() override;

  VODocument* document() const { return document_; }
  // The document whose sets are shown; not owned.
  void setDocument(VODocument* document);

  // The selected rows, ascending; always the table's selection (restored with the window).
  const QList<int>& optionsSelection() const;
  void setOptionsSelection(QList<int> rows);

  bool validRow(qint64 row) const;
  // The listed set at `row`; null for an invalid row.
  VOOptionSet* optionSetForRow(qint64 row) const;
  // At least one row, and every row a set that is not essential.
  bool canCutRows(const QList<int>& rows) const;
  // The rows of a contextual command (see above).
  QList<int> contextMenuOptionsSelection() const;
  // The row under the open contextual menu, -1 when none.
  int clickedRow() const { return clickedRow_; }

  void copyWithRows(const QList<int>& rows);
  void cutWithRows(const QList<int>& rows);
  void deleteWithRows(const QList<int>& rows);
  void revertToInitialValuesWithRows(const QList<int>& rows);
  // The identifiers of the option-set items of `data`, in order; items without one skipped.
  static QStringList optionIdentifiersFromPasteboard(const QMimeData* data);
  // Pastes every option-set item of `data`; false when any item could not be read (the
  // others are still pasted).
  bool pasteWithPasteboard(const QMimeData* data);
  // What a drop of `data` from `source` over `proposedRow` would do: refused from this
  // table or without option-set items; otherwise a copy onto the row of the one listed set
  // it names, or onto the whole table.
  VOOptionsTableView::DropTarget validateDrop(const QMimeData* data, QObject* source, int proposedRow) const;
  bool acceptDrop(const QMimeData* data, int row);

  // Whether "copy", "cut", "paste", "delete", "revertToInitialValues" or their
  // "…WithContextualMenu" forms can run now; false for any other action.
  bool validateAction(const QString& action) const;
  // The same for the menu bar's items (Edit ▸ Cut, Copy, Paste, Delete reach the pane while
  // it has the focus).
  Q_INVOKABLE bool validateUserInterfaceItem(QAction* item);

  VOOptionsTableView* optionsTable() const;
  VOOptionsTableCellView* cellForRow(int row) const;
  QMenu* contextMenu() const { return contextMenu_; }

  // Fills `menu` with the sets that can be added and removed by hand (the document's
  // Options menu items): each item toggles its set in the document that `currentDocument`
  // gives when chosen, and is checked while that document lists it.
  static void fillOptionsMenu(QMenu* menu, const VODocument& document, std::function<VODocument*()> currentDocument);

 public slots:
  void copy();
  void copyWithContextualMenu();
  void cut();
  void cutWithContextualMenu();
  // The delete command ("delete" is a word of the language).
  void deleteSelection();
  void deleteWithContextualMenu();
  void revertToInitialValues();
  void revertToInitialValuesWithContextualMenu();
  void paste();

 signals:
  void optionsSelectionChanged(const QList<int>& rows);
  // Rows were given their cells (the pane's controls changed).
  void cellsChanged();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void follow();
  void stopFollowing();
  void makeCells(int first, int last);
  void showContextMenu(const QPoint& position);
  void performSetAction(const QString& action, VOOptionSet* set);
  void nameUndo(const char* key);
  QList<VOOptionSet*> setsOfRows(const QList<int>& rows) const;

  QPointer<VODocument> document_;
  std::unique_ptr<Ui::VOOptionsViewController> ui_;
  VOOptionsListModel* model_;
  QMenu* contextMenu_;
  VOSelectedRows* selection_;
  int clickedRow_ = -1;
  bool following_ = false;
  QMetaObject::Connection observation_;
  QMetaObject::Connection documentGone_;
};
