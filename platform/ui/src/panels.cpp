/*
 * Puts questions and errors to the user in dialogs that do not block the caller. Each method
 * builds its dialog, opens it and returns; the result comes later, through the callback, when the
 * dialog finishes. A cancelled file dialog answers with an empty path or list, and a declined
 * question with false or Cancel. Callers get the object from Current(), which SetCurrent() can
 * switch to another one.
 */
#include "ui/panels.hpp"

#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"

namespace ui {

namespace {

// Stands in for the built-in instance while not null. It is not owned: whoever sets it must keep
// it alive until SetCurrent() is called with another pointer or null.
Panels* current = nullptr;

// A plain-text message box, window-modal on `window` when there is one, that deletes itself.
QMessageBox* MakeBox(QWidget* window, QMessageBox::Icon icon, const QString& text, const QString& informative) {
  auto* box = new QMessageBox(icon, QString(), text, QMessageBox::NoButton, window);
  // By default Qt guesses the format, so a document named "<b>Plan</b>" could lose its tags in the
  // question.
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(informative);
  box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  // Closing only schedules the deletion, so a handler of finished can still ask the box which
  // button was clicked.
  box->setAttribute(Qt::WA_DeleteOnClose);
  return box;
}

}  // namespace

Panels& Panels::Current() {
  // Built on the first call and kept even while another instance is set, so SetCurrent(nullptr)
  // brings it back.
  static Panels real;
  return current ? *current : real;
}

void Panels::SetCurrent(Panels* panels) { current = panels; }

// `answer` is called without a test here and in the other questions, so it must not be empty; only
// presentError() accepts an empty callback.
void Panels::askToSaveChanges(QWidget* window, const QString& displayName, std::function<void(SaveChoice)> answer) {
  QMessageBox* box = MakeBox(window, QMessageBox::Warning,
                             foundation::Format(foundation::LocalizedString("document.close.question"), {displayName}),
                             foundation::LocalizedString("document.close.info"));
  box->setStandardButtons(QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
  box->setDefaultButton(QMessageBox::Save);
  QObject::connect(box, &QMessageBox::finished, box, [box, answer = std::move(answer)](int) {
    const auto button = box->standardButton(box->clickedButton());
    // Whatever is neither Save nor Discard, no button included, counts as Cancel, so an unclear
    // answer is not taken as leave to drop the changes.
    answer(button == QMessageBox::Save      ? SaveChoice::Save
           : button == QMessageBox::Discard ? SaveChoice::DontSave
                                            : SaveChoice::Cancel);
  });
  box->open();
}

void Panels::askForSavePath(QWidget* window, const QString& suggestedPath, const QString& filter,
                            std::function<void(const QString&)> answer, const SavePanelTexts& texts) {
  auto* dialog = new QFileDialog(window, texts.title, suggestedPath, filter);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  // An empty text keeps the dialog's own wording.
  if (!texts.prompt.isEmpty()) dialog->setLabelText(QFileDialog::Accept, texts.prompt);
  if (!texts.label.isEmpty()) dialog->setLabelText(QFileDialog::FileName, texts.label);
  // The widget dialog lays its parts out in a grid: the message goes in a row of its own
  // above them. (A desktop's own dialog has no place for it.)
  if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout()); grid && !texts.message.isEmpty()) {
    auto* message = new QLabel(texts.message, dialog);
    message->setObjectName(QStringLiteral("messageLabel"));
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    // Each item is kept with its cell and spans, because taking it out of the grid loses them. All
    // must be out before the first goes back, or moved and unmoved items would share rows.
    QList<std::tuple<QLayoutItem*, int, int, int, int>> items;
    while (grid->count() > 0) {
      int row, column, rows, columns;
      // Index 0 each time: taking an item moves the rest down, so a rising index would skip items.
      // The position is read first, while the item still has one.
      grid->getItemPosition(0, &row, &column, &rows, &columns);
      items.append({grid->takeAt(0), row, column, rows, columns});
    }
    // A column span of -1 reaches to the last column, however many the grid has.
    grid->addWidget(message, 0, 0, 1, -1);
    // An item from row 2, column 1 returns to row 3, column 1, and the grid owns it again.
    for (const auto& [item, row, column, rows, columns] : items) grid->addItem(item, row + 1, column, rows, columns);
  }
  dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer = std::move(answer)](int result) {
    const QStringList files = dialog->selectedFiles();
    // The result decides, since selectedFiles() may name something after a cancel too; the second
    // test keeps first() off an empty list.
    answer(result == QDialog::Accepted && !files.isEmpty() ? files.first() : QString());
  });
  dialog->open();
}

void Panels::askForOpenPaths(QWidget* window, const QString& filter, std::function<void(const QStringList&)> answer) {
  auto* dialog = new QFileDialog(window, QString(), QString(), filter);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  // Several files may be chosen, hence the list in the answer.
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer = std::move(answer)](int result) {
    answer(result == QDialog::Accepted ? dialog->selectedFiles() : QStringList());
  });
  dialog->open();
}

