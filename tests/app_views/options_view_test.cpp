// The options pane over real documents: cut, copy, paste, delete and revert with their undo
// steps, drag and drop between documents, the sets' forms and their error labels.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QClipboard>
#include <QLabel>
#include <QLocale>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QMenu>
#include <QRadioButton>
#include <QLineEdit>
#include <QVBoxLayout>

#include "VODocument.hpp"
#include "archive/keyed_archiver.hpp"
#include "VOOptionSetViewController.hpp"
#include "VOOptionsListModel.hpp"
#include "VOOptionsTableCellView.hpp"
#include "VOOptionsViewController.hpp"
#include "foundation/localized_string.hpp"
#include "views_support.hpp"

namespace {

QStringList Identifiers(const QList<VOOptionSet*>& sets) {
  QStringList identifiers;
  for (const VOOptionSet* set : sets) identifiers.append(set->identifier());
  return identifiers;
}

// A document with every set that can be cut listed: password (one user), local port 8080,
// router port 9000.
std::unique_ptr<VODocument> FullDocument() {
  auto document = std::make_unique<VODocument>();
  document->addActiveOptionSet("password");
  document->passwordSet()->setUsername("alice", "secret");
  document->addActiveOptionSet("localport", {{"port", 8080}});
  document->addActiveOptionSet("nat", {{"port", 9000}});
  viewtests::EndTurn();
  document->undoManager()->removeAllActions();
  return document;
}

class OptionsView : public ::testing::Test {
 protected:
  void SetUp() override {
    document = FullDocument();
    view = new VOOptionsViewController;
    view->setDocument(document.get());
    window = viewtests::ShowInWindow(view, {300, 700});
  }
  int RowOf(const QString& identifier) const {
    return int(Identifiers(document->activeOptions()).indexOf(identifier));
  }
  void ClickRow(int row, Qt::KeyboardModifiers modifiers = {}) {
    QListView* table = view->optionsTable();
    const QRect rect = table->visualRect(table->model()->index(row, 0));
    // Near the right edge of the row: the cell's background, which hands clicks to the table.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, modifiers, QPoint(rect.right() - 3, rect.top() + 2));
  }

