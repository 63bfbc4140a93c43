/*
 * Keeps one open document in step with its file: it reads, writes and autosaves, notices changes
 * made by other programs, and asks before edits are lost. A change signal from the undo manager
 * marks the document unautosaved and starts a timer, which ends in autosave(); that writes the
 * file itself or a separate copy. saveToFile() and revertToContentsOfFile() bring the undo
 * manager, flags, digest and timer back in line after a write or a read. Questions go to Panels
 * with a callback, so the answer may find the document gone. canClose() asks; close() does not.
 */
#include "ui/document.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLocale>
#include <QSaveFile>
#include <QTimer>
#include <QUuid>
#include <QWidget>
#include <cstring>

#include "file_reading.hpp"
#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"
#include "ui/action_router.hpp"
#include "ui/document_controller.hpp"
#include "ui/panels.hpp"
#include "ui/window_controller.hpp"

namespace ui {

namespace {

const QString kErrorDomain = QStringLiteral("Document");
// How long a file must stay quiet after another program changed it before it is looked at:
// writers often truncate and write in several steps.
constexpr int kOutsideChangeSettleMilliseconds = 150;

// One watcher for every document: each watcher is an inotify instance, of which a user has
// few (128 by default) for all programs together.
QFileSystemWatcher* SharedWatcher() {
  // The application object owns the watcher. The QPointer turns null when the watcher is
  // destroyed, so a later call makes a new one instead of returning a dangling pointer.
  static QPointer<QFileSystemWatcher> watcher;
  if (!watcher) watcher = new QFileSystemWatcher(QCoreApplication::instance());
  return watcher;
}

// The digest of a document file as it reads it; empty for what it could not read.
QByteArray DigestOfFile(const QString& path, qint64 maximumBytes) {
  const FileBytes file = ReadRegularFile(path, maximumBytes);
  if (file.outcome != FileBytes::Outcome::Read) return {};
  // An empty file still has a 32-byte SHA-256 digest, so an empty result means "could not be read"
  // and nothing else. fileDidChange() relies on that.
  return QCryptographicHash::hash(file.bytes, QCryptographicHash::Sha256);
}

foundation::Error FileError(const QString& key, const QString& path, const QFileDevice& file) {
  foundation::Error error(kErrorDomain, file.error(),
                          foundation::Format(foundation::LocalizedString(key), {QFileInfo(path).fileName()}));
  error.setLocalizedFailureReason(file.errorString());
  return error;
}

}  // namespace

// undoManager_ is null until the call to setUndoManager(nullptr) at the end, which picks the
// document's own manager and connects it. isDocumentEdited() dereferences the pointer without a
// check, so it must not run before that.
Document::Document(QObject* parent)
    : QObject(parent),
      ownUndoManager_(new foundation::UndoManager(this)),
      undoManager_(nullptr),
      autosaveTimer_(new QTimer(this)) {
  autosaveTimer_->setSingleShot(true);
  connect(autosaveTimer_, &QTimer::timeout, this, &Document::autosaveLater);
  setUndoManager(nullptr);
}

Document::~Document() {
  // The controller's loops use the entries of documents_ without a null check, so a destroyed
  // document must not stay listed. Leaving the list directly emits no documentsChanged. The
  // autosaved copy is not removed here: a document destroyed without close() leaves it on disk for
  // recovery.
  if (controller_) controller_->documents_.removeAll(this);
  if (watcher_ && !fileName_.isEmpty()) watcher_->removePath(fileName_);
}

// ---- file and name ----

QString Document::displayName() const {
  // Only the last suffix is dropped: "report.v2.txt" shows as "report.v2". Without a file, numbers
  // 0 and 1 both give the plain untitled name, and numbering shows from 2 on.
  if (!fileName_.isEmpty()) return QFileInfo(fileName_).completeBaseName();
  if (untitledNumber_ <= 1) return foundation::LocalizedString("document.untitled");
  return foundation::Format(foundation::LocalizedString("document.untitled.numbered"), {untitledNumber_});
}

void Document::setFileName(const QString& fileName) {
  if (fileName == fileName_) return;
  if (watcher_ && !fileName_.isEmpty()) watcher_->removePath(fileName_);
  fileName_ = fileName;
  if (!fileName_.isEmpty()) {
    // A document with a file holds no untitled number, and addDocument() may give the number to
    // another.
    untitledNumber_ = 0;
    if (!watcher_) {
      watcher_ = SharedWatcher();
      auto* settle = new QTimer(this);
      settle->setSingleShot(true);
      settle->setInterval(kOutsideChangeSettleMilliseconds);
      // The watcher is shared, so its signal reaches each document that has connected and must be
      // compared with the document's own file. The connection is made once, at the first file
      // name, and reads fileName_ anew each time, so it stays right after a rename.
      connect(watcher_, &QFileSystemWatcher::fileChanged, settle, [this, settle](const QString& changed) {
        // Starting a running timer begins its interval again: signals at 0, 100 and 200 ms lead to
        // one look at 350 ms.
        if (changed == fileName_) settle->start();
      });
      connect(settle, &QTimer::timeout, this, [this] { fileDidChange(fileName_); });
    }
    watcher_->addPath(fileName_);
  }
  emit fileNameChanged(fileName_);
  emit displayNameChanged(displayName());
}

void Document::setUntitledNumber(int number) {
  if (number == untitledNumber_) return;
  untitledNumber_ = number;
  emit displayNameChanged(displayName());
}

// Sets only this side of the link. The controller's addDocument() and removeDocument() change its
// list and call this, so use those to move a document in or out.
void Document::setDocumentController(DocumentController* controller) { controller_ = controller; }

DocumentController* Document::documentController() const { return controller_; }

// ---- changes ----

void Document::setUndoManager(foundation::UndoManager* manager) {
  // Without this, changes in the previous manager would go on marking this document as changed.
  // Passing null returns to the document's own manager.
  disconnect(undoConnection_);
  undoManager_ = manager ? manager : ownUndoManager_;
  undoConnection_ =
      connect(undoManager_, &foundation::UndoManager::changesSinceSaveChanged, this, &Document::changesDidChange);
  editedMayHaveChanged();
}

// A recovered document has an undo manager just marked as saved, so the flag alone makes it count
// as edited until it is saved or reverted.
bool Document::isDocumentEdited() const { return recoveredChanges_ || undoManager_->hasChangesSinceSave(); }

// edited_ holds the value last announced, so the signal goes out only when the state flips. Call
// this after changing anything isDocumentEdited() looks at.
void Document::editedMayHaveChanged() {
  const bool edited = isDocumentEdited();
  if (edited == edited_) return;
  edited_ = edited;
  emit documentEditedChanged(edited_);
}

void Document::setRecoveredChanges(bool recovered) {
  recoveredChanges_ = recovered;
  editedMayHaveChanged();
}

void Document::changesDidChange() {
  // Kept apart from the edited state: an untitled document whose copy was just autosaved has
  // nothing left to autosave, yet still counts as edited.
  if (!viewingMode_) unautosaved_ = true;
  editedMayHaveChanged();
  scheduleAutosave();
}

// ---- autosave ----

void Document::scheduleAutosave() {
  // A delay of zero or less, or no controller, means no timed autosave; autosave() can still be
  // called directly.
  if (viewingMode_ || !unautosaved_ || !controller_ || controller_->autosavingDelay() <= 0) return;
  // Each change starts the delay again, so the write comes after a pause in editing. A document
  // with a file takes part only if it autosaves in place.
  if (fileName_.isEmpty() || autosavesInPlace()) autosaveTimer_->start(controller_->autosavingDelay());
}

void Document::autosaveLater() {
  foundation::Error error;
  if (!autosave(&error)) presentError(error);
}

// Returns false only when a write or its preparation failed. True may also mean that nothing was
// written, for instance for a document with a file that does not autosave in place.
bool Document::autosave(foundation::Error* error) {
  autosaveTimer_->stop();
  if (!unautosaved_ || viewingMode_) return true;
  if (!fileName_.isEmpty()) {
    // While the person decides about another program's change, writing in place would
    // destroy that change: the write waits for the answer.
    if (!autosavesInPlace() || askingAboutChange_) return true;
    return saveToFile(fileName_, error);
  }
  // The copy's name is chosen once, from a random UUID, and kept, so later autosaves replace the
  // same file. The controller's orphanedAutosaveFiles() compares against this name.
  if (autosavedContentsFileName_.isEmpty()) {
    const QString directory = DocumentController::AutosaveDirectory();
    if (!QDir().mkpath(directory)) {
      if (error) *error = foundation::Error::Posix(errno);
      return false;
    }
    QFile::setPermissions(directory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString extension = controller_ ? controller_->fileExtension() : QString();
    autosavedContentsFileName_ = directory + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                 (extension.isEmpty() ? QString() : u'.' + extension);
  }
  if (!writeToFile(autosavedContentsFileName_, fileType_, error)) return false;
  // The undo manager is not marked as saved here: the copy is no substitute for a file the person
  // has chosen, so closing still asks.
  unautosaved_ = false;
  return true;
}

void Document::removeAutosavedContents() {
  if (autosavedContentsFileName_.isEmpty()) return;
  QFile::remove(autosavedContentsFileName_);
  autosavedContentsFileName_.clear();
}

// ---- saving and reading ----

bool Document::writeToFile(const QString& path, const QString& type, foundation::Error* error) const {
  foundation::Error dataError;
  // The contents are produced before any file is opened, so a failure here leaves the file on disk
  // as it was.
  const QByteArray data = dataOfType(type, &dataError);
  if (dataError) {
    if (error) *error = dataError;
    return false;
  }
  // QSaveFile writes to a temporary file and puts it in place of the target on commit(). Any
  // return before that discards the temporary file and keeps the old contents.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    if (error) *error = FileError("document.error.save", path, file);
    return false;
  }
  // What a document holds may be private (password digests): its owner only.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (file.write(data) != data.size() || !file.commit()) {
    if (error) *error = FileError("document.error.save", path, file);
    return false;
  }
  return true;
}

