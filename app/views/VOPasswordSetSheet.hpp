#pragma once
// A password set's sheet: at most one open per set, shown modal for the document's window,
// and what confirming it does to the set.
//
//   VOPasswordSetSheet::changePassword(document->passwordSet(), window());
//
// Confirming applies the rows: each row with a new passphrase adds its user or replaces
// that user's digest; a row without one changes nothing (an existing user keeps its digest,
// a new or renamed user is not added, since a digest depends on the name); then every user
// of the set that no row names is removed. The set's own change signals make this undoable
// in the document.
//
// The sheet object belongs to the set (a child of it), so the set's models stay free of
// widgets while the set still has one sheet at most.
#include <QObject>
#include <QPointer>

#include "VOChangePasswordController.hpp"

class QWidget;
class VOPasswordSet;

class VOPasswordSetSheet : public QObject, public VOChangePasswordControllerDelegate {
  Q_OBJECT

 public:
  // Opens the sheet of `set` on `documentWindow`; nothing when one is open already. The
  // open sheet's controller either way.
  static VOChangePasswordController* changePassword(VOPasswordSet* set, QWidget* documentWindow);
  // The open sheet's controller of `set`, or null.
  static VOChangePasswordController* openSheet(const VOPasswordSet* set);

  void changePasswordDidCompleteWithUsers(VOChangePasswordController* controller,
                                          const QList<VOChangeUser>& users) override;
  void changePasswordDidFinish(VOChangePasswordController* controller) override;

 private:
  explicit VOPasswordSetSheet(VOPasswordSet* set);

  VOPasswordSet* set_;
  QPointer<VOChangePasswordController> changePassword_;
};
