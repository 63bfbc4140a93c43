#include "VOLogViewController.hpp"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHash>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTableView>
#include <QTimer>
#include <string>
#include <unordered_set>

#include "VODocument.hpp"
#include "VOLocalizedForm.hpp"
#include "VOLogTableModel.hpp"
#include "VOSelectedRows.hpp"
#include "foundation/localized_string.hpp"
#include "ui_VOLogViewController.h"

namespace {

// How long log changes gather before the table hears of them: about one frame.
constexpr std::chrono::milliseconds kRefreshInterval(16);

QString ColumnKey(const QString& field) { return VOLogViewController::kVisibleFieldKeyPrefix + field; }

// One checkable item per column whose check mark is the field's visibility in the document
// that `document` gives.
void AddColumnItems(QMenu* menu, QObject* context, std::function<VODocument*()> document) {
  const QStringList& fields = VOLogTableModel::columnFields();
  VOLogTableModel titles;
  for (int column = 0; column < fields.size(); ++column) {
    const QString field = fields[column];
    QAction* item = menu->addAction(titles.headerData(column, Qt::Horizontal).toString());
    item->setCheckable(true);
    item->setData(field);
    QObject::connect(item, &QAction::triggered, context, [document, field](bool checked) {
      if (VODocument* target = document()) target->setValueForUndefinedKey(checked, ColumnKey(field));
    });
  }
  QObject::connect(menu, &QMenu::aboutToShow, context, [menu, document] {
    VODocument* target = document();
    for (QAction* item : menu->actions()) {
      item->setEnabled(target != nullptr);
      item->setChecked(target && target->logVisibleFields().contains(item->data().toString()));
    }
  });
}

}  // namespace

const QString VOLogViewController::kVisibleFieldKeyPrefix = QStringLiteral("logVisibleField_dynamic_");

VOLogViewController::VOLogViewController(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::VOLogViewController>()), model_(new VOLogTableModel(this)),
      tableMenu_(new QMenu(this)), rowMenu_(new QMenu(this)) {
  ui_->setupUi(this);
  VOLocalizeForm(this);
  ui_->tableView->setModel(model_);
  ui_->tableView->horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
  ui_->tableView->horizontalHeader()->setSectionsMovable(false);
  ui_->tableView->verticalHeader()->setDefaultSectionSize(ui_->tableView->fontMetrics().height() + 6);
  ui_->clearButton->setEnabled(false);
  // Starting widths that fit the usual texts of each column; the person can change them.
  static const QHash<QString, int> widths = {
      {QStringLiteral("timeStamp"), 150}, {QStringLiteral("remoteAddress"), 150}, {QStringLiteral("method"), 64},
      {QStringLiteral("scheme"), 64},     {QStringLiteral("host"), 140},          {QStringLiteral("path"), 220},
      {QStringLiteral("proto"), 80},      {QStringLiteral("status"), 150},        {QStringLiteral("bytes"), 80},
      {QStringLiteral("elapsed"), 90},    {QStringLiteral("elapsedUi"), 80},      {QStringLiteral("userAgent"), 200},
      {QStringLiteral("requestId"), 200}, {QStringLiteral("panic"), 200},
  };
  for (int column = 0; column < VOLogTableModel::columnFields().size(); ++column) {
    ui_->tableView->setColumnWidth(column, widths.value(VOLogTableModel::columnFields()[column], 100));
  }

  AddColumnItems(tableMenu_, this, [this] { return document_.data(); });
  connect(ui_->tableView->horizontalHeader(), &QHeaderView::customContextMenuRequested, this,
          [this](const QPoint& position) {
            tableMenu_->popup(ui_->tableView->horizontalHeader()->viewport()->mapToGlobal(position));
          });

  QAction* copyItem = rowMenu_->addAction(foundation::LocalizedString(QStringLiteral("log.menu.copy")));
  connect(copyItem, &QAction::triggered, this, &VOLogViewController::copyWithContextualMenu);
  connect(rowMenu_, &QMenu::aboutToShow, this,
          [this, copyItem] { copyItem->setEnabled(validateAction(QStringLiteral("copyWithContextualMenu"))); });
  // The clicked row lasts until the chosen command has run (it runs before the queued reset).
  connect(rowMenu_, &QMenu::aboutToHide, this, [this] {
    QTimer::singleShot(0, this, [this] { clickedRow_ = -1; });
  });
  connect(ui_->tableView, &QWidget::customContextMenuRequested, this, &VOLogViewController::showRowMenu);

  // Copy comes from the menu bar's Edit ▸ Copy (and its shortcut), which reaches this pane
  // while the table has the focus: a shortcut of the table's own would make the key ambiguous.
  // Tab moves on to the next control instead of from cell to cell, and Ctrl+Tab too.
  ui_->tableView->setTabKeyNavigation(false);
  ui_->tableView->installEventFilter(this);

  selection_ = new VOSelectedRows(ui_->tableView);
  connect(selection_, &VOSelectedRows::rowsChanged, this, &VOLogViewController::entrySelectionChanged);
  // Keystrokes that arrive while a search runs wait for it and are searched as one.
  connect(ui_->searchField, &QLineEdit::textChanged, this, [this] {
    if (std::exchange(searchPending_, true)) return;
    QTimer::singleShot(0, this, &VOLogViewController::searchFieldDidChange);
  });
  connect(ui_->clearButton, &QPushButton::clicked, this, &VOLogViewController::clearLog);
  updateVisibleColumns();
}

