#pragma once
// Application-wide actions, each sent to the first object along the target chain that can
// perform it, and enabled (and checked) in one place.
//
// An action's name is its object name ("saveDocument"). An object can perform it when it
// has an invokable method of that name taking a QAction* (the sender, whose data() is the
// represented object) or nothing. The chain: the focused widget and its parents up to its
// window, the window's WindowController and that controller's document (an ApplicationWindow
// for a window of the application's own), then the application
// targets in the order added (the application delegate, the document controller). Without
// a focused window, the main window's chain is used.
//
// Validation: the target's invokable bool validateUserInterfaceItem(QAction*) decides, and
// may set the action's checked state; a target without it enables the action; an action
// without a target is disabled. Actions are validated when a watched menu is about to show,
// whenever the focus or the main window changes, and before a key that may be a shortcut
// (one with Ctrl, Alt or Meta, or one that types nothing) is matched.
//
// Main thread only.
#include <QHash>
#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QAction;
class QMenu;
class QWidget;

namespace ui {

class MainWindowTracker;

class ActionRouter : public QObject {
  Q_OBJECT

 public:
  // Needs a QApplication.
  explicit ActionRouter(QObject* parent = nullptr);
  ~ActionRouter() override;

  // An application-wide action named `name` (its shortcut works in every window it is
  // added to, menus included). Adding a name twice gives the first action.
  QAction* addAction(const QString& name, const QString& text, const QKeySequence& shortcut = {});
  QAction* action(const QString& name) const { return actions_.value(name); }
  // Routes an action made elsewhere (a menu item per option set, say) the same way: its
  // object name is the action's name, its data() the represented object.
  void route(QAction* action);

  // An object at the end of the chain (not owned).
  void addApplicationTarget(QObject* target);

  // The chain as it stands now.
  QList<QObject*> targetChain() const;
  // The first object of the chain that can perform `name`; none when nothing can.
  QObject* targetForAction(const QString& name) const;
  // Performs the action on its target; false when nothing can.
  bool sendAction(const QString& name, QAction* sender = nullptr);

  // Lets a target say what the action would do now: its own text followed by `what`
  // ("Undo" becomes "Undo Change Port"), or its own text alone when `what` is empty. Each
  // validation starts again from the action's own text.
  static void nameAction(QAction* action, const QString& what);

  // Validates `action` against the chain now.
  void validate(QAction* action);
  void validateAll();
  // Validates the menu's actions each time it is about to show.
  void watchMenu(QMenu* menu);

  MainWindowTracker* mainWindowTracker() const { return tracker_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QHash<QString, QAction*> actions_;
  QList<QPointer<QAction>> routed_;
  QList<QPointer<QObject>> applicationTargets_;
  MainWindowTracker* tracker_;
};

}  // namespace ui
