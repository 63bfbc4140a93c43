/*
 * Connects a document's list of option sets to a table of cells and carries out the commands on
 * its rows. While the pane is visible, follow() passes the document's changes to the model; the
 * model's signals then make cells, and the cells report size changes and actions back here.
 * Commands start in slots that ask validateAction, then work on row lists turned into sets by
 * setsOfRows. Paste and drop share one path, pasteWithPasteboard, which finds its targets by
 * identifier and not by row.
 */
#include "VOOptionsViewController.hpp"

#include <QAction>
#include <QClipboard>
#include <QDebug>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QSet>
#include <QTimer>
#include <optional>

#include "VOPasswordSetSheet.hpp"
#include "VODocument.hpp"
#include "VOLocalizedForm.hpp"
#include "VOOptionSetViewController.hpp"
#include "VOOptionsListModel.hpp"
#include "VOOptionsTableCellView.hpp"
#include "VOSelectedRows.hpp"
#include "VORootFolderSet.hpp"
#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"
#include "foundation/pasteboard.hpp"
#include "ui/panels.hpp"
#include "ui_VOOptionsViewController.h"

namespace {

// The most option-set data (all items together) that pasting looks at. Decoding it takes a
// few milliseconds, so checking a clipboard never holds up the window; a larger clipboard
// is not offered for pasting. Option sets copied here are a few hundred bytes each.
constexpr qsizetype kMaximumPastedBytes = 1 << 20;

// The option-set items of `data`; nothing when they are too large together.
std::optional<std::vector<std::unique_ptr<QMimeData>>> PastableItems(const QMimeData& data) {
  // The form that can hold several items wins when the data offers both, so a copy of several sets
  // is not cut down to one.
  const QString type = data.hasFormat(foundation::kPasteboardTypeItems) ? foundation::kPasteboardTypeItems
                                                                         : VOOptionSet::kPasteboardType;
  // An empty list means there is nothing of ours to paste, while nullopt below means a refusal:
  // pasteWithPasteboard returns true for the first and false for the second.
  if (!data.hasFormat(type)) return std::vector<std::unique_ptr<QMimeData>>();
  const qsizetype size = data.data(type).size();
  // The limit itself is still accepted: 1,048,576 bytes pass and 1,048,577 are refused. This comes
  // before any item is decoded, so large data costs no decoding time.
  if (size > kMaximumPastedBytes) {
    qWarning().noquote() << foundation::Format(u"[ERROR] Option sets on the clipboard refused: %@ bytes, more than %@",
                                               {size, kMaximumPastedBytes});
    return std::nullopt;
  }
  if (type == VOOptionSet::kPasteboardType) {
    // Only the option-set form: the clipboard's other forms may be large and are not needed.
    auto item = std::make_unique<QMimeData>();
    item->setData(type, data.data(type));
    std::vector<std::unique_ptr<QMimeData>> items;
    items.push_back(std::move(item));
    return items;
  }
  return foundation::PasteboardItems(data);
}

// What the clipboard offers to paste, looked at once per change of the clipboard: menus,
// focus changes and shortcuts ask for it again and again.
struct ClipboardIdentifiers {
  QPointer<QClipboard> watched;
  bool current = false;
  QStringList identifiers;
};

// The result refers to a static cache that is refilled after the clipboard changes, so a caller
// that needs it for longer has to copy it.
const QStringList& CurrentClipboardIdentifiers() {
  static ClipboardIdentifiers cache;
  QClipboard* clipboard = QGuiApplication::clipboard();
  // Connects once per clipboard object. The guarded pointer turns null if that object goes away,
  // so a new one is noticed and connected in its turn.
  if (cache.watched != clipboard) {
    cache.watched = clipboard;
    cache.current = false;
    QObject::connect(clipboard, &QClipboard::dataChanged, clipboard, [] { cache.current = false; });
  }
  if (!cache.current) {
    cache.identifiers = VOOptionsViewController::optionIdentifiersFromPasteboard(clipboard->mimeData());
    // Set even when nothing was found, so a clipboard that is foreign or too large is not
    // examined, and its warning not logged, at every menu check.
    cache.current = true;
  }
  return cache.identifiers;
}

// Ascending and without repeats: {4, 1, 4} becomes {1, 4}.
QList<int> Sorted(QList<int> rows) {
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

// A menu item's title with its mnemonic: the letter of its shortcut where the title has it,
// else its first letter ("&Local Port" for Ctrl+Alt+L).
QString MenuTitle(QString title, const QString& shortcut) {
  // Ampersands of the title itself are doubled first, since Qt would read a single one as a
  // mnemonic; the one inserted below has to stay single.
  title.replace(u'&', QStringLiteral("&&"));
  const QString letter = shortcut.right(1);
  // For "Root Folder" and "Ctrl+Alt+F" the letter is F, found at 5, which gives "Root &Folder".
  // Without a shortcut, or with a letter the title lacks, the position becomes 0.
  qsizetype at = letter.isEmpty() ? -1 : title.indexOf(letter, 0, Qt::CaseInsensitive);
  if (at < 0) at = 0;
  if (!title.isEmpty()) title.insert(at, u'&');
  return title;
}

}  // namespace

VOOptionsViewController::VOOptionsViewController(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::VOOptionsViewController>()), model_(new VOOptionsListModel(this)),
      contextMenu_(new QMenu(this)) {
  ui_->setupUi(this);
  VOLocalizeForm(this);
  VOOptionsTableView* table = ui_->optionsTable;
  // The model is set before the connections to it below. Slots run in the order they were
  // connected, and the view drops its index widgets on a reset, so cells made before the view's
  // own slot ran would be lost.
  table->setModel(model_);
  table->setDropValidator([this](const QMimeData* data, QObject* source, int row) {
    return validateDrop(data, source, row);
  });
  table->setDropHandler([this](const QMimeData* data, int row) { return acceptDrop(data, row); });
  connect(model_, &QAbstractItemModel::rowsInserted, this,
          [this](const QModelIndex&, int first, int last) { makeCells(first, last); });
  // A reset to an empty list calls makeCells(0, -1): its loop does nothing, but the layout, the
  // selection and cellsChanged are still brought up to date.
  connect(model_, &QAbstractItemModel::modelReset, this, [this] { makeCells(0, model_->rowCount() - 1); });
  selection_ = new VOSelectedRows(table);
  connect(selection_, &VOSelectedRows::rowsChanged, this, &VOOptionsViewController::optionsSelectionChanged);

  // The contextual menu; each item is enabled by validateAction.
  struct Command {
    const char* title;
    const char* action;
    void (VOOptionsViewController::*slot)();
  };
  const Command contextual[] = {
      {"options.menu.cut", "cutWithContextualMenu", &VOOptionsViewController::cutWithContextualMenu},
      {"options.menu.copy", "copyWithContextualMenu", &VOOptionsViewController::copyWithContextualMenu},
      {"options.menu.delete", "deleteWithContextualMenu", &VOOptionsViewController::deleteWithContextualMenu},
      {"options.menu.revert", "revertToInitialValuesWithContextualMenu",
       &VOOptionsViewController::revertToInitialValuesWithContextualMenu},
  };
  for (const Command& command : contextual) {
    QAction* item = contextMenu_->addAction(foundation::LocalizedString(QLatin1String(command.title)));
    // The name kept here is what validateAction is asked about each time the menu opens, so it
    // must match one of the strings there; an unknown name leaves the item disabled.
    item->setData(QLatin1String(command.action));
    connect(item, &QAction::triggered, this, command.slot);
  }
  connect(contextMenu_, &QMenu::aboutToShow, this, [this] {
    for (QAction* item : contextMenu_->actions()) item->setEnabled(validateAction(item->data().toString()));
  });
  // A menu hides before its chosen action is triggered. Clearing the clicked row at once would
  // make the command fall back to the selection, so it waits for the next turn of the event loop.
  connect(contextMenu_, &QMenu::aboutToHide, this, [this] { QTimer::singleShot(0, this, [this] { clickedRow_ = -1; }); });
  connect(table, &QWidget::customContextMenuRequested, this, &VOOptionsViewController::showContextMenu);

  // Copy, cut, paste and delete come from the menu bar's Edit menu (and its shortcuts), which
  // reaches this pane while it has the focus: shortcuts of the table's own would make those
  // keys ambiguous.
}

VOOptionsViewController::~VOOptionsViewController() = default;

void VOOptionsViewController::setDocument(VODocument* document) {
  if (document_ == document) return;
  // Also clears following_, without which follow() would return early and the rows would stay with
  // the former document.
  stopFollowing();
  disconnect(documentGone_);
  document_ = document;
  // The rows point at the document's sets: they go with it.
  if (document_) {
    documentGone_ = connect(document_, &QObject::destroyed, this, [this] {
      stopFollowing();
      // The empty change leads to a reset, which drops the stored pointers without reading the
      // sets behind them.
      model_->setSets({}, {});
    });
  }
  // Only a visible pane follows its document. A hidden one is emptied here and filled by follow()
  // when it is next shown.
  if (isVisible()) {
    follow();
  } else {
    model_->setSets({}, {});
  }
}

void VOOptionsViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  follow();
}