VOLogViewController::~VOLogViewController() = default;

void VOLogViewController::setDocument(VODocument* document) {
  if (document_ == document) return;
  stopFollowing();
  document_ = document;
  updateVisibleColumns();
  if (isVisible()) {
    follow();
  } else {
    showRows([this] { model_->setRows({}); });
  }
}

void VOLogViewController::setEntrySelection(QList<int> rows) {
  if (selection_->select(std::move(rows))) emit entrySelectionChanged(selection_->rows());
}

const QList<int>& VOLogViewController::entrySelection() const { return selection_->rows(); }

void VOLogViewController::setSearchText(const QString& text) {
  if (ui_->searchField->text() != text) {
    QSignalBlocker typing(ui_->searchField);
    ui_->searchField->setText(text);
  }
  if (text == searchText_) return;
  const QString previous = std::exchange(searchText_, text);
  search_ = VOLogTableModel::Search(text);
  emit searchTextChanged(searchText_);
  if (!following_) return;
  // The first key narrows every entry; emptying the field widens to every entry.
  if (text.contains(previous, Qt::CaseInsensitive)) {
    narrowSearchLog();
  } else if (previous.contains(text, Qt::CaseInsensitive)) {
    widenSearchLog();
  } else {
    updateSearchLog();
  }
}

void VOLogViewController::narrowSearchLog() {
  // A text that contains the previous one can only match rows that the previous matched.
  // Entries the table had not heard of are matched with the new text as they are added.
  const qint64 followed = nextSerial_;
  followLog();
  const QList<int> columns = searchColumns();
  showRows([&] {
    model_->keepRows([&](const VOLogTableModel::Row& row) { return row.serial >= followed || matches(*row.entry, columns); });
  });
}

void VOLogViewController::widenSearchLog() {
  // A text within the previous one matches every row that the previous matched: only the
  // entries between them are looked at. Entries the table had not heard of are matched with
  // the new text as they are added.
  const qint64 followed = nextSerial_;
  followLog();
  if (!document_) return updateSearchLog();
  const VOLog& log = document_->requestLog();
  const QList<int> columns = searchColumns();
  const VOLogTableModel::Rows& shown = model_->rows();
  auto kept = shown.begin();
  VOLogTableModel::Rows rows;
  for (qint64 serial = log.firstSerial(); serial < log.endSerial(); ++serial) {
    if (kept != shown.end() && kept->serial == serial) {
      rows.push_back(*kept++);
      continue;
    }
    if (serial >= followed) continue;
    const auto& entry = log.at(serial - log.firstSerial());
    if (matches(*entry, columns)) rows.push_back({serial, entry});
  }
  showRows([&] { model_->setRows(std::move(rows)); });
}

void VOLogViewController::searchFieldDidChange() {
  searchPending_ = false;
  setSearchText(ui_->searchField->text());
}

VOLogEntryList VOLogViewController::searchLog() const { return model_->entries(); }

bool VOLogViewController::canClear() const { return document_ && !document_->requestLog().isEmpty(); }

void VOLogViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  follow();
}