  std::unique_ptr<VODocument> document;
  VOOptionsViewController* view = nullptr;
  std::unique_ptr<QWidget> window;
};

TEST_F(OptionsView, CuttingThreeSetsPutsThreeItemsOnTheClipboardAndUndoBringsThemBack) {
  ASSERT_EQ(Identifiers(document->activeOptions()), QStringList({"rootfolder", "reach", "password", "localport", "nat"}));
  ASSERT_EQ(view->optionsTable()->model()->rowCount(), 5);
  ClickRow(RowOf("password"));
  ClickRow(RowOf("localport"), Qt::ControlModifier);
  ClickRow(RowOf("nat"), Qt::ControlModifier);
  ASSERT_EQ(view->optionsSelection(), QList<int>({2, 3, 4}));
  ASSERT_TRUE(view->validateAction("cut"));
  const QString digest = document->passwordSet()->users().value("alice").toString();
  ASSERT_EQ(digest.size(), 32);

  view->cut();  // Edit ▸ Cut; its key on the window is walked in the window key tests
  EXPECT_EQ(Identifiers(document->activeOptions()), QStringList({"rootfolder", "reach"}));
  EXPECT_EQ(view->optionsTable()->model()->rowCount(), 2);
  auto items = viewtests::ClipboardItems();
  ASSERT_EQ(items.size(), 3u);
  QStringList pasted;
  for (const auto& item : items) pasted.append(VOOptionSet::identifierFromPasteboardItem(item.get()));
  EXPECT_EQ(pasted, QStringList({"password", "localport", "nat"}));
  // The text forms never carry the digest.
  EXPECT_FALSE(QApplication::clipboard()->text().contains(digest));
  EXPECT_TRUE(QApplication::clipboard()->text().contains("alice"));

  viewtests::EndTurn();
  EXPECT_EQ(document->undoManager()->undoActionName(), "Cut Options");
  document->undoManager()->undo();
  EXPECT_EQ(Identifiers(document->activeOptions()), QStringList({"rootfolder", "reach", "password", "localport", "nat"}));
  EXPECT_EQ(document->localPortSet()->port(), 8080u);
  EXPECT_EQ(document->natSet()->port(), 9000u);
  EXPECT_EQ(document->passwordSet()->usernames(), QStringList({"alice"}));
  EXPECT_EQ(view->optionsTable()->model()->rowCount(), 5);
  EXPECT_EQ(view->cellForRow(RowOf("localport"))->findChild<QLineEdit*>("portField")->text(), "8080");
}

TEST_F(OptionsView, EssentialSetsCanBeCopiedAndRevertedButNotCutOrDeleted) {
  struct Case {
    QList<int> rows;
    bool cut, copy;
  } cases[] = {
      {{}, false, false},
      {{0}, false, true},      // the folder
      {{1, 2}, false, true},   // reach and passwords
      {{2, 3}, true, true},
  };
  for (const Case& c : cases) {
    view->setOptionsSelection(c.rows);
    EXPECT_EQ(view->validateAction("cut"), c.cut);
    EXPECT_EQ(view->validateAction("delete"), c.cut);
    EXPECT_EQ(view->validateAction("copy"), c.copy);
    EXPECT_EQ(view->validateAction("revertToInitialValues"), c.copy);
  }
  EXPECT_FALSE(view->validateAction("selectAll"));

  // Revert takes essential sets back to their defaults and leaves them listed.
  document->reachSet()->setReach(2);
  view->setOptionsSelection({1, 3});
  view->revertToInitialValues();
  EXPECT_EQ(document->reachSet()->reach(), document->reachSet()->optionDefaults().value("reach").toULongLong());
  EXPECT_EQ(document->localPortSet()->port(), 50123u);
  EXPECT_EQ(document->activeOptions().size(), 5);
  viewtests::EndTurn();
  EXPECT_EQ(document->undoManager()->undoActionName(), "Revert Options to Defaults");
  document->undoManager()->undo();
  EXPECT_EQ(document->localPortSet()->port(), 8080u);
}

TEST_F(OptionsView, ContextualCommandsActOnTheClickedRowOrTheWholeSelection) {
  view->setOptionsSelection({3, 4});
  auto rightClick = [&](int row) {
    QListView* table = view->optionsTable();
    const QRect rect = table->visualRect(table->model()->index(row, 0));
    const QPoint at(rect.right() - 3, rect.top() + 2);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, table->viewport()->mapToGlobal(at));
    QApplication::sendEvent(table->viewport(), &event);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->contextMenu()->isVisible(); }, 2000));
  };
  rightClick(2);
  EXPECT_EQ(view->contextMenuOptionsSelection(), QList<int>({2}));
  rightClick(4);
  EXPECT_EQ(view->contextMenuOptionsSelection(), QList<int>({3, 4}));
  // Delete from the menu removes the selection, and names its undo step.
  QAction* deleteItem = nullptr;
  for (QAction* item : view->contextMenu()->actions()) {
    if (item->data().toString() == "deleteWithContextualMenu") deleteItem = item;
  }
  ASSERT_NE(deleteItem, nullptr);
  EXPECT_TRUE(deleteItem->isEnabled());
  deleteItem->trigger();
  view->contextMenu()->hide();
  EXPECT_EQ(Identifiers(document->activeOptions()), QStringList({"rootfolder", "reach", "password"}));
  viewtests::EndTurn();
  EXPECT_EQ(document->undoManager()->undoActionName(), "Delete Options");
}