void VOOptionsViewController::hideEvent(QHideEvent* event) {
  stopFollowing();
  QWidget::hideEvent(event);
}

void VOOptionsViewController::follow() {
  // showEvent and setDocument can both lead here; the flag prevents a second connection, which
  // would apply each change twice.
  if (following_ || !document_) return;
  following_ = true;
  observation_ = connect(document_, &VODocumentModel::activeOptionsChanged, this,
                         [this](const auto&, const QList<VOOptionSet*>& sets, const foundation::ListChange& change) {
                           model_->setSets(sets, change);
                         });
  // The first notice after showing reloads every row.
  model_->setSets(document_->activeOptions(), {});
}

void VOOptionsViewController::stopFollowing() {
  disconnect(observation_);
  following_ = false;
}

// Makes cells for rows the model already holds, both ends included. It runs after insertions and
// resets; a removal needs no new cell.
void VOOptionsViewController::makeCells(int first, int last) {
  VOOptionsTableView* table = ui_->optionsTable;
  for (int row = first; row <= last; ++row) {
    VOOptionSet* set = model_->setAt(row);
    if (!set) continue;
    VOOptionsTableCellView* cell = VOOptionsTableCellView::optionsTableCellViewWithOptionsIdentifier(set->identifier());
    // A set without a view keeps its row but gets no cell, so cellForRow answers null for it and
    // the delegate uses its default height.
    if (!cell) continue;
    // Filling the cell already emits layoutChanged. As the connection is made afterwards, the
    // first fill does not lay out row by row; relayoutRows does it once for all of them.
    cell->setObjectValue(set);
    connect(cell, &VOOptionsTableCellView::layoutChanged, table, [this, set] {
      // The row is looked up when the signal comes, because rows move: a set made at row 2 sits at
      // row 3 after an insertion above it. The captured pointer is only compared, so a set no
      // longer listed is simply not found.
      const int at = int(model_->sets().indexOf(set));
      if (at >= 0) ui_->optionsTable->cellDidChangeSize(model_->index(at));
    });
    connect(cell->optionsViewController(), &VOOptionSetViewController::actionRequested, this,
            &VOOptionsViewController::performSetAction);
    // The table takes ownership of the cell and deletes it with its row or on a reset.
    table->setIndexWidget(model_->index(row), cell);
  }
  table->relayoutRows();
  // The table keeps no selection of rows that are gone.
  selection_->update();
  emit cellsChanged();
}

