#pragma once
// The view of one option set: the form named by the set's identifier ("localport.ui" …),
// bound to the set it represents.
//
// A form marks what it binds with dynamic properties instead of code:
//   optionKey    = a property of the set ("port", "realm", "reachComputer", "usernames" …):
//                  a label shows it as plain text, a line edit and a spin box edit it (the
//                  set changes when editing ends), a check box or radio button sets the flag
//                  it is clicked to;
//   optionMaximum = on a line edit: it holds a whole number from 0 to this; anything else
//                  typed is refused, changes nothing and shows the label below;
//   optionRefusal = on a label: the option key whose refused text it explains (hidden until
//                  then, and again once the field shows the set's value);
//   optionAction = "chooseFolder" or "changePassword": the button asks for that, through
//                  actionRequested, of whoever holds the view.
// Every bound widget follows the property's change signal, so changes from undo, a paste
// or the service show at once. An edit the set refuses (validateValue) changes nothing: the
// widget shows the set's value again and the set's message shows under the form until the
// next accepted edit.
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "VOOptionSet.hpp"

class QLabel;

class VOOptionSetViewController : public QWidget {
  Q_OBJECT

 public:
  // The view of the form for `identifier`; null when there is no such form.
  static VOOptionSetViewController* viewControllerForIdentifier(const QString& identifier, QWidget* parent = nullptr);

  VOOptionSet* representedObject() const { return set_; }
  // The line under the form that says why an edit was refused; empty and hidden otherwise.
  QLabel* validationMessage() const { return message_; }
  // The set whose options the view shows and edits; not owned.
  void setRepresentedObject(VOOptionSet* set);

 signals:
  // A button of the form asks for `action` on the represented set.
  void actionRequested(const QString& action, VOOptionSet* set);
  // The view's height may have changed (a refusal showed or went).
  void layoutChanged();

 public:
  // Shows `label` in the colour of errors.
  static void showAsError(QLabel* label);

 private slots:
  void showValues();

 private:
  explicit VOOptionSetViewController(QWidget* parent);
  // Connects the form's marked widgets once, after the form is set up.
  void bindForm();
  void showValue(QWidget* widget);
  void store(QWidget* widget, const QVariant& value);
  QLabel* refusalLabel(QWidget* widget) const;
  void showRefusal(QWidget* widget, bool refused);

  void showValidationMessage(const QString& text);

  QPointer<VOOptionSet> set_;
  QLabel* message_ = nullptr;
  QList<QWidget*> bound_;
  QList<QMetaObject::Connection> observations_;
  bool showing_ = false;
  bool asking_ = false;  // a confirmation of a change is open
};
