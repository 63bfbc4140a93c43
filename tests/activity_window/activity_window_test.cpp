// The activity window against real activity controllers: group rows that span the columns
// with their history beneath, the document it follows, row-by-row updates that keep the
// model consistent (checked by Qt's model tester), and rows dragged as plain text.
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDrag>
#include <QDir>
#include <QHeaderView>
#include <QMimeData>
#include <QRegularExpression>
#include <QTreeView>
#include <QtTest>
#include <memory>

#include "VeskActivity/VeskActivityController.hpp"
#include "VeskActivity/VeskActivityDataSource.hpp"
#include "VeskActivityUI/VeskActivityOutlineModel.hpp"
#include "VeskActivityUI/VeskActivityWindowController.hpp"
#include "../test_paths.hpp"
#include "foundation/error.hpp"
#include "foundation/localized_string.hpp"
#include "foundation/moment_text.hpp"

namespace {

// A document as the window sees it: a QObject that offers an activity controller.
class Document : public QObject, public VeskActivityDataSource {
 public:
  VeskActivityController* activityController() const override { return controller_; }

 private:
  VeskActivityController* controller_ = new VeskActivityController(this);
};

// The tree as shown: one line per group row ("> text", "> ! text" with the error sign), one
// per history row ("  message"), in order.
QStringList Shown(const QAbstractItemModel& model) {
  QStringList lines;
  for (int row = 0; row < model.rowCount(); ++row) {
    const QModelIndex group = model.index(row, 0);
    lines.append((group.data(Qt::DecorationRole).isNull() ? "> " : "> ! ") + group.data().toString());
    for (int entry = 0; entry < model.rowCount(group); ++entry)
      lines.append("  " + model.index(entry, VeskActivityOutlineModel::MessageColumn, group).data().toString());
  }
  return lines;
}

// What the window should show of `controller`, in the same form: the activity and, where the
// string table has words for it, its subject; entries without a bare error code.
QStringList Expected(const VeskActivityController* controller) {
  QStringList lines;
  if (!controller) return lines;
  for (const auto& activity : controller->activities()) {
    const QString key = "activitywindow.subject." + activity->identifier();
    const QString subject = foundation::LocalizedString(key);
    lines.append((activity->state().isError() ? "> ! " : "> ") + activity->localisedActivity() +
                 (subject == key ? QString() : QStringLiteral(" \u2014 ") + subject));
    for (const VeskActivityState& entry : activity->history())
      lines.append("  " + QString(entry.message()).remove(QRegularExpression(" \\(-?\\d+\\)$")));
  }
  return lines;
}

void SaveScreenshot(QWidget* window, const QString& name) {
  QDir().mkpath(QString::fromUtf8(test_paths::kScreenshots));
  QVERIFY(window->grab().save(QString::fromUtf8(test_paths::kScreenshots) + "/" + name));
}

foundation::Error Refused() {
  return foundation::Error(QStringLiteral("VODocument"), 404, QStringLiteral("The folder is gone."));
}

}  // namespace

class ActivityWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void withoutActivitiesTheTreeIsEmpty() {
    VeskActivityWindowController window;
    QCOMPARE(window.statusRowHeight(), 19.0);
    QVERIFY(!window.isWindowLoaded());
    window.window();
    QVERIFY(window.statusRowHeight() >= 19.0);
    QCOMPARE(window.window()->objectName(), QStringLiteral("VeskActivityWindowController"));
    QVERIFY(!window.window()->isVisible());
    QCOMPARE(window.activityOutlineView()->model()->rowCount(), 0);