// Fails in two ways with the same headline: either the bytes could not be read, or readFromData()
// refused them. Only the reason differs. error may be null.
bool Document::readFromFile(const QString& path, const QString& type, foundation::Error* error) {
  FileBytes file = ReadRegularFile(path, maximumFileSize());
  if (file.outcome == FileBytes::Outcome::Read) {
    foundation::Error failure;
    if (readFromData(file.bytes, type, &failure)) return true;
    // The person learns which file it was; the reader's own words say why.
    if (error) {
      *error = foundation::Error(failure.domain(), failure.code(),
                                 foundation::Format(foundation::LocalizedString("document.error.open"),
                                                    {QFileInfo(path).fileName()}),
                                 failure);
      // Falls back to the reader's description when it gave no separate reason, so the message
      // still says why.
      error->setLocalizedFailureReason(failure.localizedFailureReason().isEmpty() ? failure.localizedDescription()
                                                                                 : failure.localizedFailureReason());
    }
    return false;
  }
  if (error) {
    QString reason;
    switch (file.outcome) {
      case FileBytes::Outcome::NotAFile: reason = foundation::LocalizedString("document.error.open.notfile"); break;
      case FileBytes::Outcome::TooLarge:
        reason = foundation::Format(foundation::LocalizedString("document.error.open.toolarge"),
                                    {QLocale().formattedDataSize(maximumFileSize())});
        break;
      default: reason = QString::fromLocal8Bit(std::strerror(file.error)); break;
    }
    *error = foundation::Error(kErrorDomain, QFileDevice::OpenError,
                               foundation::Format(foundation::LocalizedString("document.error.open"), {QFileInfo(path).fileName()}));
    error->setLocalizedFailureReason(reason);
  }
  return false;
}