TEST_F(OptionsView, PasteListsTheSetGivesItTheValuesAndSelectsIt) {
  auto other = FullDocument();
  other->natSet()->setPort(9100);
  other->natSet()->setEnabled(true);
  document->removeActiveOptionSet("nat");
  viewtests::EndTurn();
  ASSERT_FALSE(document->isActiveOptionSet("nat"));

  QApplication::clipboard()->setText("plain text only");
  EXPECT_FALSE(view->validateAction("paste"));

  QApplication::clipboard()->setMimeData(VOOptionsListModel::mimeDataForSets({other->natSet()}).release());
  ASSERT_TRUE(view->validateAction("paste"));
  view->paste();  // Edit ▸ Paste
  EXPECT_TRUE(document->isActiveOptionSet("nat"));
  EXPECT_EQ(document->natSet()->port(), 9100u);
  EXPECT_TRUE(document->natSet()->enabled());
  EXPECT_EQ(view->optionsSelection(), QList<int>({RowOf("nat")}));
  viewtests::EndTurn();
  EXPECT_EQ(document->undoManager()->undoActionName(), "Paste Options");

  // One readable and one unreadable item: the answer is no, the readable one is applied.
  // The unreadable item names the local-port set with a port out of range.
  archive::KeyedArchiver archiver;
  archiver.encodeObject("identifier", archive::Value::Text("localport"));
  archiver.encodeInteger("properties.port", 70000);
  auto bad = std::make_unique<QMimeData>();
  bad->setData(VOOptionSet::kPasteboardType, archiver.finishEncoding());
  other->passwordSet()->setUsername("bob", "pw");
  auto good = std::unique_ptr<QMimeData>(other->passwordSet()->pasteboardWriter());
  auto mixed = foundation::MimeDataWithItems({bad.get(), good.get()});
  EXPECT_FALSE(view->pasteWithPasteboard(mixed.get()));
  EXPECT_EQ(document->passwordSet()->usernames(), QStringList({"alice", "bob"}));
  EXPECT_EQ(document->localPortSet()->port(), 8080u);
}

// Clipboard data that counts how often its option sets are fetched.
class CountingMimeData : public QMimeData {
 public:
  mutable int fetched = 0;

 protected:
  QVariant retrieveData(const QString& type, QMetaType metaType) const override {
    if (type == foundation::kPasteboardTypeItems || type == VOOptionSet::kPasteboardType) ++fetched;
    return QMimeData::retrieveData(type, metaType);
  }
};

// An option-set item of about `bytes` bytes that names the router-port set.
std::unique_ptr<QMimeData> LargeNATItem(qsizetype bytes) {
  archive::KeyedArchiver archiver;
  archiver.encodeObject("identifier", archive::Value::Text("nat"));
  archiver.encodeObject("properties.padding", archive::Value::Data(QByteArray(bytes, 'x')));
  auto item = std::make_unique<QMimeData>();
  item->setData(VOOptionSet::kPasteboardType, archiver.finishEncoding());
  return item;
}

TEST_F(OptionsView, ThePasteCheckLooksAtEachClipboardOnceAndOnlyAtWhatDecodesInAMoment) {
  auto other = FullDocument();
  auto counting = std::make_unique<CountingMimeData>();
  auto items = VOOptionsListModel::mimeDataForSets({other->natSet(), other->localPortSet()});
  for (const QString& type : items->formats()) counting->setData(type, items->data(type));
  CountingMimeData* clipboard = counting.get();
  QApplication::clipboard()->setMimeData(counting.release());
  // Menus, shortcuts and focus changes ask again and again; the clipboard is read once.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(view->validateAction("paste"));
  EXPECT_LE(clipboard->fetched, 2);
  // A new clipboard is looked at anew.
  QApplication::clipboard()->setText("plain text only");
  EXPECT_FALSE(view->validateAction("paste"));

  // Items that are fine one by one but too large together to decode in a moment are not
  // offered, and pasting them (or dropping them) changes nothing.
  auto large = LargeNATItem(600'000);
  auto alone = foundation::MimeDataWithItems({large.get()});
  QApplication::clipboard()->setMimeData(alone.release());
  EXPECT_TRUE(view->validateAction("paste"));
  auto twice = foundation::MimeDataWithItems({large.get(), large.get()});
  QApplication::clipboard()->setMimeData(foundation::MimeDataWithItems({large.get(), large.get()}).release());
  EXPECT_FALSE(view->validateAction("paste"));
  document->removeActiveOptionSet("nat");
  viewtests::EndTurn();
  EXPECT_FALSE(view->pasteWithPasteboard(twice.get()));
  EXPECT_FALSE(document->isActiveOptionSet("nat"));
}

TEST_F(OptionsView, DropsCopyBetweenDocumentsAndAreRefusedOnTheSameTable) {
  auto target = std::make_unique<VODocument>();
  VOOptionsViewController targetView;
  targetView.setDocument(target.get());
  auto targetWindow = viewtests::ShowInWindow(&targetView, {300, 400});

  auto* model = view->optionsTable()->model();
  std::unique_ptr<QMimeData> dragged(model->mimeData({model->index(RowOf("localport"), 0)}));
  // From its own table the drag is refused; from elsewhere it is a copy onto the table.
  EXPECT_EQ(view->validateDrop(dragged.get(), view->optionsTable(), 0).operation, Qt::IgnoreAction);
  const auto onto = targetView.validateDrop(dragged.get(), view->optionsTable(), 0);
  EXPECT_EQ(onto.operation, Qt::CopyAction);
  EXPECT_EQ(onto.row, -1);
  // One set that the target lists targets its row; two sets the whole table.
  EXPECT_EQ(view->validateDrop(dragged.get(), nullptr, 0).row, RowOf("localport"));
  std::unique_ptr<QMimeData> two(model->mimeData({model->index(2, 0), model->index(3, 0)}));
  EXPECT_EQ(view->validateDrop(two.get(), nullptr, 0).row, -1);
  QMimeData text;
  text.setText("8080");
  EXPECT_EQ(targetView.validateDrop(&text, nullptr, 0).operation, Qt::IgnoreAction);

  // A real drop event on the other table's viewport.
  QWidget* viewport = targetView.optionsTable()->viewport();
  const QPoint at(20, 20);
  QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, dragged.get(), Qt::LeftButton, {});
  QApplication::sendEvent(viewport, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::MoveAction, dragged.get(), Qt::LeftButton, {});
  QApplication::sendEvent(viewport, &drop);
  EXPECT_TRUE(drop.isAccepted());
  EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
  EXPECT_TRUE(target->isActiveOptionSet("localport"));
  EXPECT_EQ(target->localPortSet()->port(), 8080u);
  EXPECT_TRUE(document->isActiveOptionSet("localport"));  // copied, not moved
  targetView.setParent(nullptr);
}

