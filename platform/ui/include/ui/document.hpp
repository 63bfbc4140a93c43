#pragma once
// One document: its contents, the file they live in, whether they changed since they were
// saved, and its windows.
//
// A kind of document supplies its bytes (dataOfType) and takes them back (readFromData),
// and adds its window controllers in makeWindowControllers. The base does the rest:
//   - the "edited" mark is the undo manager's count of changes since the last save, so
//     undoing back to the saved state clears it;
//   - autosave: a change schedules a write after the controller's autosaving delay (every
//     further change moves it on). A document that autosaves in place and has a file
//     writes its file; an untitled one writes a file of its own under the application's
//     data folder, which is offered again after a session that ended without closing it;
//   - saving writes the file whole (a new file renamed over the old one), readable by its
//     owner only; save-as and saving an untitled document ask for a path;
//   - a change of its file by another program (noticed by QFileSystemWatcher; its own
//     writes are recognised by their contents) is offered as a revert;
//   - closing an edited document asks whether to save it.
//
// Actions (found by the action router by name): saveDocument, saveDocumentAs,
// revertDocumentToSaved, performClose, undo, redo.
//
// Main thread only.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QFileSystemWatcher>
#include <functional>

#include "foundation/error.hpp"
#include "foundation/undo_manager.hpp"

class QAction;
class QTimer;
class QWidget;

