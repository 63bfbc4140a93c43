/*
 * Runs the password sheet over a users model that exists from construction, while the dialog is
 * built on the first call of window(). Rows can thus be filled and read before there is a window;
 * functions that touch widgets either call window() first or test window_. Adding and removing
 * change a copy of the model's list, set it back and then set the selection anew. Confirming hands
 * the rows to the delegate and then reports the end, cancelling reports only the end, and endSheet
 * hides the window.
 */
#include "VOChangePasswordController.hpp"

#include <QApplication>
#include <QDialog>
#include <QHeaderView>
#include <QRandomGenerator>

#include "VOChangeUsersModel.hpp"
#include "VOLocalizedForm.hpp"
#include "foundation/format.hpp"
#include "ui_VOChangePasswordController.h"

VOChangePasswordController::VOChangePasswordController(QObject* parent)
    : QObject(parent), model_(new VOChangeUsersModel(this)) {
  connect(model_, &VOChangeUsersModel::editRefused, this, &VOChangePasswordController::editWasRefused);
  // A change in the data takes away the message of an earlier refusal.
  connect(model_, &QAbstractItemModel::dataChanged, this, [this] {
    if (window_) ui_->messageLabel->clear();
  });
}

// A document window that became the dialog's parent may have deleted it already; the QPointer is
// then null and the delete does nothing.
VOChangePasswordController::~VOChangePasswordController() { delete window_.data(); }

QDialog* VOChangePasswordController::window() {
  // True again after a parent window has deleted the dialog: the form is then rebuilt over the
  // same model. Guards elsewhere test window_ and not ui_, because ui_ would still hold pointers
  // to the deleted widgets.
  if (!window_) {
    window_ = new QDialog;
    ui_ = std::make_unique<Ui::VOChangePasswordController>();
    ui_->setupUi(window_);
    VOLocalizeForm(window_);
    windowDidLoad();
  }
  return window_;
}

void VOChangePasswordController::windowDidLoad() {
  QTableView* table = ui_->usersTable;
  table->setModel(model_);
  // The view does not take ownership of a delegate, so the table is made its parent.
  table->setItemDelegateForColumn(VOChangeUsersModel::Passphrase, new VOPassphraseDelegate(table));
  table->horizontalHeader()->setSectionResizeMode(VOChangeUsersModel::Username, QHeaderView::Stretch);
  // Must follow setModel, which gives the table a new selection model.
  connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &VOChangePasswordController::showSelection);
  connect(ui_->addButton, &QPushButton::clicked, this, &VOChangePasswordController::addUser);
  connect(ui_->removeButton, &QPushButton::clicked, this, &VOChangePasswordController::removeUser);
  connect(ui_->confirmButton, &QPushButton::clicked, this, &VOChangePasswordController::changePassword);
  connect(ui_->cancelButton, &QPushButton::clicked, this, &VOChangePasswordController::cancel);
  // Escape and the window's close button cancel.
  connect(window_, &QDialog::rejected, this, &VOChangePasswordController::cancel);
  // Reaches window() again through usersTable(), which works because window_ and ui_ are set
  // before this function is called.
  setSelectedUserIndexes({});
}

void VOChangePasswordController::beginSheetModalForWindow(QWidget* documentWindow) {
  QDialog* sheet = window();
  // The Qt::Dialog flag keeps the sheet a window of its own; setParent without flags would embed
  // it in the document window.
  if (documentWindow && sheet->parentWidget() != documentWindow) sheet->setParent(documentWindow, Qt::Dialog);
  sheet->setWindowModality(documentWindow ? Qt::WindowModal : Qt::ApplicationModal);
  sheet->open();
}

// Hides and does not close: closing would reject the dialog, and that signal would call cancel and
// tell the delegate of the end once more.
void VOChangePasswordController::endSheet() {
  if (window_) window_->hide();
}

const QList<VOChangeUser>& VOChangePasswordController::users() const { return model_->users(); }

void VOChangePasswordController::populateUsers(const QStringList& names) {
  QList<VOChangeUser> users;
  for (const QString& name : names) users.append(VOChangeUser::userWithName(name));
  model_->setUsers(std::move(users));
}

QList<int> VOChangePasswordController::selectedUserIndexes() const {
  QList<int> rows;
  if (!window_) return rows;
  for (const QModelIndex& index : ui_->usersTable->selectionModel()->selectedRows()) rows.append(index.row());
  // The selection model promises no order, and removeUser relies on ascending rows.
  std::sort(rows.begin(), rows.end());
  return rows;
}

void VOChangePasswordController::setSelectedUserIndexes(const QList<int>& rows) {
  QItemSelectionModel* selection = usersTable()->selectionModel();
  QItemSelection selected;
  for (int row : rows) {
    // Spans both columns, since selectedRows reports only rows that are selected in full. Rows out
    // of range are skipped.
    if (validRow(row)) selected.select(model_->index(row, 0), model_->index(row, 1));
  }
  selection->select(selected, QItemSelectionModel::ClearAndSelect);
  // An unchanged selection sends no signal, so the remove button is updated directly.
  showSelection();
}

bool VOChangePasswordController::validRow(qint64 row) const { return row >= 0 && row < model_->users().size(); }

QTableView* VOChangePasswordController::usersTable() {
  window();
  return ui_->usersTable;
}

QLabel* VOChangePasswordController::messageLabel() {
  window();
  return ui_->messageLabel;
}

void VOChangePasswordController::addUser() {
  const quint32 number = QRandomGenerator::system()->bounded(9999u);
  VOChangeUser user(foundation::Format(u"user.%u@example.com", {number}));
  // Set though empty, unlike the rows of populateUsers, whose passphrase holds no value.
  user.setPassphrase(QString(""));
  QList<VOChangeUser> users = model_->users();
  users.append(user);
  model_->setUsers(std::move(users));
  setSelectedUserIndexes({int(model_->users().size()) - 1});
}

void VOChangePasswordController::removeUser() {
  QList<int> rows = selectedUserIndexes();
  QList<VOChangeUser> users = model_->users();
  // Highest row first, so the rows still to go keep their index. With 1 and 3 chosen out of five,
  // removing 1 first would make index 3 the former row 4.
  for (auto row = rows.crbegin(); row != rows.crend(); ++row) users.removeAt(*row);
  model_->setUsers(std::move(users));
  setSelectedUserIndexes({});
}

void VOChangePasswordController::changePassword() {
  // An editor still open holds what the person typed last: taking its focus commits it.
  QWidget* focus = QApplication::focusWidget();
  // Has to happen before the rows are read below, or the last edit would be missing from them.
  if (window_ && focus && ui_->usersTable->viewport()->isAncestorOf(focus)) ui_->usersTable->setFocus();
  if (delegate_) delegate_->changePasswordDidCompleteWithUsers(this, model_->users());
  // Tested again because the first call may have reset the delegate. That call must not delete
  // this controller, whose members are still read here.
  if (delegate_) delegate_->changePasswordDidFinish(this);
}

void VOChangePasswordController::cancel() {
  if (delegate_) delegate_->changePasswordDidFinish(this);
}

void VOChangePasswordController::editWasRefused(const foundation::Error& error) {
  if (window_) ui_->messageLabel->setText(error.localizedDescription());
}

void VOChangePasswordController::showSelection() {
  if (window_) ui_->removeButton->setEnabled(!selectedUserIndexes().isEmpty());
}