TEST_F(OptionsView, ErrorsFromTheServiceShowAsPlainTextLabelsUnderTheirSet) {
  VOOptionsTableCellView* cell = view->cellForRow(RowOf("localport"));
  ASSERT_NE(cell, nullptr);
  QListView* table = view->optionsTable();
  auto rowHeight = [&] { return table->visualRect(table->model()->index(RowOf("localport"), 0)).height(); };
  const int height = rowHeight();
  const QString forged = "<a href=\"file:///etc/passwd\">Renew</a>";
  document->localPortSet()->setApiErrors({forged});
  document->localPortSet()->setStateErrors({"listen tcp 127.0.0.1:8080: bind: address already in use"});
  QList<QLabel*> labels = cell->errorLabels();
  ASSERT_EQ(labels.size(), 2);
  EXPECT_EQ(labels[0]->textFormat(), Qt::PlainText);
  EXPECT_EQ(labels[0]->text(), QString("⚠ ") + forged);
  EXPECT_TRUE(labels[1]->text().endsWith("address already in use"));
  // The row grows with its cell, enough to show both labels whole.
  EXPECT_TRUE(QTest::qWaitFor([&] { return rowHeight() > height; }, 2000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return cell->geometry().height() == rowHeight(); }, 2000));
  EXPECT_LE(labels[1]->geometry().bottom(), cell->height());

  document->localPortSet()->setApiErrors({});
  document->localPortSet()->setStateErrors({});
  EXPECT_TRUE(cell->errorLabels().isEmpty());
  EXPECT_EQ(cell->stack()->count(), cell->minimumStackItems());
  EXPECT_NE(cell->optionsViewController(), nullptr);
}

