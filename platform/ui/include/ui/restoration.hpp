#pragma once
// What comes back at the next start: the open documents with their windows, and the
// application's own restorable windows, each by its identifier.
//
//   ui::Restoration restoration;             // the file in the application's data folder
//   restoration.addRestorableWindow(activityWindow);   // identified by its object name
//   … when quitting, once the documents are reviewed:
//   restoration.save(documentController);
//   … at the next start:
//   restoration.restore(documentController, [&](const QString& identifier) -> QWidget* {
//     return identifier == "activity" ? activityWindow : nullptr;   // unknown: nothing
//   });
//
// The file is read once and removed at the start, so a session that ends without saving
// it (a crash) restores nothing and its untitled documents are offered for recovery instead.
#include <QList>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <functional>

#include "foundation/error.hpp"

class QWidget;

namespace ui {

class DocumentController;

// A window's geometry, named splitters' states and visibility, and applying them again.
QVariantMap EncodeWindowState(QWidget* window);
void RestoreWindowState(QWidget* window, const QVariantMap& state);

class Restoration {
 public:
  // The file "SavedState.json" in the application's data folder.
  static QString DefaultPath();
  explicit Restoration(const QString& path = DefaultPath());

  // A window of the application's own whose state is kept under its object name.
  void addRestorableWindow(QWidget* window);

  // Writes the documents of `controller` (their files, their autosave files when untitled,
  // or a mark for an untitled document that never changed, which comes back as a new one)
  // with their windows' states, and the restorable windows' states.
  bool save(DocumentController* controller, foundation::Error* error = nullptr);
  // Reads and removes the file: reopens its documents in their order (a file that can no
  // longer be read is skipped), restores their windows, and gives each stored window
  // state to the window that `windowForIdentifier` returns (none: nothing happens).
  // False when there was no file to restore from.
  bool restore(DocumentController* controller, const std::function<QWidget*(const QString&)>& windowForIdentifier);

 private:
  QString path_;
  QList<QPointer<QWidget>> windows_;
};

}  // namespace ui
