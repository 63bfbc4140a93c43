#pragma once
// Undo and redo as closures, grouped by event-loop turn.
//
//   undo->registerUndo(document, [document, old] { document->setPort(old); });
//   if (!undo->isUndoing()) undo->setActionName(tr("Change Port"));
//
// Actions registered while an undo runs become its redo, and actions registered while a
// redo runs become the undo again, so a setter that registers its own inverse is undoable
// and redoable without further code. Any other registration starts a new undo step and
// clears the redo steps.
//
// Grouping: every action registered while no group is open opens one, which closes when
// control returns to the event loop, so one user event gives one undo step.
// beginUndoGrouping/endUndoGrouping make a group explicitly (nested groups join the
// outermost one). An undo step runs its actions in the reverse order of registration. The
// last action name set in a group is the step's name.
//
// Qt's own undo stack lives in Qt GUI and wants command objects; this class is Qt Core only
// and keeps the semantics above, which that stack cannot express (registration while undoing).
//
// Main thread only: grouping by event-loop turn needs the thread's event loop.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

namespace foundation {

class UndoManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool canUndo READ canUndo NOTIFY canUndoChanged)
  Q_PROPERTY(bool canRedo READ canRedo NOTIFY canRedoChanged)
  Q_PROPERTY(QString undoActionName READ undoActionName NOTIFY undoActionNameChanged)
  Q_PROPERTY(QString redoActionName READ redoActionName NOTIFY redoActionNameChanged)
  Q_PROPERTY(qint64 changesSinceSave READ changesSinceSave NOTIFY changesSinceSaveChanged)

 public:
  explicit UndoManager(QObject* parent = nullptr);
  ~UndoManager() override;

  // Records an action of the current group (opening one if none is open). An action whose
  // target is gone when its step runs is skipped. Does nothing while registration is off.
  void registerUndo(QObject* target, std::function<void()> action);
  void registerUndo(std::function<void()> action) { registerUndo(nullptr, std::move(action)); }

  void beginUndoGrouping();
  void endUndoGrouping();
  // Open groups (explicit and the event-loop turn's), 0 when none is open.
  int groupingLevel() const { return level_; }

  // Closes the turn's group if it is the only one open, then runs the newest undo step.
  // Does nothing while an explicit group is open or while an undo or redo runs.
  void undo();
  void redo();
  bool canUndo() const;
  bool canRedo() const;
  bool isUndoing() const { return undoing_; }
  bool isRedoing() const { return redoing_; }

  // Names the step being recorded: the open group, or the redo step an undo is recording.
  void setActionName(const QString& name);
  QString undoActionName() const;
  QString redoActionName() const;

  // Registration off and on again; calls nest, registration works while the count is 0.
  void disableUndoRegistration();
  void enableUndoRegistration();
  bool isUndoRegistrationEnabled() const { return disabled_ == 0; }

  // Forgets every step and the open group.
  void removeAllActions();
  // Forgets every action of `target` (and of targets that are gone); steps left empty are
  // dropped.
  void removeAllActionsWithTarget(QObject* target);

  // Steps between the current state and the one last marked saved: undo counts -1, a new
  // step or redo +1. Once the saved state cannot be reached again (a new step after undoing
  // past it, or removeAllActions away from it), the count stays non-zero until markSaved.
  qint64 changesSinceSave() const;
  bool hasChangesSinceSave() const { return changesSinceSave() != 0; }
  void markSaved();

 signals:
  void canUndoChanged(bool canUndo);
  void canRedoChanged(bool canRedo);
  void undoActionNameChanged(const QString& name);
  void redoActionNameChanged(const QString& name);
  void changesSinceSaveChanged(qint64 changes);

 private:
  struct Action {
    bool targeted = false;
    QPointer<QObject> target;
    std::function<void()> run;
  };
  struct Group {
    QList<Action> actions;
    QString name;
  };
  struct Snapshot {
    bool canUndo, canRedo;
    QString undoName, redoName;
    qint64 changes;
  };

  Snapshot snapshot() const;
  void announce(const Snapshot& before);
  void closeGroup();
  void closeTurnGroup();
  // Runs the newest step of `from`, recording what it registers as a new step of `to`.
  void replay(QList<Group>& from, QList<Group>& to, bool& flag, qint64 countChange);

  QList<Group> undo_stack_;
  QList<Group> redo_stack_;
  Group open_;          // the group being recorded while level_ > 0
  Group* recording_ = nullptr;  // where actions go during an undo or redo
  int level_ = 0;
  bool turn_group_ = false;  // the open group was opened by a registration and closes with the turn
  int disabled_ = 0;
  bool undoing_ = false;
  bool redoing_ = false;
  qint64 change_count_ = 0;
  qint64 saved_count_ = 0;
  bool saved_unreachable_ = false;
  quint64 turn_generation_ = 0;
};

}  // namespace foundation