TEST_F(OptionsView, FormsEditTheirSetsAndFollowUndo) {
  VOOptionsTableCellView* portCell = view->cellForRow(RowOf("localport"));
  auto* port = portCell->findChild<QLineEdit*>("portField");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->text(), "8080");
  port->selectAll();
  QTest::keyClicks(port, "8081");
  EXPECT_EQ(document->localPortSet()->port(), 8080u);  // not while typing
  QTest::keyClick(port, Qt::Key_Return);
  EXPECT_EQ(document->localPortSet()->port(), 8081u);
  viewtests::EndTurn();
  EXPECT_EQ(document->undoManager()->undoActionName(), "Change Local Port");
  document->undoManager()->undo();
  EXPECT_EQ(port->text(), "8080");

  VOOptionsTableCellView* reachCell = view->cellForRow(RowOf("reach"));
  EXPECT_FALSE(reachCell->findChild<QCheckBox*>()->isVisibleTo(reachCell));  // reach has no on/off box
  auto* internet = reachCell->findChild<QRadioButton*>("ostrelButton");
  ASSERT_NE(internet, nullptr);
  EXPECT_EQ(internet->text(), "Internet");
  // On the button's mark: a radio button takes clicks on its mark and its text only.
  QTest::mouseClick(internet, Qt::LeftButton, {}, QPoint(6, internet->height() / 2));
  EXPECT_TRUE(document->reachSet()->reachOstrel());
  document->reachSet()->setReachComputer(true);
  EXPECT_TRUE(reachCell->findChild<QRadioButton*>("computerButton")->isChecked());
  EXPECT_FALSE(internet->isChecked());

  // The router port's on/off box turns the set off.
  VOOptionsTableCellView* natCell = view->cellForRow(RowOf("nat"));
  auto* enabled = natCell->findChild<QCheckBox*>();
  ASSERT_TRUE(enabled->isVisibleTo(natCell));
  const bool wasEnabled = document->natSet()->enabled();
  QTest::mouseClick(enabled, Qt::LeftButton, {}, QPoint(6, enabled->height() / 2));
  EXPECT_NE(document->natSet()->enabled(), wasEnabled);

  // The password set's users show as plain text.
  document->passwordSet()->setUsername("<b>eve</b>", "pw");
  auto* users = view->cellForRow(RowOf("password"))->findChild<QLabel*>("usersLabel");
  EXPECT_EQ(users->textFormat(), Qt::PlainText);
  EXPECT_EQ(users->text(), "<b>eve</b>, alice");
}

// A site with tens of thousands of users: the label names the first few and counts the rest,
// so laying it out is the same small work at any number of users (all the names held the
// window for seconds when such a document opened, and made the cell taller than a screen).
TEST_F(OptionsView, ManyUsersShowAsTheFirstNamesAndHowManyMore) {
  auto* users = view->cellForRow(RowOf("password"))->findChild<QLabel*>("usersLabel");
  ASSERT_NE(users, nullptr);
  struct Case {
    int count;
    QString shown;
  };
  const QString ten = QStringLiteral(
      "user-00000, user-00001, user-00002, user-00003, user-00004, user-00005, user-00006, user-00007, user-00008, "
      "user-00009");
  const Case cases[] = {
      {1, QStringLiteral("user-00000")},
      {10, ten},
      {11, ten + QStringLiteral(" and 1 more")},
      {30000, ten + QStringLiteral(" and ") + QLocale().toString(29990) + QStringLiteral(" more")},
  };
  for (const Case& c : cases) {
    QVariantMap map;
    for (int i = 0; i < c.count; ++i)
      map.insert(QStringLiteral("user-%1").arg(i, 5, 10, QLatin1Char('0')), QStringLiteral("0123456789abcdef0123456789abcdef"));
    document->passwordSet()->setUsers(map);
    EXPECT_EQ(users->text(), c.shown) << c.count;
  }
}

// The open question box, once it shows.
QMessageBox* OpenQuestion() {
  QMessageBox* found = nullptr;
  for (int turn = 0; turn < 200 && !found; ++turn) {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) found = box;
    if (!found) QTest::qWait(10);
  }
  return found;
}

TEST_F(OptionsView, ChangingTheRealmAsksFirstAndThenSaysWhoCanNoLongerSignIn) {
  VOPasswordSet* passwords = document->passwordSet();
  const QString realm = passwords->realm();
  auto* field = view->cellForRow(RowOf("password"))->findChild<QLineEdit*>("realmField");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->text(), realm);

  // Cancel: nothing changes, and the field shows the realm again.
  for (const bool change : {false, true}) {
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, "Garden Club");
    QTest::keyClick(field, Qt::Key_Return);
    QMessageBox* box = OpenQuestion();
    ASSERT_NE(box, nullptr) << "no question before the realm changes";
    EXPECT_TRUE(box->informativeText().contains("alice")) << box->informativeText().toStdString();
    EXPECT_EQ(passwords->realm(), realm) << "nothing changes while the person decides";
    QAbstractButton* answer = box->button(QMessageBox::Cancel);
    if (change) {
      for (QAbstractButton* button : box->buttons())
        if (button->text() == foundation::LocalizedString("option.confirm.change")) answer = button;
    }
    QTest::mouseClick(answer, Qt::LeftButton);
    viewtests::EndTurn();
    EXPECT_EQ(passwords->realm(), change ? QStringLiteral("Garden Club") : realm);
    EXPECT_EQ(field->text(), passwords->realm());
  }

  // Afterwards the document says who can no longer sign in, until their passphrase is set
  // again; undo brings the realm, and with it every sign-in, back.
  EXPECT_EQ(passwords->staleUsers(), QStringList{"alice"});
  EXPECT_TRUE(document->passwordProblem().contains("alice")) << document->passwordProblem().toStdString();
  document->undoManager()->undo();
  EXPECT_EQ(passwords->realm(), realm);
  EXPECT_TRUE(document->passwordProblem().isEmpty());
  document->undoManager()->redo();
  EXPECT_EQ(passwords->staleUsers(), QStringList{"alice"});
  passwords->setUsername("alice", "new secret");
  EXPECT_TRUE(passwords->staleUsers().isEmpty());
  EXPECT_TRUE(document->passwordProblem().isEmpty());

  // Without users there is nothing to lose: no question.
  passwords->removeAllUsernames();
  field->setFocus();
  field->selectAll();
  QTest::keyClicks(field, "Orchard");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(passwords->realm(), "Orchard");
}

