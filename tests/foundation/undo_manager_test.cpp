#include "foundation/undo_manager.hpp"

#include <QStringList>
#include <gtest/gtest.h>

#include "event_loop.hpp"

namespace undo_manager_test {

using foundation::UndoManager;

// A property whose setter registers its own inverse, as the document's observers do: the
// registration made while undoing is what redo runs.
class Model : public QObject {
 public:
  explicit Model(UndoManager& undo) : undo_(undo) {}
  int value() const { return value_; }
  void setValue(int value) {
    const int old = value_;
    value_ = value;
    undo_.registerUndo(this, [this, old] { setValue(old); });
    if (!undo_.isUndoing()) undo_.setActionName(QStringLiteral("set %1").arg(value));
  }

 private:
  UndoManager& undo_;
  int value_ = 0;
};

// Runs a script of words against a manager and a model:
//   set:N  the model's setter     name:T  setActionName       turn   end the event-loop turn
//   undo   redo   begin   end     off     disable registration on     enable registration
//   clear  removeAllActions       save    markSaved
void RunScript(const QString& script, UndoManager& undo, Model& model) {
  for (const QString& word : script.split(u' ', Qt::SkipEmptyParts)) {
    if (word.startsWith(u"set:")) model.setValue(word.mid(4).toInt());
    else if (word.startsWith(u"name:")) undo.setActionName(word.mid(5));
    else if (word == u"turn") EndTurn();
    else if (word == u"undo") undo.undo();
    else if (word == u"redo") undo.redo();
    else if (word == u"begin") undo.beginUndoGrouping();
    else if (word == u"end") undo.endUndoGrouping();
    else if (word == u"off") undo.disableUndoRegistration();
    else if (word == u"on") undo.enableUndoRegistration();
    else if (word == u"clear") undo.removeAllActions();
    else if (word == u"save") undo.markSaved();
    else ADD_FAILURE() << "unknown word " << word.toStdString();
  }
}

struct Case {
  const char* script;
  int value;
  bool canUndo;
  bool canRedo;
  const char* undoName;
  const char* redoName;
  qint64 changes;
};

TEST(UndoManager, Scenarios) {
  const Case cases[] = {
      // One event-loop turn is one step.
      {"set:1 set:2 turn undo", 0, false, true, "", "set 2", 0},
      {"set:1 set:2 undo", 0, false, true, "", "set 2", 0},  // undo closes the turn's group first
      {"set:1 turn set:2 turn undo", 1, true, true, "set 1", "set 2", 1},
      {"set:1 turn set:2 turn undo undo", 0, false, true, "", "set 1", 0},
      // What undo registers is the redo, and what redo registers is the undo again.
      {"set:1 turn undo redo", 1, true, false, "set 1", "", 1},
      {"set:1 turn undo redo undo redo", 1, true, false, "set 1", "", 1},
      {"set:1 turn set:2 turn undo undo redo redo", 2, true, false, "set 2", "", 2},
      // A new step after undoing drops the redo steps.
      {"set:1 turn set:2 turn undo set:5 turn", 5, true, false, "set 5", "", 2},
      {"set:1 turn set:2 turn undo set:5 turn redo", 5, true, false, "set 5", "", 2},
      // The last name set in a group wins; a name set while nothing is open names the newest step.
      {"set:1 name:first set:2 name:last turn", 2, true, false, "last", "", 1},
      {"set:1 turn name:renamed", 1, true, false, "renamed", "", 1},
      // Explicit groups span turns and join nested groups into the outermost one.
      {"begin set:1 turn set:2 turn end turn undo", 0, false, true, "", "set 2", 0},
      {"begin set:1 begin set:2 end turn set:3 end undo", 0, false, true, "", "set 3", 0},
      {"begin set:1 undo", 1, true, false, "set 1", "", 1},  // no undo inside an open group
      // Registration off and on, nested.
      {"off set:1 turn", 1, false, false, "", "", 0},
      {"off off on set:1 turn", 1, false, false, "", "", 0},
      {"off off on on set:1 turn", 1, true, false, "set 1", "", 1},
      {"on set:1 turn", 1, true, false, "set 1", "", 1},  // an extra enable changes nothing
      // Removing all actions.
      {"set:1 turn set:2 turn undo clear", 1, false, false, "", "", 1},
      {"set:1 clear turn", 1, false, false, "", "", 1},  // the open group goes too
      // Changes since save.
      {"set:1 turn save", 1, true, false, "set 1", "", 0},
      {"set:1 turn save undo", 0, false, true, "", "set 1", 1},
      {"set:1 turn save undo redo", 1, true, false, "set 1", "", 0},
      {"set:1 turn set:2 turn save undo undo redo redo", 2, true, false, "set 2", "", 0},
      {"set:1 turn save undo set:3 turn", 3, true, false, "set 3", "", 1},  // saved state gone
      {"set:1 turn save undo set:3 turn undo", 0, false, true, "", "set 3", 1},
      {"off set:7 on clear save", 7, false, false, "", "", 0},  // a document just read
      {"set:1 turn save clear", 1, false, false, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    UndoManager undo;
    Model model(undo);
    RunScript(QString::fromUtf8(c.script), undo, model);
    EXPECT_EQ(model.value(), c.value);
    EXPECT_EQ(undo.canUndo(), c.canUndo);
    EXPECT_EQ(undo.canRedo(), c.canRedo);
    EXPECT_EQ(undo.undoActionName(), QString::fromUtf8(c.undoName));
    EXPECT_EQ(undo.redoActionName(), QString::fromUtf8(c.redoName));
    EXPECT_EQ(undo.changesSinceSave(), c.changes);
    EXPECT_FALSE(undo.isUndoing());
    EXPECT_FALSE(undo.isRedoing());
    EndTurn();
  }
}

TEST(UndoManager, RunsAStepsActionsInReverseOrderAndTellsThemWhetherUndoingOrRedoing) {
  UndoManager undo;
  QStringList order;
  undo.registerUndo([&] {
    order << QStringLiteral("first undoing=%1").arg(undo.isUndoing());
    undo.registerUndo([&] { order << QStringLiteral("first again redoing=%1").arg(undo.isRedoing()); });
  });
  undo.registerUndo([&] {
    order << QStringLiteral("second");
    undo.registerUndo([&] { order << QStringLiteral("second again"); });
  });
  undo.undo();
  undo.redo();
  EXPECT_EQ(order, (QStringList{"second", "first undoing=1", "first again redoing=1", "second again"}));
}

TEST(UndoManager, AnnouncesCanUndoAndCanRedoOnlyWhenTheyChange) {
  UndoManager undo;
  Model model(undo);
  QStringList seen;
  QObject::connect(&undo, &UndoManager::canUndoChanged, [&](bool can) { seen << QStringLiteral("undo %1").arg(can); });
  QObject::connect(&undo, &UndoManager::canRedoChanged, [&](bool can) { seen << QStringLiteral("redo %1").arg(can); });
  model.setValue(1);
  model.setValue(2);
  EndTurn();
  undo.undo();
  undo.redo();
  undo.removeAllActions();
  EXPECT_EQ(seen, (QStringList{"undo 1", "undo 0", "redo 1", "undo 1", "redo 0", "undo 0"}));
}

TEST(UndoManager, SkipsActionsWhoseTargetIsGoneAndForgetsATargetOnRequest) {
  UndoManager undo;
  auto* gone = new QObject;
  QObject kept;
  QStringList ran;
  undo.registerUndo(gone, [&] { ran << "gone"; });
  undo.registerUndo(&kept, [&] { ran << "kept"; });
  EndTurn();
  undo.registerUndo(&kept, [&] { ran << "kept alone"; });
  EndTurn();
  delete gone;
  undo.removeAllActionsWithTarget(&kept);
  EXPECT_FALSE(undo.canUndo()) << "steps left without actions are dropped";

  undo.registerUndo(gone = new QObject, [&] { ran << "gone"; });
  undo.registerUndo(&kept, [&] { ran << "kept"; });
  delete gone;
  undo.undo();
  EXPECT_EQ(ran, QStringList{"kept"});
}

}  // namespace undo_manager_test
