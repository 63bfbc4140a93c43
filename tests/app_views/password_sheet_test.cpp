// The password sheet on a document window: its rows, the passphrase field, validation of
// every edit, and what confirming or cancelling does to the password set.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableView>
#include <functional>

#include "VOChangePasswordController.hpp"
#include "VOChangeUser.hpp"
#include "VOPasswordSet.hpp"
#include "VOPasswordSetSheet.hpp"
#include "views_support.hpp"

namespace {

// Drives the sheet's controller through real table editors and buttons, then compares the password
// set behind it. The first test calls the two validators on their own. The others share a fixture
// that fills a set with two users, shows a window and opens the sheet on it. Edits gather in the
// controller's rows, and the set takes them over only on confirmation, so tests read the rows for
// pending state and the set for the outcome. A set has at most one open sheet, which must be
// confirmed or cancelled before another can be opened for it.
TEST(ChangeUser, NamesAndPassphrasesNeedTwoCharacters) {
  // Length counts QString code units, not bytes: "é" takes two bytes in UTF-8 but is one unit, so
  // it is refused.
  struct Case {
    QVariant value;
    bool valid;
  } cases[] = {
      {QString(), false},       {QString("a"), false},  {QString("ab"), true},   {QString("é"), false},
      {QString("😀"), true},    // two UTF-16 code units
      {QVariant(42), false},    // not a text
      {QVariant(), false},
  };
  for (const Case& c : cases) {
    foundation::Error nameError, passphraseError;
    EXPECT_EQ(VOChangeUser::validateUsername(c.value, &nameError), c.valid) << c.value.toString().toStdString();
    EXPECT_EQ(VOChangeUser::validatePresentationPassphrase(c.value, &passphraseError), c.valid);
    // Only refused values fill in an error, so accepted ones skip the checks below.
    if (c.valid) continue;
    EXPECT_EQ(nameError.domain(), "VOChangeUser");
    EXPECT_EQ(nameError.code(), -1);
    EXPECT_EQ(nameError.localizedDescription(), "A user name needs at least 2 characters.");
    EXPECT_EQ(passphraseError.localizedDescription(), "A passphrase needs at least 2 characters.");
  }
}

// The members are public because the case tables reach them through a PasswordSheet reference. A
// TEST_F body belongs to a derived class, which may not use protected members through a reference
// to its base.
class PasswordSheet : public ::testing::Test {
 public:
  void SetUp() override {
    // Bob goes in before Alice, so finding Alice in row 0 and bob in row 1 shows that the sheet
    // sorts. The other tests rely on these row numbers.
    set.setUsername("bob", "builder");
    set.setUsername("Alice", "wonderland");
    documentWindow = std::make_unique<QWidget>();
    documentWindow->resize(600, 400);
    documentWindow->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(documentWindow.get()));
    sheet = VOPasswordSetSheet::changePassword(&set, documentWindow.get());
    ASSERT_NE(sheet, nullptr);
    table = sheet->usersTable();
  }

  // The name is part of the hashed text, for example "bob:", the realm, then ":new pass". A digest
  // therefore fits one name only and can't be carried over to a new one.
  QString Digest(const QString& name, const QString& passphrase) {
    return VOPasswordSet::md5HexDigest(name + ":" + set.realm() + ":" + passphrase);
  }
  // Types into the cell's editor and ends the edit with Return.
  void Type(int row, int column, const QString& text) {
    const QModelIndex index = table->model()->index(row, column);
    table->setCurrentIndex(index);
    table->edit(index);
    // Item views make the editor a child of their viewport, so this finds it only while a cell is
    // being edited.
    auto* editor = table->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    // Column 1 holds the passphrase. Its editor must open empty and masked, never showing the
    // placeholder text of the cell.
    if (column == 1) {
      EXPECT_EQ(editor->echoMode(), QLineEdit::Password);
      EXPECT_TRUE(editor->text().isEmpty());
    }
    // Replaces the old name instead of adding to it.
    editor->selectAll();
    QTest::keyClicks(editor, text);
    // Return commits the text, but the editor may outlive the key press. The wait below gives it
    // up to a second to go, so that the next call doesn't pick up the old editor.
    QTest::keyClick(editor, Qt::Key_Return);
    (void)QTest::qWaitFor([&] { return table->viewport()->findChild<QLineEdit*>() == nullptr; }, 1000);
  }
  QPushButton* Button(const char* name) { return sheet->window()->findChild<QPushButton*>(name); }

  // Declared before the window so that it is destroyed after it: the sheet's dialog is a child of
  // the window and goes while the set still exists.
  VOPasswordSet set;
  std::unique_ptr<QWidget> documentWindow;
  VOChangePasswordController* sheet = nullptr;
  QTableView* table = nullptr;
};

