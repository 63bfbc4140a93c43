/*
 * Runs one passphrase dialog per password set through a helper object that is the set's child and
 * is reused after each dialog closes; the delegate callbacks write the edited rows into the set,
 * then release the controller.
 */
#include "VOPasswordSetSheet.hpp"

#include <QDialog>
#include <QSet>

#include "VOPasswordSet.hpp"

VOPasswordSetSheet::VOPasswordSetSheet(VOPasswordSet* set) : QObject(set), set_(set) {}

VOChangePasswordController* VOPasswordSetSheet::openSheet(const VOPasswordSet* set) {
  auto* sheet = set ? set->findChild<VOPasswordSetSheet*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
  return sheet ? sheet->changePassword_.data() : nullptr;
}

VOChangePasswordController* VOPasswordSetSheet::changePassword(VOPasswordSet* set, QWidget* documentWindow) {
  if (!set) return nullptr;
  if (VOChangePasswordController* open = openSheet(set)) return open;
  auto* sheet = set->findChild<VOPasswordSetSheet*>(QString(), Qt::FindDirectChildrenOnly);
  if (!sheet) sheet = new VOPasswordSetSheet(set);
  auto* controller = new VOChangePasswordController(sheet);
  // Recorded before the sheet begins, because both callbacks ignore a controller that is not the
  // current one.
  sheet->changePassword_ = controller;
  controller->setPasswordDelegate(sheet);
  controller->populateUsers(set->usernames());
  controller->beginSheetModalForWindow(documentWindow);
  return controller;
}

void VOPasswordSetSheet::changePasswordDidCompleteWithUsers(VOChangePasswordController* controller,
                                                            const QList<VOChangeUser>& users) {
  if (controller != changePassword_) return;
  // With users ann and bob, and rows ann (no passphrase) and cat (new passphrase), cat is added,
  // ann stays because her name is collected here, and bob is removed.
  QSet<QString> names;
  for (const VOChangeUser& user : users) names.insert(user.username());
  for (const VOChangeUser& user : users) {
    if (user.passphrase() && !user.passphrase()->isEmpty()) set_->setUsername(user.username(), *user.passphrase());
  }
  for (const QString& name : set_->users().keys()) {
    if (!names.contains(name)) set_->removeUsername(name);
  }
}

void VOPasswordSetSheet::changePasswordDidFinish(VOChangePasswordController* controller) {
  if (controller != changePassword_) return;
  // Cleared first, so a repeated finish returns early and openSheet already gives null.
  changePassword_ = nullptr;
  controller->endSheet();
  // Deferred because the controller may still be on the call stack.
  controller->deleteLater();
}