VOOptionsTableView* VOOptionsViewController::optionsTable() const { return ui_->optionsTable; }

VOOptionsTableCellView* VOOptionsViewController::cellForRow(int row) const {
  return qobject_cast<VOOptionsTableCellView*>(ui_->optionsTable->indexWidget(model_->index(row)));
}

// ---- selection ----

void VOOptionsViewController::setOptionsSelection(QList<int> rows) {
  if (selection_->select(std::move(rows))) emit optionsSelectionChanged(selection_->rows());
}

const QList<int>& VOOptionsViewController::optionsSelection() const { return selection_->rows(); }

bool VOOptionsViewController::validRow(qint64 row) const { return row >= 0 && row < model_->rowCount(); }

VOOptionSet* VOOptionsViewController::optionSetForRow(qint64 row) const {
  return validRow(row) ? model_->setAt(int(row)) : nullptr;
}

// All or nothing: one essential set, or one row out of range, rules out cutting and deleting the
// whole selection.
bool VOOptionsViewController::canCutRows(const QList<int>& rows) const {
  if (rows.isEmpty()) return false;
  for (int row : rows) {
    VOOptionSet* set = optionSetForRow(row);
    if (!set || set->essential()) return false;
  }
  return true;
}

// A right click inside the selection acts on all of it, and one outside on that row alone: with
// {1, 2} selected, clicking row 2 gives {1, 2} and clicking row 4 gives {4}. A click on empty
// space keeps the selection.
QList<int> VOOptionsViewController::contextMenuOptionsSelection() const {
  if (clickedRow_ < 0 || optionsSelection().contains(clickedRow_)) return optionsSelection();
  return {clickedRow_};
}