void VOLogViewController::hideEvent(QHideEvent* event) {
  stopFollowing();
  QWidget::hideEvent(event);
}

void VOLogViewController::follow() {
  if (following_ || !document_) return;
  following_ = true;
  observations_ = {
      connect(document_, &VODocument::logChanged, this, &VOLogViewController::logDidChange),
      connect(document_, &VODocumentModel::logVisibleFieldsChanged, this,
              [this] {
                updateVisibleColumns();
                // The search covers the visible columns only.
                if (!searchText_.isEmpty()) updateSearchLog();
              }),
  };
  updateVisibleColumns();
  updateSearchLog();
}

void VOLogViewController::stopFollowing() {
  for (const auto& observation : observations_) disconnect(observation);
  observations_.clear();
  following_ = false;
}

void VOLogViewController::logDidChange() {
  if (!document_) return;
  const bool couldClear = canClear_;
  canClear_ = canClear();
  if (canClear_ != couldClear) emit canClearChanged(canClear_);
  ui_->clearButton->setEnabled(canClear_);
  if (document_->requestLog().isEmpty()) {
    followLog();
    return;
  }
  if (std::exchange(refreshPending_, true)) return;
  QTimer::singleShot(kRefreshInterval, this, [this] {
    if (!refreshPending_) return;
    refreshPending_ = false;
    if (following_) followLog();
  });
}

void VOLogViewController::followLog() {
  refreshPending_ = false;
  if (!document_) return;
  const VOLog& log = document_->requestLog();
  QScrollBar* scroll = ui_->tableView->verticalScrollBar();
  const bool atEnd = scroll->value() == scroll->maximum();
  const bool hadSelection = !entrySelection().isEmpty();

  model_->removeRowsBefore(log.firstSerial());
  std::vector<VOLogTableModel::Row> added;
  const QList<int> columns = searchColumns();
  for (qint64 serial = std::max(nextSerial_, log.firstSerial()); serial < log.endSerial(); ++serial) {
    const auto& entry = log.at(serial - log.firstSerial());
    if (matches(*entry, columns)) added.push_back({serial, entry});
  }
  nextSerial_ = log.endSerial();
  const bool grew = !added.empty();
  model_->appendRows(std::move(added));

  // Rows that left at the front moved the selected rows up, or took them along.
  if (hadSelection) selection_->update();
  // A log that was followed at its end stays at its end.
  if (grew && atEnd) ui_->tableView->scrollToBottom();
}

QList<int> VOLogViewController::searchColumns() const {
  QList<int> columns;
  if (searchText_.isEmpty() || !document_) return columns;
  const QStringList& fields = VOLogTableModel::columnFields();
  for (int column = 0; column < fields.size(); ++column) {
    if (document_->logVisibleFields().contains(fields[column])) columns.append(column);
  }
  return columns;
}

bool VOLogViewController::matches(const VOLogEntry& entry, const QList<int>& columns) {
  if (searchText_.isEmpty()) return true;
  ++entriesCompared_;
  for (int column : columns) {
    if (search_.cellContains(entry, column)) return true;
  }
  return false;
}

void VOLogViewController::updateSearchLog() {
  VOLogTableModel::Rows rows;
  if (document_) {
    const VOLog& log = document_->requestLog();
    const QList<int> columns = searchColumns();
    for (qsizetype i = 0; i < log.size(); ++i) {
      if (matches(*log.at(i), columns)) rows.push_back({log.firstSerial() + i, log.at(i)});
    }
    nextSerial_ = log.endSerial();
  }
  refreshPending_ = false;
  showRows([&] { model_->setRows(std::move(rows)); });
}

