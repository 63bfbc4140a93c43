/*
 * Keeps the list of open documents and carries them from opening or recovery to the end of the
 * session. The opening methods make a document, load it, and only then add it to the list, so a
 * failed load never shows up there. The list and each document's pointer to its controller are
 * changed together. Recent files live in the user defaults and are read afresh each time.
 * Reviewing and closing all documents work through a copy of the list one question at a time, each
 * answer's callback starting the next step.
 */
#include "ui/document_controller.hpp"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>

#include "foundation/user_defaults.hpp"
#include "ui/panels.hpp"
#include "ui/window_controller.hpp"

namespace ui {

namespace {

const QString kRecentDocumentsKey = QStringLiteral("recentDocuments");
QPointer<DocumentController> shared;

QString Canonical(const QString& path) {
  const QFileInfo info(path);
  const QString canonical = info.canonicalFilePath();
  // The canonical path is empty for a file that does not exist, hence the fallback. Otherwise
  // links are resolved, so a link and its target compare as equal.
  return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

}  // namespace

DocumentController::DocumentController(QObject* parent) : QObject(parent) {
  // The first controller becomes the shared one. The QPointer turns null when it is destroyed, and
  // the next one constructed takes its place.
  if (!shared) shared = this;
}

DocumentController::~DocumentController() {
  // Otherwise a document that outlives the controller would reach into a destroyed list from its
  // own destructor.
  for (Document* document : documents_) document->setDocumentController(nullptr);
}

DocumentController* DocumentController::Shared() { return shared; }

// Applies to documents made from now on; open ones keep their type. The extension is given without
// its dot, which Document adds itself.
void DocumentController::setDefaultType(const QString& type, const QString& extension, const QString& filter) {
  defaultType_ = type;
  extension_ = extension;
  filter_ = filter;
}

// ---- the open documents ----

void DocumentController::addDocument(Document* document) {
  if (!document || documents_.contains(document)) return;
  // Takes the lowest free number among the untitled documents: with 1 and 3 in use, the new one
  // gets 2. A document that already has a name or a number keeps it.
  if (document->fileName().isEmpty() && document->untitledNumber() == 0) {
    QList<int> taken;
    for (const Document* other : documents_)
      if (other->fileName().isEmpty()) taken.append(other->untitledNumber());
    int number = 1;
    while (taken.contains(number)) ++number;
    document->setUntitledNumber(number);
  }
  documents_.append(document);
  document->setDocumentController(this);
  emit documentsChanged();
}

void DocumentController::removeDocument(Document* document) {
  // Does nothing, and emits nothing, for a document that is not listed. The document is not
  // deleted.
  if (!documents_.removeAll(document)) return;
  document->setDocumentController(nullptr);
  emit documentsChanged();
}

Document* DocumentController::documentForFileName(const QString& path) const {
  const QString wanted = Canonical(path);
  for (Document* document : documents_)
    if (!document->fileName().isEmpty() && Canonical(document->fileName()) == wanted) return document;
  return nullptr;
}

Document* DocumentController::currentDocument() const {
  const WindowController* controller = WindowController::ForWidget(QApplication::activeWindow());
  return controller ? controller->document() : nullptr;
}

// ---- making and opening ----

Document* DocumentController::openUntitledDocumentAndDisplay(bool display, foundation::Error* error) {
  Document* document = makeDocument(defaultType_, error);
  if (!document) return nullptr;
  document->setFileType(defaultType_);
  addDocument(document);
  // Shown only after addDocument(), so the windows are made when the document already has its
  // number and controller.
  if (display) document->showWindows();
  return document;
}

Document* DocumentController::openDocumentWithContentsOfFile(const QString& path, bool display,
                                                              foundation::Error* error) {
  // A file that is already open is brought forward and not read again, so its unsaved edits stay.
  if (Document* open = documentForFileName(path)) {
    if (display) open->showWindows();
    return open;
  }
  Document* document = makeDocument(defaultType_, error);
  if (!document) return nullptr;
  document->setFileType(defaultType_);
  const QString absolute = QFileInfo(path).absoluteFilePath();
  if (!document->revertToContentsOfFile(absolute, defaultType_, error)) {
    // Nothing else has been told of the document yet, so it can be deleted at once.
    delete document;
    return nullptr;
  }
  // The name is set only after a successful read. It must come before noteWrittenFile(), which
  // takes the digest of the named file, and before addDocument(), which would otherwise give the
  // document an untitled number.
  document->setFileName(absolute);
  document->noteWrittenFile();
  addDocument(document);
  noteNewRecentDocument(document);
  if (display) document->showWindows();
  return document;
}

Document* DocumentController::openAutosavedDocument(const QString& path, bool display, foundation::Error* error) {
  Document* document = makeDocument(defaultType_, error);
  if (!document) return nullptr;
  document->setFileType(defaultType_);
  if (!document->revertToContentsOfFile(path, defaultType_, error)) {
    delete document;
    return nullptr;
  }
  // The document gets no file name, so it stays untitled and a save asks where to put it. Later
  // autosaves go on in this same file.
  document->setAutosavedContentsFileName(path);
  // Must follow the load, which clears this flag and marks the undo manager as saved. Without it
  // the recovered contents would count as unedited and be closed without a question.
  document->setRecoveredChanges(true);
  addDocument(document);
  if (display) document->showWindows();
  return document;
}

// ---- recent documents ----

QStringList DocumentController::recentDocumentPaths() const {
  return foundation::UserDefaults::Standard().stringListForKey(kRecentDocumentsKey);
}

void DocumentController::noteNewRecentDocument(Document* document) {
  if (!document || document->fileName().isEmpty()) return;
  QStringList paths = recentDocumentPaths();
  // Removing before prepending moves a known file to the front instead of listing it twice: noting
  // a in b, a, c gives a, b, c. The oldest entries drop off past the maximum.
  paths.removeAll(document->fileName());
  paths.prepend(document->fileName());
  while (paths.size() > kMaximumRecentDocumentCount) paths.removeLast();
  foundation::UserDefaults::Standard().setObject(kRecentDocumentsKey, paths);
  emit recentDocumentsChanged();
}

void DocumentController::clearRecentDocuments() {
  foundation::UserDefaults::Standard().removeObject(kRecentDocumentsKey);
  emit recentDocumentsChanged();
}

void DocumentController::openRecentDocument(QAction* item) {
  const QString path = item ? item->data().toString() : QString();
  if (path.isEmpty()) return;
  foundation::Error error;
  if (openDocumentWithContentsOfFile(path, true, &error)) return;
  // A file that fails to open leaves the recent list, whatever the reason, before the error is
  // shown.
  QStringList paths = recentDocumentPaths();
  paths.removeAll(path);
  foundation::UserDefaults::Standard().setObject(kRecentDocumentsKey, paths);
  emit recentDocumentsChanged();
  Panels::Current().presentError(QApplication::activeWindow(), error);
}

// ---- autosave and recovery ----

QString DocumentController::AutosaveDirectory() {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/Autosave");
}

// Copies in the autosave directory that no listed document owns, such as those left when a session
// ended without closing its documents.
QStringList DocumentController::orphanedAutosaveFiles() const {
  QStringList owned;
  for (const Document* document : documents_)
    if (!document->autosavedContentsFileName().isEmpty()) owned.append(document->autosavedContentsFileName());
  QStringList orphaned;
  const QDir directory(AutosaveDirectory());
  // Sorting by time puts the newest first; reversed, the oldest come first and are recovered in
  // that order.
  for (const QFileInfo& file : directory.entryInfoList(QDir::Files, QDir::Time | QDir::Reversed))
    if (!owned.contains(file.absoluteFilePath())) orphaned.append(file.absoluteFilePath());
  return orphaned;
}

// done may be empty. It runs at once when there is nothing to recover, otherwise after the files
// have been handled. Declining deletes the copies for good.
void DocumentController::offerToRecoverDocuments(std::function<void()> done) {
  const QStringList files = orphanedAutosaveFiles();
  if (files.isEmpty()) {
    if (done) done();
    return;
  }
  Panels::Current().askToRecoverDocuments(
      files.size(), [self = QPointer<DocumentController>(this), files, done = std::move(done)](bool recover) {
        if (!self) return;
        for (const QString& file : files) {
          if (!recover) {
            QFile::remove(file);
            continue;
          }
          foundation::Error error;
          // A file that cannot be read stays where it is, for a person to look at.
          if (!self->openAutosavedDocument(file, true, &error)) Panels::Current().presentError(nullptr, error);
        }
        if (done) done();
      });
}

// ---- ending the session ----

void DocumentController::reviewDocumentsBeforeQuitting(std::function<void(bool)> done) {
  // Documents can be closed or deleted while a question is open. The copied list is not disturbed
  // by that, and its QPointers turn null for those that are gone.
  QList<QPointer<Document>> remaining;
  for (Document* document : documents_) remaining.append(document);
  reviewNext(std::move(remaining), std::move(done));
}

void DocumentController::reviewNext(QList<QPointer<Document>> remaining, std::function<void(bool)> done) {
  // Goes through the documents that need no question in the loop. At the first one that does, it
  // returns, and the answer's callback calls this again with the rest.
  while (!remaining.isEmpty()) {
    QPointer<Document> document = remaining.takeFirst();
    if (!document || document->isInViewingMode()) continue;
    // These are written without a question. An untitled document's copy stays in the autosave
    // directory, where offerToRecoverDocuments() can find it in a later session.
    if (document->autosavesInPlace() || document->fileName().isEmpty()) {
      foundation::Error error;
      if (!document->autosave(&error)) {
        document->presentError(error);
        done(false);
        return;
      }
      continue;
    }
    if (!document->isDocumentEdited()) continue;
    Panels::Current().askToSaveChanges(
        document->windowForSheet(), document->displayName(),
        [self = QPointer<DocumentController>(this), document, remaining, done](SaveChoice choice) {
          if (!self) return;
          if (choice == SaveChoice::Cancel) return done(false);
          // The document is only passed over: it stays open with its edits, and the review goes on
          // with the next.
          if (choice == SaveChoice::DontSave || !document) return self->reviewNext(remaining, done);
          document->save([self, remaining, done](bool saved) {
            if (!saved) return done(false);
            if (self) self->reviewNext(remaining, done);
          });
        });
    return;
  }
  done(true);
}

// Unlike the review before quitting, this closes each document as soon as it agrees. If the third
// of five refuses, the first two are already closed, the rest stay open, and done gets false.
void DocumentController::closeAllDocuments(std::function<void(bool)> done) {
  QList<QPointer<Document>> remaining;
  for (Document* document : documents_) remaining.append(document);
  closeNext(std::move(remaining), std::move(done));
}

void DocumentController::closeNext(QList<QPointer<Document>> remaining, std::function<void(bool)> done) {
  while (!remaining.isEmpty() && !remaining.first()) remaining.removeFirst();
  if (remaining.isEmpty()) return done(true);
  QPointer<Document> document = remaining.takeFirst();
  // The callback can run before canClose() returns. It holds its own copy of the remaining list,
  // already without this document, so each step works on fewer documents.
  document->canClose([self = QPointer<DocumentController>(this), document, remaining, done](bool shouldClose) {
    if (!shouldClose) return done(false);
    if (document) document->close();
    if (self) self->closeNext(remaining, done);
  });
}

// ---- actions ----

void DocumentController::newDocument() {
  foundation::Error error;
  if (!openUntitledDocumentAndDisplay(true, &error)) Panels::Current().presentError(QApplication::activeWindow(), error);
}

void DocumentController::openDocument() {
  Panels::Current().askForOpenPaths(QApplication::activeWindow(), filter_,
                                    [self = QPointer<DocumentController>(this)](const QStringList& paths) {
                                      // One file that fails to open does not stop the others; each
                                      // failure gets its own message.
                                      for (const QString& path : paths) {
                                        if (!self) return;
                                        foundation::Error error;
                                        if (!self->openDocumentWithContentsOfFile(path, true, &error))
                                          Panels::Current().presentError(QApplication::activeWindow(), error);
                                      }
                                    });
}

bool DocumentController::validateUserInterfaceItem(QAction* item) {
  if (item->objectName() == QLatin1String("clearRecentDocuments")) return !recentDocumentPaths().isEmpty();
  return true;
}

}  // namespace ui