TEST_F(PasswordSheet, OpensModalForTheDocumentWindowWithTheUsersSorted) {
  QDialog* window = sheet->window();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->parentWidget(), documentWindow.get());
  EXPECT_EQ(window->windowModality(), Qt::WindowModal);
  ASSERT_EQ(table->model()->rowCount(), 2);
  EXPECT_EQ(table->model()->index(0, 0).data().toString(), "Alice");
  EXPECT_EQ(table->model()->index(1, 0).data().toString(), "bob");
  for (int row = 0; row < 2; ++row) {
    EXPECT_EQ(table->model()->index(row, 1).data().toString(), "A passphrase has been set.");
  }
  // A second request while it is open changes nothing.
  EXPECT_EQ(VOPasswordSetSheet::changePassword(&set, documentWindow.get()), sheet);
  EXPECT_EQ(VOPasswordSetSheet::openSheet(&set), sheet);
}

// What the person does in the sheet before confirming, and the users the set then has.
TEST_F(PasswordSheet, ConfirmingAppliesTheRows) {
  const QVariantMap before = set.users();
  struct Case {
    const char* name;
    std::function<void(PasswordSheet&)> edit;
    // Called after confirming, with the fixture passed in so that it can compute digests with the
    // set's realm.
    std::function<QVariantMap(PasswordSheet&)> expected;
  };
  const Case cases[] = {
      {"no edit keeps every digest", [](PasswordSheet&) {}, [&](PasswordSheet&) { return before; }},
      {"a new passphrase replaces only that user's digest",
       [](PasswordSheet& t) { t.Type(1, 1, "new pass"); },
       [&](PasswordSheet& t) {
         QVariantMap users = before;
         users["bob"] = t.Digest("bob", "new pass");
         return users;
       }},
      {"renaming without a passphrase removes the user",
       [](PasswordSheet& t) { t.Type(1, 0, "robert"); },
       [&](PasswordSheet&) { return QVariantMap{{"Alice", before["Alice"]}}; }},
      {"renaming with a passphrase moves the user",
       [](PasswordSheet& t) {
         t.Type(1, 0, "robert");
         t.Type(1, 1, "pw");
       },
       [&](PasswordSheet& t) { return QVariantMap{{"Alice", before["Alice"]}, {"robert", t.Digest("robert", "pw")}}; }},
      {"a removed row removes its user",
       [](PasswordSheet& t) {
         t.sheet->setSelectedUserIndexes({0});
         QTest::mouseClick(t.Button("removeButton"), Qt::LeftButton);
       },
       [&](PasswordSheet&) { return QVariantMap{{"bob", before["bob"]}}; }},
      {"every row removed leaves no user",
       [](PasswordSheet& t) {
         t.sheet->setSelectedUserIndexes({0, 1});
         t.sheet->removeUser();
       },
       [&](PasswordSheet&) { return QVariantMap(); }},
      {"an added row without a passphrase adds nobody",
       [](PasswordSheet& t) { QTest::mouseClick(t.Button("addButton"), Qt::LeftButton); },
       [&](PasswordSheet&) { return before; }},
      {"an added row with a passphrase adds its user under the name typed",
       [](PasswordSheet& t) {
         t.sheet->addUser();
         t.Type(2, 0, "carol");
         t.Type(2, 1, "c4rol!");
       },
       [&](PasswordSheet& t) {
         QVariantMap users = before;
         users["carol"] = t.Digest("carol", "c4rol!");
         return users;
       }},
      {"two rows of one name: the later passphrase wins",
       [](PasswordSheet& t) {
         // The rows are now Alice, bob and the new one. Once row 2 is renamed, rows 1 and 2 both
         // say bob; row 2 is the lower one and also the last typed, and its "second" is kept.
         t.sheet->addUser();
         t.Type(2, 0, "bob");
         t.Type(1, 1, "first");
         t.Type(2, 1, "second");
       },
       [&](PasswordSheet& t) {
         QVariantMap users = before;
         users["bob"] = t.Digest("bob", "second");
         return users;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores both users before the sheet is opened, so each case starts from the same rows. The
    // first case gets the sheet SetUp already opened.
    set.setUsers(before);
    sheet = VOPasswordSetSheet::changePassword(&set, documentWindow.get());
    // Each reopened sheet has its own table, so the pointer must be fetched again before Type uses
    // it.
    table = sheet->usersTable();
    c.edit(*this);
    QTest::mouseClick(Button("confirmButton"), Qt::LeftButton);
    EXPECT_EQ(set.users(), c.expected(*this));
    EXPECT_EQ(VOPasswordSetSheet::openSheet(&set), nullptr);
    viewtests::EndTurn();
  }
}

TEST_F(PasswordSheet, AnAddedRowHasAPlaceholderNameAndIsSelected) {
  sheet->addUser();
  ASSERT_EQ(sheet->users().size(), 3);
  EXPECT_TRUE(QRegularExpression("^user\\.\\d{1,4}@example\\.com$").match(sheet->users()[2].username()).hasMatch())
      << sheet->users()[2].username().toStdString();
  // An added row starts with an empty passphrase, while an existing user whose passphrase wasn't
  // edited has nullopt. The table shows the same text for both.
  EXPECT_EQ(sheet->users()[2].passphrase(), std::optional<QString>(QString("")));
  EXPECT_EQ(sheet->selectedUserIndexes(), QList<int>({2}));
  EXPECT_EQ(table->model()->index(2, 1).data().toString(), "A passphrase has been set.");
  sheet->addUser();
  // Confirms without the button. Neither added row has a passphrase, so neither reaches the set.
  sheet->changePassword();
  EXPECT_EQ(set.usernames(), QStringList({"Alice", "bob"}));
}

TEST_F(PasswordSheet, ShortValuesAreRefusedWithTheirMessage) {
  Type(1, 1, "x");
  EXPECT_EQ(sheet->messageLabel()->text(), "A passphrase needs at least 2 characters.");
  // The refused "x" leaves no trace: the row still counts as unedited, and confirming would keep
  // bob's digest.
  EXPECT_EQ(sheet->users()[1].passphrase(), std::nullopt);
  Type(0, 0, "A");
  EXPECT_EQ(sheet->messageLabel()->text(), "A user name needs at least 2 characters.");
  EXPECT_EQ(sheet->users()[0].username(), "Alice");
  // Two characters are just enough, and an accepted edit also clears the earlier message.
  Type(0, 0, "Al");
  EXPECT_TRUE(sheet->messageLabel()->text().isEmpty());
  EXPECT_EQ(sheet->users()[0].username(), "Al");
}

TEST_F(PasswordSheet, ANameWithAControlCharacterIsRefusedWhereItIsPasted) {
  // Keys cannot type a tab or DEL into the field; a paste can.
  for (const QString& pasted : {QString("bo\tb"), QString("bob\x7f"), QString("eve\u001b")}) {
    SCOPED_TRACE(pasted.toStdString());
    // Each text has four characters, so the length rule passes and only the control character can
    // cause the refusal.
    QApplication::clipboard()->setText(pasted);
    const QModelIndex index = table->model()->index(0, 0);
    table->setCurrentIndex(index);
    table->edit(index);
    auto* editor = table->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
    // Without this check, a field that dropped the character on paste would make the refusal below
    // meaningless.
    ASSERT_EQ(editor->text(), pasted) << "the paste reached the field";
    QTest::keyClick(editor, Qt::Key_Return);
    (void)QTest::qWaitFor([&] { return table->viewport()->findChild<QLineEdit*>() == nullptr; }, 1000);
    EXPECT_EQ(sheet->messageLabel()->text(), "A user name can't hold control characters such as a tab.");
    EXPECT_EQ(sheet->users()[0].username(), "Alice");
  }
  // A passphrase for the refused row still goes to its real name.
  Type(0, 1, "new pass");
  QTest::mouseClick(Button("confirmButton"), Qt::LeftButton);
  EXPECT_EQ(set.usernames(), QStringList({"Alice", "bob"}));
  EXPECT_EQ(set.users()["Alice"].toString(), Digest("Alice", "new pass"));
}

TEST_F(PasswordSheet, CancelChangesNothing) {
  const QVariantMap before = set.users();
  Type(0, 1, "changed");
  sheet->setSelectedUserIndexes({1});
  sheet->removeUser();
  // With bob's row gone, the added row becomes row 1, and the passphrase typed next belongs to it.
  // Confirming would have changed all three: Alice's digest, bob and the new user.
  sheet->addUser();
  Type(1, 1, "newuser-pass");
  QTest::mouseClick(Button("cancelButton"), Qt::LeftButton);
  EXPECT_EQ(set.users(), before);
  EXPECT_EQ(VOPasswordSetSheet::openSheet(&set), nullptr);

  // Escape cancels as well; a controller that is no longer the set's own changes nothing.
  QPointer<VOChangePasswordController> again = VOPasswordSetSheet::changePassword(&set, documentWindow.get());
  // The reopened sheet lists both users again, since the cancelled edits never reached the set.
  again->setSelectedUserIndexes({0, 1});
  again->removeUser();
  QTest::keyClick(again->window(), Qt::Key_Escape);
  EXPECT_EQ(set.users(), before);
  EXPECT_EQ(VOPasswordSetSheet::openSheet(&set), nullptr);
}

}  // namespace