void VOOptionsViewController::showContextMenu(const QPoint& position) {
  const QModelIndex index = ui_->optionsTable->indexAt(position);
  // Set before the menu pops up, because aboutToShow enables the items according to this row.
  clickedRow_ = index.isValid() ? index.row() : -1;
  contextMenu_->popup(ui_->optionsTable->viewport()->mapToGlobal(position));
}

// ---- commands ----

QList<VOOptionSet*> VOOptionsViewController::setsOfRows(const QList<int>& rows) const {
  QList<VOOptionSet*> sets;
  // Sets come out in list order, once each, and rows out of range are dropped, so the commands
  // need no checks of their own for these.
  for (int row : Sorted(rows)) {
    if (VOOptionSet* set = optionSetForRow(row)) sets.append(set);
  }
  return sets;
}

void VOOptionsViewController::nameUndo(const char* key) {
  if (document_) document_->undoManager()->setActionName(foundation::LocalizedString(QLatin1String(key)));
}

void VOOptionsViewController::copyWithRows(const QList<int>& rows) {
  if (rows.isEmpty()) return;
  // The clipboard takes ownership of the data, hence the release.
  QGuiApplication::clipboard()->setMimeData(VOOptionsListModel::mimeDataForSets(setsOfRows(rows)).release());
}

void VOOptionsViewController::cutWithRows(const QList<int>& rows) {
  // Copying comes first, while the sets are still in the document.
  copyWithRows(rows);
  if (rows.isEmpty() || !document_) return;
  // The sets are taken before anything changes: each removal moves the rows after it.
  for (VOOptionSet* set : setsOfRows(rows)) {
    if (!set->essential()) document_->removeActiveOptionSet(set->identifier());
  }
  nameUndo("undo.option.cut");
}

void VOOptionsViewController::deleteWithRows(const QList<int>& rows) {
  if (rows.isEmpty() || !document_) return;
  for (VOOptionSet* set : setsOfRows(rows)) {
    // The menus already refuse a selection with an essential set; this check also covers a direct
    // call with such rows, where the essential sets stay and the others go.
    if (!set->essential()) document_->removeActiveOptionSet(set->identifier());
  }
  nameUndo("undo.option.delete");
}

void VOOptionsViewController::revertToInitialValuesWithRows(const QList<int>& rows) {
  if (rows.isEmpty()) return;
  for (VOOptionSet* set : setsOfRows(rows)) set->revertToInitialValues();
  nameUndo("undo.option.revert");
}

// Repeated identifiers are kept, one per item. Null data and data over the size limit both give an
// empty list, which disables Paste and refuses a drop.
QStringList VOOptionsViewController::optionIdentifiersFromPasteboard(const QMimeData* data) {
  QStringList identifiers;
  if (!data) return identifiers;
  auto items = PastableItems(*data);
  if (!items) return identifiers;
  for (const auto& item : *items) {
    const QString identifier = VOOptionSet::identifierFromPasteboardItem(item.get());
    if (!identifier.isEmpty()) identifiers.append(identifier);
  }
  return identifiers;
}

