#pragma once
// The questions and notices of the document architecture: save or discard, where to save,
// what to open, revert to a file changed by another program, recover untitled documents,
// and errors. Each is shown window-modal on the document's window (application-modal
// without one) and answers through a callback, never inside the call that asks.
//
// Tests put their own Panels in place (SetCurrent) to answer as a person would; the real
// dialogs are the default. A file dialog answers from its result and selectedFiles() when it
// finishes: the widget dialog never sends the URL signals, whichever way it was accepted.
#include <QString>
#include <QStringList>
#include <functional>

#include "foundation/error.hpp"

class QWidget;

namespace ui {

enum class SaveChoice { Save, DontSave, Cancel };

// What a save panel says besides its files: its title, the button that saves, the label of
// the name field and a line that says what is saved. An empty text keeps the dialog's own.
struct SavePanelTexts {
  QString title, prompt, label, message;
};

class Panels {
 public:
  virtual ~Panels() = default;

  // "Save the changes made to <name>?" with Save, Don't Save and Cancel.
  virtual void askToSaveChanges(QWidget* window, const QString& displayName,
                                std::function<void(SaveChoice)> answer);
  // A file to save to; an empty path when the person cancels.
  virtual void askForSavePath(QWidget* window, const QString& suggestedPath, const QString& filter,
                              std::function<void(const QString& path)> answer, const SavePanelTexts& texts = {});
  // Files to open; an empty list when the person cancels.
  virtual void askForOpenPaths(QWidget* window, const QString& filter,
                               std::function<void(const QStringList& paths)> answer);
  // A folder, starting in `startFolder`; an empty path when the person cancels.
  virtual void askForFolder(QWidget* window, const QString& title, const QString& startFolder,
                            std::function<void(const QString& path)> answer);
  // Another program changed the document's file: true to read it again, false to keep the
  // open version (which the next save writes over the file).
  virtual void askToRevertToChangedFile(QWidget* window, const QString& displayName,
                                        std::function<void(bool revert)> answer);
  // The document names a folder to publish that was not chosen under this person's key:
  // true to publish it, false to leave it off. Leaving it off is the default answer. When
  // another folder took the named one's place, `present` is that folder (the question shows
  // both); otherwise it is empty.
  virtual void askToPublishFolder(QWidget* window, const QString& displayName, const QString& folder,
                                  const QString& present, std::function<void(bool publish)> answer);
  // Untitled documents of a session that ended without closing them were kept: true to open
  // them again, false to discard them.
  virtual void askToRecoverDocuments(int count, std::function<void(bool recover)> answer);
  // A question with what follows from the answer, a button that does it (`action`) and
  // Cancel: true when the person chose the action.
  virtual void askToConfirm(QWidget* window, const QString& question, const QString& information,
                            const QString& action, std::function<void(bool confirmed)> answer);
  // The error's description, and its failure reason below it; `done` when dismissed.
  virtual void presentError(QWidget* window, const foundation::Error& error, std::function<void()> done = {});

  // The panels in use: those given to SetCurrent, else the real dialogs.
  static Panels& Current();
  // Not owned; nullptr goes back to the real dialogs.
  static void SetCurrent(Panels* panels);
};

}  // namespace ui