void Panels::askForFolder(QWidget* window, const QString& title, const QString& startFolder,
                          std::function<void(const QString&)> answer) {
  auto* dialog = new QFileDialog(window, title, startFolder);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer = std::move(answer)](int result) {
    // In directory mode this can hold the folder on view even when nothing was picked, so a cancel
    // is told by `result` alone.
    const QStringList folders = dialog->selectedFiles();
    answer(result == QDialog::Accepted && !folders.isEmpty() ? folders.first() : QString());
  });
  dialog->open();
}

void Panels::askToRevertToChangedFile(QWidget* window, const QString& displayName, std::function<void(bool)> answer) {
  QMessageBox* box = MakeBox(window, QMessageBox::Question,
                             foundation::Format(foundation::LocalizedString("document.changed.question"), {displayName}),
                             foundation::LocalizedString("document.changed.info"));
  QPushButton* revert = box->addButton(foundation::LocalizedString("document.changed.revert"), QMessageBox::AcceptRole);
  // As the one button with the reject role it is also what Escape presses, which answers false.
  box->addButton(foundation::LocalizedString("document.changed.keep"), QMessageBox::RejectRole);
  box->setDefaultButton(revert);
  // With custom buttons the number that finished carries has no documented meaning, so the clicked
  // button is compared instead.
  QObject::connect(box, &QMessageBox::finished, box,
                   [box, revert, answer = std::move(answer)](int) { answer(box->clickedButton() == revert); });
  box->open();
}

void Panels::askToPublishFolder(QWidget* window, const QString& displayName, const QString& folder,
                                const QString& present, std::function<void(bool)> answer) {
  // With `folder` "/a" and `present` "/b" the question names "/b" and the information both; with
  // `present` empty the question names "/a" and the information only the document.
  const bool replaced = !present.isEmpty();
  // The question names the folder that would be published: the one at the place now.
  const QString question =
      foundation::Format(foundation::LocalizedString("document.folder.question"), {replaced ? present : folder});
  const QString information =
      replaced ? foundation::Format(foundation::LocalizedString("document.folder.replaced.info"), {displayName, folder, present})
               : foundation::Format(foundation::LocalizedString("document.folder.info"), {displayName});
  QMessageBox* box = MakeBox(window, QMessageBox::Warning, question, information);
  // Where the question is a window of its own, its title says what it asks.
  box->setWindowTitle(question);
  QPushButton* publish = box->addButton(foundation::LocalizedString("document.folder.publish"), QMessageBox::AcceptRole);
  QPushButton* leave = box->addButton(foundation::LocalizedString("document.folder.leave"), QMessageBox::RejectRole);
  // Return and Escape both leave the folder unpublished: publishing takes a deliberate click or a
  // move to the other button.
  box->setDefaultButton(leave);
  box->setEscapeButton(leave);
  QObject::connect(box, &QMessageBox::finished, box,
                   [box, publish, answer = std::move(answer)](int) { answer(box->clickedButton() == publish); });
  box->open();
}

void Panels::askToRecoverDocuments(int count, std::function<void(bool)> answer) {
  // There is no window to attach to, so the box is modal for the whole application.
  QMessageBox* box = MakeBox(nullptr, QMessageBox::Question, foundation::LocalizedString("document.recover.question"),
                             foundation::Format(foundation::LocalizedString("document.recover.info"), {count}));
  QPushButton* recover = box->addButton(foundation::LocalizedString("document.recover.recover"), QMessageBox::AcceptRole);
  // Neither button has the reject role, so Escape does nothing and the question stays until one of
  // the two is chosen.
  box->addButton(foundation::LocalizedString("document.recover.discard"), QMessageBox::DestructiveRole);
  box->setDefaultButton(recover);
  QObject::connect(box, &QMessageBox::finished, box,
                   [box, recover, answer = std::move(answer)](int) { answer(box->clickedButton() == recover); });
  box->open();
}

void Panels::askToConfirm(QWidget* window, const QString& question, const QString& information, const QString& action,
                          std::function<void(bool)> answer) {
  QMessageBox* box = MakeBox(window, QMessageBox::Warning, question, information);
  // `action` is the button's label, so the caller names what will happen.
  QPushButton* confirm = box->addButton(action, QMessageBox::AcceptRole);
  QPushButton* cancel = box->addButton(QMessageBox::Cancel);
  // Nothing happens by a stray Return: the safe answer is the default.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  QObject::connect(box, &QMessageBox::finished, box,
                   [box, confirm, answer = std::move(answer)](int) { answer(box->clickedButton() == confirm); });
  box->open();
}

void Panels::presentError(QWidget* window, const foundation::Error& error, std::function<void()> done) {
  QMessageBox* box = MakeBox(window, QMessageBox::Warning, error.localizedDescription(), error.localizedFailureReason());
  // The only button is also what Escape presses, so either way out runs `done`.
  box->setStandardButtons(QMessageBox::Ok);
  QObject::connect(box, &QMessageBox::finished, box, [done = std::move(done)](int) {
    if (done) done();
  });
  box->open();
}

}  // namespace ui