bool VOOptionsViewController::pasteWithPasteboard(const QMimeData* data) {
  if (!data || !document_) return false;
  // Turns false if any item cannot be added or read, but the remaining items are still applied.
  // Items without an identifier are skipped and do not count as failures.
  bool result = true;
  QSet<QString> pasted;
  auto items = PastableItems(*data);
  if (!items) return false;
  for (const auto& item : *items) {
    const QString identifier = VOOptionSet::identifierFromPasteboardItem(item.get());
    if (identifier.isEmpty()) continue;
    VOOptionSet* target = nullptr;
    // The document's list is read again for each item, so a set added by an earlier item is found
    // here and updated rather than added a second time.
    for (VOOptionSet* set : document_->activeOptions()) {
      if (set->identifier() == identifier) target = set;
    }
    if (!target) target = document_->addActiveOptionSet(identifier, {});
    if (!target || !target->readFromPasteboardItem(item.get())) result = false;
    pasted.insert(identifier);
  }
  QList<int> rows;
  // Read after the additions, so rows the model has gained through activeOptionsChanged can be
  // selected too. An identifier whose data could not be read is selected as well if its set is
  // listed.
  const QList<VOOptionSet*>& listed = model_->sets();
  for (int row = 0; row < listed.size(); ++row) {
    if (pasted.contains(listed[row]->identifier())) rows.append(row);
  }
  setOptionsSelection(rows);
  return result;
}

// Ignores the row under the pointer, because a pasted set goes to the set with its identifier
// wherever that is listed. With A, B and C listed, dragging B targets row 1, while dragging B and
// C together, or an unlisted D, targets the whole table.
VOOptionsTableView::DropTarget VOOptionsViewController::validateDrop(const QMimeData* data, QObject* source, int) const {
  VOOptionsTableView::DropTarget refused;
  // The table's own rows are refused, since dropping them would only write sets back onto
  // themselves. The source is null for a drag from another application, which is judged by its
  // data alone.
  if (source && (source == ui_->optionsTable || source == ui_->optionsTable->viewport())) return refused;
  const QStringList identifiers = optionIdentifiersFromPasteboard(data);
  if (identifiers.isEmpty()) return refused;
  VOOptionsTableView::DropTarget target{Qt::CopyAction, -1};
  if (identifiers.size() == 1) {
    const QList<VOOptionSet*>& listed = model_->sets();
    for (int row = 0; row < listed.size(); ++row) {
      if (listed[row]->identifier() == identifiers.first()) target.row = row;
    }
  }
  return target;
}

bool VOOptionsViewController::acceptDrop(const QMimeData* data, int) { return pasteWithPasteboard(data); }

// Decides by name whether a command can run. The plain names look at the selection, those ending
// in ContextualMenu at the clicked row where there is one, and any other name is refused.
bool VOOptionsViewController::validateAction(const QString& action) const {
  if (action == u"copy" || action == u"revertToInitialValues") return !optionsSelection().isEmpty();
  if (action == u"copyWithContextualMenu" || action == u"revertToInitialValuesWithContextualMenu") {
    return !contextMenuOptionsSelection().isEmpty();
  }
  if (action == u"cut" || action == u"delete") return canCutRows(optionsSelection());
  if (action == u"cutWithContextualMenu" || action == u"deleteWithContextualMenu") {
    return canCutRows(contextMenuOptionsSelection());
  }
  if (action == u"paste") {
    return document_ && !CurrentClipboardIdentifiers().isEmpty();
  }
  return false;
}

bool VOOptionsViewController::validateUserInterfaceItem(QAction* item) {
  const QString action = item->objectName();
  // The delete action's object name differs from the name validateAction knows, so it is
  // translated here; other names pass unchanged.
  return validateAction(action == u"deleteSelection" ? QStringLiteral("delete") : action);
}

void VOOptionsViewController::copy() {
  // Each command slot checks again for itself, since the state a menu item was last given may be
  // older than the current selection.
  if (validateAction(QStringLiteral("copy"))) copyWithRows(optionsSelection());
}