void VOLogViewController::showRows(const std::function<void()>& changeRows) {
  // Identifiers are compared as the log holds them, without making a text per row.
  std::unordered_set<std::string> remembered;
  for (int row : entrySelection()) {
    if (auto entry = model_->entryAt(row)) remembered.insert(entry->message().request_id());
  }
  // The entry the keyboard is on stays the current one, so Shift and an arrow go on
  // extending the selection from it after the rows are rebuilt.
  const QModelIndex current = ui_->tableView->currentIndex();
  const auto currentEntry = model_->entryAt(current.row());
  QScrollBar* scroll = ui_->tableView->verticalScrollBar();
  const bool atEnd = scroll->value() == scroll->maximum();

  changeRows();

  QList<int> selected;
  int currentRow = -1;
  if (!remembered.empty() || currentEntry) {
    const auto& shown = model_->rows();
    for (int row = 0; row < int(shown.size()); ++row) {
      const std::string& identifier = shown[size_t(row)].entry->message().request_id();
      if (remembered.count(identifier)) selected.append(row);
      if (currentRow < 0 && currentEntry && identifier == currentEntry->message().request_id()) currentRow = row;
    }
  }
  setEntrySelection(selected);
  if (currentRow >= 0) {
    ui_->tableView->selectionModel()->setCurrentIndex(model_->index(currentRow, current.column()),
                                                      QItemSelectionModel::NoUpdate);
  }
  // A log that was followed at its end stays at its end.
  if (atEnd) ui_->tableView->scrollToBottom();

  const bool couldClear = canClear_;
  canClear_ = canClear();
  if (canClear_ != couldClear) emit canClearChanged(canClear_);
  ui_->clearButton->setEnabled(canClear_);
}

void VOLogViewController::updateVisibleColumns() {
  const QStringList& fields = VOLogTableModel::columnFields();
  for (int column = 0; column < fields.size(); ++column) {
    const bool shown = document_ ? document_->logVisibleFields().contains(fields[column])
                                 : VOLogEntry::defaultVisibleFields().contains(fields[column]);
    ui_->tableView->setColumnHidden(column, !shown);
  }
}

QList<int> VOLogViewController::contextMenuEntrySelection() const {
  if (clickedRow_ < 0 || entrySelection().contains(clickedRow_)) return entrySelection();
  return {clickedRow_};
}

void VOLogViewController::copyWithRows(const QList<int>& rows) {
  if (rows.isEmpty()) return;
  QList<int> ordered = rows;
  std::sort(ordered.begin(), ordered.end());
  VOLogEntryList entries;
  for (int row : ordered) {
    if (auto entry = model_->entryAt(row)) entries.append(entry);
  }
  QGuiApplication::clipboard()->setMimeData(VOLogTableModel::mimeDataForEntries(entries).release());
}

bool VOLogViewController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui_->tableView && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // The table would copy its current cell; Edit ▸ Copy copies the selected rows, or
    // nothing without a selection.
    if (key->matches(QKeySequence::Copy)) return true;
    // Tab, Shift+Tab and their Ctrl forms leave the table for the window's next (previous)
    // control, whichever way the window orders them.
    if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
      const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
      QWidget* table = ui_->tableView;
      for (QWidget* next = forward ? table->nextInFocusChain() : table->previousInFocusChain(); next && next != table;
           next = forward ? next->nextInFocusChain() : next->previousInFocusChain()) {
        if (next->window() != table->window() || next->focusProxy() || !(next->focusPolicy() & Qt::TabFocus) ||
            !next->isVisibleTo(table->window()) || !next->isEnabled())
          continue;
        next->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

bool VOLogViewController::validateUserInterfaceItem(QAction* item) { return validateAction(item->objectName()); }

bool VOLogViewController::validateAction(const QString& action) const {
  if (action == u"copy") return !entrySelection().isEmpty();
  if (action == u"copyWithContextualMenu") return !contextMenuEntrySelection().isEmpty();
  if (action == u"clearLog") return canClear();
  return false;
}

QTableView* VOLogViewController::tableView() const { return ui_->tableView; }

QLineEdit* VOLogViewController::searchField() const { return ui_->searchField; }

void VOLogViewController::fillLogColumnsMenu(QMenu* menu, std::function<VODocument*()> currentDocument) {
  AddColumnItems(menu, menu, std::move(currentDocument));
}

void VOLogViewController::copy() {
  if (validateAction(QStringLiteral("copy"))) copyWithRows(entrySelection());
}

void VOLogViewController::copyWithContextualMenu() {
  if (validateAction(QStringLiteral("copyWithContextualMenu"))) copyWithRows(contextMenuEntrySelection());
}

void VOLogViewController::clearLog() {
  if (document_) document_->clearLog();
}

void VOLogViewController::showRowMenu(const QPoint& position) {
  const QModelIndex index = ui_->tableView->indexAt(position);
  clickedRow_ = index.isValid() ? index.row() : -1;
  rowMenu_->popup(ui_->tableView->viewport()->mapToGlobal(position));
}