namespace ui {

class DocumentController;
class WindowController;

class Document : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString fileName READ fileName NOTIFY fileNameChanged)
  Q_PROPERTY(QString displayName READ displayName NOTIFY displayNameChanged)
  Q_PROPERTY(bool documentEdited READ isDocumentEdited NOTIFY documentEditedChanged)

 public:
  explicit Document(QObject* parent = nullptr);
  ~Document() override;

  // ---- what a kind of document supplies ----
  // The document's contents as the bytes of a file of `type`; empty with `error` on failure.
  virtual QByteArray dataOfType(const QString& type, foundation::Error* error) const = 0;
  // Replaces the document's contents with a file's bytes; false with `error` when they are
  // not a document of this kind (the contents may then be partly read: the caller drops
  // such a document).
  virtual bool readFromData(const QByteArray& data, const QString& type, foundation::Error* error) = 0;
  // Writes the file at `path`: by default dataOfType, written whole and owner-only.
  virtual bool writeToFile(const QString& path, const QString& type, foundation::Error* error) const;
  // Reads the file at `path`: by default its bytes into readFromData. Only a regular file of
  // at most maximumFileSize bytes is read; anything else is refused before it is read.
  virtual bool readFromFile(const QString& path, const QString& type, foundation::Error* error);
  // The largest file that readFromFile reads.
  virtual qint64 maximumFileSize() const { return qint64(64) << 20; }
  // True for documents that write their own file as they change.
  virtual bool autosavesInPlace() const { return false; }
  // Adds the document's window controllers (addWindowController); the default adds none.
  virtual void makeWindowControllers() {}

  // ---- file and name ----
  // The document's file; empty while it is untitled.
  QString fileName() const { return fileName_; }
  QString fileType() const { return fileType_; }
  void setFileType(const QString& type) { fileType_ = type; }
  // The file's name without its extension, or "Untitled", "Untitled 2", … for an untitled
  // document (the number the controller gave it).
  QString displayName() const;
  // The untitled document's number (1, 2, …); 0 for a document with a file.
  int untitledNumber() const { return untitledNumber_; }
  // Where an untitled document's changes are autosaved; empty until the first autosave.
  QString autosavedContentsFileName() const { return autosavedContentsFileName_; }
  // A document opened only for viewing (an older version): it is never saved or autosaved.
  bool isInViewingMode() const { return viewingMode_; }
  void setInViewingMode(bool viewing) { viewingMode_ = viewing; }
  // The controller that lists the document; none before it is added and after it is removed.
  DocumentController* documentController() const;

  // ---- changes ----
  // The document's undo manager: its own, or the one given to setUndoManager (not owned),
  // for a kind of document whose model keeps one.
  foundation::UndoManager* undoManager() const { return undoManager_; }
  void setUndoManager(foundation::UndoManager* manager);
  // Changes since the last save: undo steps, or contents recovered from an autosave.
  bool isDocumentEdited() const;
  // Changes that no write (save or autosave) holds yet.
  bool hasUnautosavedChanges() const { return unautosaved_; }

  // ---- saving and reading ----
  // Writes the document to `path` and makes that its file: the edited mark clears, an
  // untitled document's autosave file goes, the file becomes the first recent document.
  bool saveToFile(const QString& path, foundation::Error* error = nullptr);
  // Saves to the document's file, or asks for one first when it is untitled; `done` tells
  // whether it was saved (false also when the person cancelled). A failure is presented.
  void save(std::function<void(bool saved)> done = {});
  void saveAs(std::function<void(bool saved)> done = {});
  // Writes what changed since the last write, now: in place, or to the autosave file of an
  // untitled document. True when nothing needed writing.
  bool autosave(foundation::Error* error = nullptr);
  // Reads the document's contents again from `path` and forgets every undo step.
  bool revertToContentsOfFile(const QString& path, const QString& type, foundation::Error* error = nullptr);

  // ---- windows ----
  void addWindowController(WindowController* controller);  // takes ownership
  void removeWindowController(WindowController* controller);
  const QList<WindowController*>& windowControllers() const { return windowControllers_; }
  // Makes the window controllers when there are none, then shows and raises every window.
  void showWindows();
  // The window on which the document's questions and errors appear; none without windows.
  QWidget* windowForSheet() const;
  // Shows `error` window-modal on the document's window.
  void presentError(const foundation::Error& error);

  // ---- closing ----
  // True at once when nothing would be lost; else asks whether to save (and saves).
  void canClose(std::function<void(bool shouldClose)> done);
  // Closes the windows, leaves the controller, removes an untitled document's autosave file
  // and deletes the document later.
  void close();

  // ---- actions ----
  Q_INVOKABLE void saveDocument() { save(); }
  Q_INVOKABLE void saveDocumentAs() { saveAs(); }
  // Reads the file again (an edited document with a file only).
  Q_INVOKABLE void revertDocumentToSaved();
  // canClose, then close.
  Q_INVOKABLE void performClose();
  Q_INVOKABLE void undo() { undoManager_->undo(); }
  Q_INVOKABLE void redo() { undoManager_->redo(); }
  // Enables the actions above; a subclass asks this for the actions it does not know.
  Q_INVOKABLE virtual bool validateUserInterfaceItem(QAction* item);

 signals:
  void fileNameChanged(const QString& fileName);
  void displayNameChanged(const QString& displayName);
  void documentEditedChanged(bool edited);

 private:
  friend class DocumentController;
  void setFileName(const QString& fileName);
  void setUntitledNumber(int number);
  void setAutosavedContentsFileName(const QString& path) { autosavedContentsFileName_ = path; }
  void setRecoveredChanges(bool recovered);
  void setDocumentController(DocumentController* controller);
  void changesDidChange();
  void scheduleAutosave();
  void autosaveLater();
  void removeAutosavedContents();
  void noteWrittenFile();
  void fileDidChange(const QString& path);
  void editedMayHaveChanged();

  QString fileName_;
  QString fileType_;
  int untitledNumber_ = 0;
  QString autosavedContentsFileName_;
  bool viewingMode_ = false;
  QPointer<DocumentController> controller_;
  foundation::UndoManager* ownUndoManager_;
  foundation::UndoManager* undoManager_;
  QMetaObject::Connection undoConnection_;
  bool recoveredChanges_ = false;
  bool unautosaved_ = false;
  bool edited_ = false;
  QTimer* autosaveTimer_;
  QPointer<QFileSystemWatcher> watcher_;  // the one all documents share
  QByteArray fileDigest_;  // of the file's contents as last written or read by the document
  bool askingAboutChange_ = false;
  bool closing_ = false;
  QList<WindowController*> windowControllers_;
};

}  // namespace ui
