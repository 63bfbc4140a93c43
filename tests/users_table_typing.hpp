#pragma once
// Types into a cell of the password sheet's users table as a person does: the cell's editor is
// opened, the text typed by keys and Return pressed; succeeds once the editor has closed.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QLineEdit>
#include <QTableView>
#include <QTest>

inline testing::AssertionResult TypeIntoUsersTable(QTableView* users, int row, int column, const QString& text) {
  const QModelIndex index = users->model()->index(row, column);
  users->setCurrentIndex(index);
  users->edit(index);
  auto* editor = users->viewport()->findChild<QLineEdit*>();
  if (!editor) return testing::AssertionFailure() << "no editor opened in row " << row << ", column " << column;
  editor->selectAll();
  QTest::keyClicks(editor, text);
  QTest::keyClick(editor, Qt::Key_Return);
  // The closed editor goes at a later turn of the event loop; a crowded machine may take a while.
  QDeadlineTimer deadline(30000);
  while (users->viewport()->findChild<QLineEdit*>() != nullptr) {
    if (deadline.hasExpired()) return testing::AssertionFailure() << "the cell's editor stayed open";
    QTest::qWait(10);
  }
  return testing::AssertionSuccess();
}