void Document::noteWrittenFile() {
  // The digest is taken from the disk, after the write or read. Saving also triggers the watcher,
  // and fileDidChange() recognizes the document's own save by this digest.
  fileDigest_ = DigestOfFile(fileName_, maximumFileSize());
  // A file replaced by a rename is a new file: watch that one.
  if (watcher_) {
    watcher_->removePath(fileName_);
    watcher_->addPath(fileName_);
  }
}

// Nothing but the file is touched until the write has succeeded, so after a failure the document
// keeps its name, edited state and autosaved copy.
bool Document::saveToFile(const QString& path, foundation::Error* error) {
  if (!writeToFile(path, fileType_, error)) return false;
  const QString absolute = QFileInfo(path).absoluteFilePath();
  // True for an untitled document too, as its name is empty. The autosaved copy can go because the
  // contents now have a real file, and the name must be set before the controller notes it as
  // recent.
  if (absolute != fileName_) {
    removeAutosavedContents();
    setFileName(absolute);
    if (controller_) controller_->noteNewRecentDocument(this);
  }
  noteWrittenFile();
  recoveredChanges_ = false;
  undoManager_->markSaved();
  // These come after markSaved() because a change signal from it would run changesDidChange(),
  // which marks the document unautosaved and may start the timer again.
  unautosaved_ = false;
  autosaveTimer_->stop();
  editedMayHaveChanged();
  return true;
}

