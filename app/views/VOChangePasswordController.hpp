#pragma once
// The password sheet: the users of a password set, each with a passphrase field that starts
// empty and never shows what was typed. Nothing reaches the set before the person confirms:
// confirm tells the delegate the rows and then that the sheet is finished; cancel only that
// it is finished.
//
//   auto* sheet = new VOChangePasswordController(owner);
//   sheet->setPasswordDelegate(owner);
//   sheet->populateUsers(set->usernames());
//   sheet->beginSheetModalForWindow(documentWindow);
//
// Main thread only.
#include <QList>
#include <QObject>
#include <QPointer>
#include <memory>

#include "VOChangeUser.hpp"

class QDialog;
class QTableView;
class QLabel;
class QWidget;
class VOChangePasswordController;
class VOChangeUsersModel;
namespace Ui {
class VOChangePasswordController;
}

class VOChangePasswordControllerDelegate {
 public:
  virtual ~VOChangePasswordControllerDelegate() = default;
  // The person confirmed the sheet with these rows.
  virtual void changePasswordDidCompleteWithUsers(VOChangePasswordController* controller,
                                                  const QList<VOChangeUser>& users) = 0;
  // The sheet is finished (after confirming or cancelling).
  virtual void changePasswordDidFinish(VOChangePasswordController* controller) = 0;
};

class VOChangePasswordController : public QObject {
  Q_OBJECT

 public:
  explicit VOChangePasswordController(QObject* parent = nullptr);
  ~VOChangePasswordController() override;

  // The sheet's window, made from its form on first use; its parent is the window given to
  // beginSheetModalForWindow.
  QDialog* window();
  // Shows the sheet, modal for `documentWindow` only.
  void beginSheetModalForWindow(QWidget* documentWindow);
  // Closes the sheet's window.
  void endSheet();

  const QList<VOChangeUser>& users() const;
  // One row per name, in the given order, none with a passphrase.
  void populateUsers(const QStringList& names);
  VOChangePasswordControllerDelegate* passwordDelegate() const { return delegate_; }
  // Not owned.
  void setPasswordDelegate(VOChangePasswordControllerDelegate* delegate) { delegate_ = delegate; }
  // The selected rows, ascending.
  QList<int> selectedUserIndexes() const;
  void setSelectedUserIndexes(const QList<int>& rows);
  bool validRow(qint64 row) const;

  QTableView* usersTable();
  // The message of the last refused edit (empty when the last edit was taken).
  QLabel* messageLabel();

 public slots:
  // Appends a row with a placeholder name ("user.<n>@example.com", n from 0 to 9998 drawn
  // from the system's cryptographic source) and an empty passphrase, and selects it alone.
  void addUser();
  // Removes the selected rows and clears the selection.
  void removeUser();
  // The confirm button.
  void changePassword();
  void cancel();

 private:
  void windowDidLoad();
  void editWasRefused(const foundation::Error& error);
  void showSelection();

  QPointer<QDialog> window_;
  std::unique_ptr<Ui::VOChangePasswordController> ui_;
  VOChangeUsersModel* model_;
  VOChangePasswordControllerDelegate* delegate_ = nullptr;
};