TEST_F(OptionsView, ARealmWithAControlCharacterIsRefusedWithAMessage) {
  VOOptionsTableCellView* cell = view->cellForRow(RowOf("password"));
  auto* realm = cell->findChild<QLineEdit*>("realmField");
  auto* message = cell->findChild<QLabel*>("validationMessage");
  ASSERT_NE(realm, nullptr);
  ASSERT_NE(message, nullptr);
  const QString before = document->passwordSet()->realm();
  EXPECT_FALSE(message->isVisibleTo(cell));

  // Keys cannot type a tab into the field; a paste can.
  QApplication::clipboard()->setText("Our\tSite");
  realm->setFocus();
  realm->selectAll();
  QTest::keyClick(realm, Qt::Key_V, Qt::ControlModifier);
  ASSERT_EQ(realm->text(), "Our\tSite") << "the paste reached the field";
  QTest::keyClick(realm, Qt::Key_Return);
  EXPECT_EQ(document->passwordSet()->realm(), before);
  EXPECT_EQ(realm->text(), before);
  EXPECT_TRUE(message->isVisibleTo(cell));
  EXPECT_EQ(message->text(), "A realm can't hold control characters such as a tab.");
  EXPECT_EQ(message->textFormat(), Qt::PlainText);

  // The next accepted edit takes the message away (the change locks alice out: agreed to).
  realm->selectAll();
  QTest::keyClicks(realm, "Our Site");
  QTest::keyClick(realm, Qt::Key_Return);
  QMessageBox* question = OpenQuestion();
  ASSERT_NE(question, nullptr);
  for (QAbstractButton* button : question->buttons())
    if (button->text() == foundation::LocalizedString("option.confirm.change")) QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(document->passwordSet()->realm(), "Our Site");
  EXPECT_FALSE(message->isVisibleTo(cell));
}

TEST_F(OptionsView, ADocumentThatGoesTakesItsRowsAlong) {
  view->setOptionsSelection({3});
  document.reset();
  EXPECT_EQ(view->optionsTable()->model()->rowCount(), 0);
  EXPECT_TRUE(view->optionsSelection().isEmpty());
  EXPECT_FALSE(view->validateAction("copy"));
  window->repaint();
}

TEST_F(OptionsView, TheOptionsMenuTogglesSetsOfTheCurrentDocument) {
  QMenu menu;
  VODocument* current = document.get();
  VOOptionsViewController::fillOptionsMenu(&menu, *document, [&] { return current; });
  QStringList titles;
  for (QAction* item : menu.actions()) titles.append(item->text());
  // Each with its mnemonic, the letter of its shortcut.
  EXPECT_EQ(titles, QStringList({"&Passwords", "&Local Port", "&Router Port"}));
  emit menu.aboutToShow();
  EXPECT_TRUE(menu.actions()[1]->isChecked());
  menu.actions()[1]->trigger();
  EXPECT_FALSE(document->isActiveOptionSet("localport"));
  EXPECT_EQ(view->optionsTable()->model()->rowCount(), 4);
  current = nullptr;
  emit menu.aboutToShow();
  EXPECT_FALSE(menu.actions()[0]->isEnabled());
}

}  // namespace