// done may be empty. For an untitled document it is handed on to saveAs() and runs when the panel
// is answered, with false if the person cancels.
void Document::save(std::function<void(bool)> done) {
  if (viewingMode_) {
    if (done) done(false);
    return;
  }
  if (fileName_.isEmpty()) {
    saveAs(std::move(done));
    return;
  }
  foundation::Error error;
  const bool saved = saveToFile(fileName_, &error);
  if (!saved) presentError(error);
  if (done) done(saved);
}

void Document::saveAs(std::function<void(bool)> done) {
  const QString extension = controller_ ? controller_->fileExtension() : QString();
  const QString suggested = !fileName_.isEmpty() ? fileName_
                                                 : QDir::homePath() + u'/' + displayName() +
                                                       (extension.isEmpty() ? QString() : u'.' + extension);
  Panels::Current().askForSavePath(
      windowForSheet(), suggested, controller_ ? controller_->fileFilter() : QString(),
      [self = QPointer<Document>(this), extension, done = std::move(done)](const QString& chosen) {
        if (!self || chosen.isEmpty()) {
          if (done) done(false);
          return;
        }
        QString path = chosen;
        // The extension is added only when the name has none: with "txt", "notes" becomes
        // "notes.txt" but "notes.old" stays as typed.
        if (!extension.isEmpty() && QFileInfo(path).suffix().isEmpty()) path += u'.' + extension;
        foundation::Error error;
        const bool saved = self->saveToFile(path, &error);
        if (!saved) self->presentError(error);
        if (done) done(saved);
      });
}

bool Document::revertToContentsOfFile(const QString& path, const QString& type, foundation::Error* error) {
  // Loading must not be recorded as something to undo. Registration is turned on again before the
  // result is checked, so a failed read does not leave it off.
  undoManager_->disableUndoRegistration();
  const bool read = readFromFile(path, type, error);
  undoManager_->enableUndoRegistration();
  if (!read) return false;
  // The old steps belong to contents that have just been replaced.
  undoManager_->removeAllActions();
  undoManager_->markSaved();
  recoveredChanges_ = false;
  unautosaved_ = false;
  autosaveTimer_->stop();
  // While a document is being opened its name is still empty, so this is skipped and the
  // controller calls noteWrittenFile() itself. For an autosaved copy it is skipped as well.
  if (QFileInfo(path).absoluteFilePath() == fileName_) noteWrittenFile();
  editedMayHaveChanged();
  return true;
}

void Document::revertDocumentToSaved() {
  if (fileName_.isEmpty()) return;
  foundation::Error error;
  if (!revertToContentsOfFile(fileName_, fileType_, &error)) presentError(error);
}

void Document::fileDidChange(const QString& path) {
  // askingAboutChange_ allows one question at a time, and also holds back autosave() in place.
  if (path.isEmpty() || path != fileName_ || askingAboutChange_ || closing_) return;
  // Moved away or deleted: nothing to offer; the next save writes the file again.
  if (!QFileInfo::exists(path)) return;
  // The system watcher drops a file that was removed or replaced by a rename, so without this
  // later changes would go unnoticed.
  if (watcher_ && !watcher_->files().contains(path)) watcher_->addPath(path);
  const QByteArray digest = DigestOfFile(path, maximumFileSize());
  // An unreadable file raises no question, and an equal digest means that the contents are those
  // already known, as after the document's own save.
  if (digest.isEmpty() || digest == fileDigest_) return;
  askingAboutChange_ = true;
  Panels::Current().askToRevertToChangedFile(
      windowForSheet(), displayName(), [self = QPointer<Document>(this), path, digest](bool revert) {
        if (!self) return;
        self->askingAboutChange_ = false;
        // The document was saved under another name while the question was open, so the answer no
        // longer concerns its file.
        if (path != self->fileName_) return;
        if (!revert) {
          // Kept: the open version wins, and this version of the file is not asked about again.
          self->fileDigest_ = digest;
          // Autosaving was held back during the question, and its timer may have run out
          // meanwhile.
          self->scheduleAutosave();
          return;
        }
        foundation::Error error;
        if (!self->revertToContentsOfFile(path, self->fileType_, &error)) self->presentError(error);
      });
}