void VOOptionsViewController::copyWithContextualMenu() {
  if (validateAction(QStringLiteral("copyWithContextualMenu"))) copyWithRows(contextMenuOptionsSelection());
}

void VOOptionsViewController::cut() {
  if (validateAction(QStringLiteral("cut"))) cutWithRows(optionsSelection());
}

void VOOptionsViewController::cutWithContextualMenu() {
  if (validateAction(QStringLiteral("cutWithContextualMenu"))) cutWithRows(contextMenuOptionsSelection());
}

void VOOptionsViewController::deleteSelection() {
  if (validateAction(QStringLiteral("delete"))) deleteWithRows(optionsSelection());
}

void VOOptionsViewController::deleteWithContextualMenu() {
  if (validateAction(QStringLiteral("deleteWithContextualMenu"))) deleteWithRows(contextMenuOptionsSelection());
}

void VOOptionsViewController::revertToInitialValues() {
  if (validateAction(QStringLiteral("revertToInitialValues"))) revertToInitialValuesWithRows(optionsSelection());
}

void VOOptionsViewController::revertToInitialValuesWithContextualMenu() {
  if (validateAction(QStringLiteral("revertToInitialValuesWithContextualMenu"))) {
    revertToInitialValuesWithRows(contextMenuOptionsSelection());
  }
}

void VOOptionsViewController::paste() {
  if (!validateAction(QStringLiteral("paste"))) return;
  // The cache only decides whether pasting is possible; the contents are read afresh from the
  // clipboard here.
  pasteWithPasteboard(QGuiApplication::clipboard()->mimeData());
  nameUndo("undo.option.paste");
}

// ---- the sets' own commands ----

void VOOptionsViewController::performSetAction(const QString& action, VOOptionSet* set) {
  if (action == u"changePassword") {
    if (auto* passwords = qobject_cast<VOPasswordSet*>(set)) VOPasswordSetSheet::changePassword(passwords, window());
  } else if (action == u"chooseFolder") {
    auto* folders = qobject_cast<VORootFolderSet*>(set);
    if (!folders) return;
    // The answer may arrive after the set is gone, so the callback holds a guarded pointer and
    // then does nothing.
    QPointer<VORootFolderSet> chosenFor(folders);
    ui::Panels::Current().askForFolder(window(), foundation::LocalizedString(QStringLiteral("options.rootfolder.panel")),
                                       folders->path().isLocalFile() ? folders->path().toLocalFile() : QString(),
                                       [chosenFor](const QString& folder) {
                                         // An empty folder leaves the set's path as it is.
                                         if (chosenFor && !folder.isEmpty()) chosenFor->chooseFolder(QUrl::fromLocalFile(folder));
                                       });
  }
}

// The entries come from `document`, but each action asks currentDocument for its target when it is
// used, so one menu can serve whichever document is current by then.
void VOOptionsViewController::fillOptionsMenu(QMenu* menu, const VODocument& document,
                                              std::function<VODocument*()> currentDocument) {
  for (const VOOptionsMenuItem& entry : document.optionsMenuItems()) {
    QAction* item = menu->addAction(MenuTitle(entry.title, entry.shortcut));
    // A click flips the check mark by itself; the handler below sets it again from the document
    // each time the menu opens.
    item->setCheckable(true);
    item->setData(entry.identifier);
    if (!entry.shortcut.isEmpty()) item->setShortcut(QKeySequence(entry.shortcut));
    // Copied into the handler, which outlives the loop and its entry.
    const QString identifier = entry.identifier;
    QObject::connect(item, &QAction::triggered, menu, [currentDocument, identifier] {
      if (VODocument* target = currentDocument()) target->toggleOptionSet(identifier);
    });
  }
  QObject::connect(menu, &QMenu::aboutToShow, menu, [menu, currentDocument] {
    VODocument* target = currentDocument();
    // Reads the data of every action as a set identifier, so the menu is expected to hold only the
    // items added above. Without a current document all of them are disabled and unchecked.
    for (QAction* item : menu->actions()) {
      item->setEnabled(target && target->validateAction(QStringLiteral("toggleOptionSet")));
      item->setChecked(target && target->isActiveOptionSet(item->data().toString()));
    }
  });
}