    // An object that offers no activities, and no object at all, show nothing.
    Document document;
    document.activityController()->beginActivity("activity.write", "write");
    QObject plain;
    for (QObject* source : {static_cast<QObject*>(&document), &plain, static_cast<QObject*>(nullptr)}) {
      window.setDataSource(source);
      QCOMPARE(window.activityOutlineView()->model()->rowCount(), source == &document ? 1 : 0);
      QCOMPARE(window.activityController(), source == &document ? document.activityController() : nullptr);
    }
  }

  void groupRowsSpanAndHoldTheirHistory() {
    Document document;
    VeskActivityController* activities = document.activityController();
    auto write = activities->beginActivity("activity.write", "write");
    write->updateStatus(foundation::LocalizedString("activity.write.data"));
    auto options = activities->beginActivity("activity.send", "rootfolder");
    options->updateStatus(QStringLiteral("Adding the option set %@…"), {QStringLiteral("Folder")});
    options->completeWithError(Refused());
    activities->beginActivity("activity.read", "read");  // no history yet

    VeskActivityWindowController window;
    window.setDataSource(&document);
    window.showWindow();
    QTreeView* view = window.activityOutlineView();
    QVERIFY(QTest::qWaitForWindowExposed(window.window()));
    QCOMPARE(window.window()->windowTitle(), QStringLiteral("Activity"));
    QCOMPARE(view->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Time"));

    QCOMPARE(Shown(*view->model()), Expected(activities));
    // Words, not the program's names: no identifier, no bare error code, one form of dates.
    const QStringList shown = Shown(*view->model());
    QCOMPARE(shown.value(0), QStringLiteral("> Saving the document"));
    QCOMPARE(shown.value(2), QStringLiteral("> ! Sending options \u2014 Folder"));
    QCOMPARE(shown.value(4), QStringLiteral("  The folder is gone."));
    QCOMPARE(view->model()->rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
      const QModelIndex group = view->model()->index(row, 0);
      QVERIFY2(view->isFirstColumnSpanned(row, {}), qPrintable(group.data().toString()));
      QVERIFY(view->isExpanded(group) || view->model()->rowCount(group) == 0);
      for (int entry = 0; entry < view->model()->rowCount(group); ++entry) {
        const QModelIndex child = view->model()->index(entry, 0, group);
        QVERIFY(!view->isFirstColumnSpanned(entry, group));
        QCOMPARE(view->visualRect(child).height(), qRound(window.statusRowHeight()));
        QCOMPARE(child.data().toString(), foundation::MomentText(activities->activities()[row]->history()[entry].date()));
        QVERIFY(child.data().toString().startsWith("Today "));
      }
    }
    // The failed activity says so on its group row and on its error entry, and nowhere else.
    const QModelIndex failed = view->model()->index(1, 0);
    QVERIFY(!failed.data(Qt::DecorationRole).isNull());
    QVERIFY(view->model()->index(0, 0).data(Qt::DecorationRole).isNull());
    QVERIFY(view->model()->index(0, 1, failed).data(Qt::DecorationRole).isNull());
    QVERIFY(!view->model()->index(1, 1, failed).data(Qt::DecorationRole).isNull());
    QCOMPARE(view->model()->index(1, 1, failed).data().toString(), QStringLiteral("The folder is gone."));
    QCOMPARE(view->model()->index(1, 1, failed).data(Qt::ToolTipRole).toString(), QStringLiteral("The folder is gone. (404)"));

    window.window()->resize(620, 300);
    SaveScreenshot(window.window(), QStringLiteral("activity-window.png"));
  }

  void followsTheDocumentItIsGiven() {
    auto first = std::make_unique<Document>();
    auto second = std::make_unique<Document>();
    first->activityController()->beginActivity("activity.write", "write")->updateStatus(QStringLiteral("one"));
    second->activityController()->beginActivity("activity.read", "read")->updateStatus(QStringLiteral("two"));

    VeskActivityWindowController window;
    QSignalSpy changes(&window, &VeskActivityWindowController::activityControllerChanged);
    QTreeView* view = (window.window(), window.activityOutlineView());
    window.setDataSource(first.get());
    QCOMPARE(Shown(*view->model()), Expected(first->activityController()));
    window.setDataSource(second.get());
    QCOMPARE(Shown(*view->model()), Expected(second->activityController()));
    window.setDataSource(second.get());
    QCOMPARE(changes.size(), 2);

    // Only the shown document's changes reach the tree.
    first->activityController()->beginActivity("activity.export.log", "log");
    QCOMPARE(Shown(*view->model()), Expected(second->activityController()));
    second->activityController()->activities().first()->updateStatus(QStringLiteral("three"));
    QCOMPARE(Shown(*view->model()), Expected(second->activityController()));

    // The shown document closes: nothing is left, and no row points into it.
    second.reset();
    QCOMPARE(window.activityController(), nullptr);
    QCOMPARE(view->model()->rowCount(), 0);
    QCOMPARE(changes.size(), 3);
    window.setDataSource(first.get());
    QCOMPARE(Shown(*view->model()), Expected(first->activityController()));
  }

  void followsEveryChangeOfTheActivities() {
    Document document;
    VeskActivityController* activities = document.activityController();
    VeskActivityWindowController window;
    QAbstractItemModelTester tester(window.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    window.setDataSource(&document);
    QTreeView* view = (window.window(), window.activityOutlineView());
    QSignalSpy resets(window.model(), &QAbstractItemModel::modelReset);

    // Each step changes the controller the way the application does; the tree must show the
    // result, group rows spanned and expanded, without being rebuilt where a row-level change
    // describes the step.
    struct Step {
      const char* name;
      std::function<void()> change;
      bool rebuilds = false;
    };
    std::shared_ptr<VeskActivity> write, read, service;
    const QList<Step> steps = {
        {"begin", [&] { write = activities->beginActivity("activity.write", "write"); }},
        {"status", [&] { write->updateStatus(QStringLiteral("Writing…")); }},
        {"second begin", [&] { read = activities->beginActivity("activity.read", "read"); }},
        {"resume", [&] { service = activities->resumeActivity("activity.service", "service"); }},
        {"error", [&] { read->completeWithError(Refused()); }},
        {"status after error", [&] { read->updateStatus(QStringLiteral("Trying again…")); }},
        {"complete", [&] { activities->completeActivity("activity.write", "write", QStringLiteral("Done.")); }},
        {"begin same pair again", [&] { read = activities->beginActivity("activity.read", "read"); }},
        {"error again", [&] { read->completeWithError(Refused()); }},
        {"clear errors", [&] { activities->clearErrors(); }},
        {"completed activity takes more entries", [&] { write->updateStatus(QStringLiteral("late")); }},
        {"two new", [&] { activities->setActivities({activities->activities().first(), write, read}); }},
        {"reorder", [&] { activities->setActivities({read, write, service}); }, true},
        {"rename", [&] { service->setIdentifier(QStringLiteral("renamed")); }},
        {"all gone", [&] { activities->setActivities({}); }},
    };
    for (const Step& step : steps) {
      const qsizetype resetsBefore = resets.size();
      step.change();
      QCOMPARE(Shown(*view->model()), Expected(activities));
      QVERIFY2((resets.size() > resetsBefore) == step.rebuilds, step.name);
      for (int row = 0; row < view->model()->rowCount(); ++row) {
        QVERIFY2(view->isFirstColumnSpanned(row, {}), step.name);
        const QModelIndex group = view->model()->index(row, 0);
        QVERIFY2(view->isExpanded(group) || view->model()->rowCount(group) == 0, step.name);
      }
    }

    // A change of an activity's state or names repaints its group row.
    activities->setActivities({write, read});
    QSignalSpy repaints(window.model(), &QAbstractItemModel::dataChanged);
    read->completeWithError(Refused());
    read->setActivity(QStringLiteral("activity.export.log"));
    QCOMPARE(repaints.size(), 2);
    for (const QList<QVariant>& repaint : repaints) QCOMPARE(repaint[0].toModelIndex(), view->model()->index(1, 0));
    QCOMPARE(Shown(*view->model()), Expected(activities));

    // A list that names an activity twice shows it once, so that each row has one parent.
    activities->setActivities({write, read, write});
    QCOMPARE(view->model()->rowCount(), 2);
    write->updateStatus(QStringLiteral("once"));
    QCOMPARE(view->model()->rowCount(view->model()->index(0, 0)), write->history().size());
  }

  void aCollapsedGroupStaysCollapsedAsItsHistoryGrows() {
    Document document;
    auto write = document.activityController()->beginActivity("activity.write", "write");
    write->updateStatus(QStringLiteral("one"));
    VeskActivityWindowController window;
    window.setDataSource(&document);
    QTreeView* view = (window.window(), window.activityOutlineView());
    const QModelIndex group = view->model()->index(0, 0);
    view->collapse(group);
    view->setCurrentIndex(group);
    write->updateStatus(QStringLiteral("two"));
    QVERIFY(!view->isExpanded(group));
    QCOMPARE(view->currentIndex(), group);
    QCOMPARE(view->model()->rowCount(group), 2);
  }

  void rowsDragAsPlainText() {
    Document document;
    auto write = document.activityController()->beginActivity("activity.write", "write");
    write->updateStatus(QStringLiteral("Writing…"));
    write->updateStatus(QStringLiteral("Still writing…"));
    auto read = document.activityController()->beginActivity("activity.read", "read");
    read->updateStatus(QStringLiteral("Reading…"));

    VeskActivityWindowController window;
    window.setDataSource(&document);
    QTreeView* view = (window.window(), window.activityOutlineView());
    QVERIFY(view->dragEnabled());
    QCOMPARE(view->dragDropMode(), QAbstractItemView::DragOnly);
    QCOMPARE(view->model()->supportedDragActions(), Qt::CopyAction);

    const QAbstractItemModel* model = view->model();
    const QModelIndex writeRow = model->index(0, 0), readRow = model->index(1, 0);
    const QString writeBlock = write->pasteboardString();
    QVERIFY(writeBlock.startsWith(QStringLiteral("* Saving the document\twrite\n")));
    struct Case {
      const char* name;
      QList<QModelIndex> rows;
      QString text;
    };
    const QList<Case> cases = {
        {"an activity", {writeRow}, writeBlock},
        {"a history row", {model->index(1, 1, writeRow)}, write->history()[1].pasteboardString()},
        // Selected from the bottom up, they still come in the order shown.
        {"rows of two activities", {model->index(0, 0, readRow), model->index(0, 0, writeRow)},
         write->history()[0].pasteboardString() + '\n' + read->history()[0].pasteboardString()},
        // The activity's block holds its entries already; they are not repeated.
        {"an activity with its own entry and another's",
         {model->index(1, 0, writeRow), writeRow, model->index(0, 1, readRow)},
         writeBlock + '\n' + read->history()[0].pasteboardString()},
    };
    for (const Case& test : cases) {
      view->selectionModel()->clearSelection();
      for (const QModelIndex& row : test.rows)
        view->selectionModel()->select(row, QItemSelectionModel::Select | QItemSelectionModel::Rows);
      std::unique_ptr<QMimeData> data(model->mimeData(view->selectionModel()->selectedIndexes()));
      QVERIFY2(data, test.name);
      QCOMPARE(data->formats(), QStringList{QStringLiteral("text/plain")});
      QCOMPARE(data->text(), test.text);
    }
    QVERIFY(!model->mimeData({}));

    // A real drag from the tree: press on a history row and move away; what the drag
    // carries is read while it runs, and it is then called off.
    window.showWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window.window()));
    view->selectionModel()->clearSelection();
    const QModelIndex entry = model->index(0, 1, readRow);
    const QPoint start = view->visualRect(entry).center();
    QString dragged;
    Qt::DropActions actions;
    auto read_drag = [&] {
      if (auto* drag = view->findChild<QDrag*>(); drag && dragged.isEmpty()) {
        dragged = drag->mimeData()->text();
        actions = drag->supportedActions();
      }
    };
    QTimer::singleShot(0, view, [&] {
      read_drag();
      QDrag::cancel();
    });
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, start);
    // The first move makes the press a drag, the next one far enough starts it.
    QTest::mouseMove(view->viewport(), start + QPoint(0, 1));
    QTest::mouseMove(view->viewport(), start + QPoint(0, 3 * QApplication::startDragDistance()));
    read_drag();  // a platform whose drag returned at once leaves the drag to be read
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, start + QPoint(0, 3 * QApplication::startDragDistance()));
    QCOMPARE(dragged, read->history()[0].pasteboardString());
    QCOMPARE(actions, Qt::CopyAction);
  }
};

QTEST_MAIN(ActivityWindowTest)
#include "activity_window_test.moc"