// ---- windows ----

void Document::addWindowController(WindowController* controller) {
  if (!controller || windowControllers_.contains(controller)) return;
  controller->setParent(this);
  windowControllers_.append(controller);
  controller->setDocument(this);
}

void Document::removeWindowController(WindowController* controller) {
  // The controller may already have been given to another document, whose link must stay. It is
  // not deleted here.
  if (windowControllers_.removeAll(controller) && controller->document() == this) controller->setDocument(nullptr);
}

void Document::showWindows() {
  if (windowControllers_.isEmpty()) makeWindowControllers();
  for (WindowController* controller : windowControllers_) controller->showWindow();
}

QWidget* Document::windowForSheet() const {
  for (WindowController* controller : windowControllers_)
    if (controller->isWindowLoaded()) return controller->window();
  return nullptr;
}

void Document::presentError(const foundation::Error& error) { Panels::Current().presentError(windowForSheet(), error); }

// ---- closing ----

void Document::canClose(std::function<void(bool)> done) {
  // done must be callable, unlike in save(). It may run before this returns, or later from the
  // panel. Saving passes its own result on, so a failed or cancelled save keeps the document open.
  if (viewingMode_ || !isDocumentEdited()) {
    done(true);
    return;
  }
  if (autosavesInPlace() && !fileName_.isEmpty()) {
    foundation::Error error;
    const bool saved = autosave(&error);
    if (!saved) presentError(error);
    done(saved);
    return;
  }
  Panels::Current().askToSaveChanges(windowForSheet(), displayName(),
                                     [self = QPointer<Document>(this), done = std::move(done)](SaveChoice choice) {
                                       if (!self) return;
                                       switch (choice) {
                                         case SaveChoice::Save: self->save(done); break;
                                         case SaveChoice::DontSave: done(true); break;
                                         case SaveChoice::Cancel: done(false); break;
                                       }
                                     });
}

void Document::close() {
  if (closing_) return;
  closing_ = true;
  autosaveTimer_->stop();
  // The loop walks a copy and the member is emptied first, so a removeWindowController() called
  // meanwhile finds nothing and cannot disturb the loop.
  const QList<WindowController*> controllers = windowControllers_;
  windowControllers_.clear();
  for (WindowController* controller : controllers) {
    controller->setDocument(nullptr);
    if (controller->isWindowLoaded()) controller->window()->hide();
    // Not at once: this may run inside the window's own close event.
    controller->deleteLater();
  }
  // This also clears controller_, so the destructor has no list left to leave.
  if (controller_) controller_->removeDocument(this);
  // Discards the last copy of unsaved contents without asking, so the question in canClose() has
  // to come first.
  removeAutosavedContents();
  deleteLater();
}

void Document::performClose() {
  canClose([self = QPointer<Document>(this)](bool shouldClose) {
    if (self && shouldClose) self->close();
  });
}

bool Document::validateUserInterfaceItem(QAction* item) {
  const QString name = item->objectName();
  if (name == QLatin1String("saveDocument") || name == QLatin1String("saveDocumentAs")) return !viewingMode_;
  if (name == QLatin1String("revertDocumentToSaved"))
    return !viewingMode_ && !fileName_.isEmpty() && isDocumentEdited();
  // Undo and redo also get their titles here, so the menu names the step that would be taken.
  // Items with unknown object names stay enabled.
  if (name == QLatin1String("undo")) {
    ActionRouter::nameAction(item, undoManager_->undoActionName());
    return undoManager_->canUndo();
  }
  if (name == QLatin1String("redo")) {
    ActionRouter::nameAction(item, undoManager_->redoActionName());
    return undoManager_->canRedo();
  }
  return true;
}

}  // namespace ui
