#pragma once
// The application's documents: making, opening, listing and closing them, the recent
// documents, autosave timing, and the untitled documents kept from a session that ended
// without closing them.
//
// A kind of controller makes its documents in makeDocument and may extend addDocument and
// removeDocument (calling the base), which every open, new, recovered and restored document
// passes through.
//
// The first controller made is the shared one (Shared) until it is destroyed.
//
// Main thread only.
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

#include "foundation/error.hpp"
#include "ui/document.hpp"

class QAction;

namespace ui {

class DocumentController : public QObject {
  Q_OBJECT

 public:
  explicit DocumentController(QObject* parent = nullptr);
  ~DocumentController() override;

  // The first controller made and still alive; none before.
  static DocumentController* Shared();

  // ---- the document type ----
  // The type of new documents, the extension of their files and the dialogs' file filter
  // ("Ostrel Sites (*.ostrel)").
  void setDefaultType(const QString& type, const QString& extension, const QString& filter);
  QString defaultType() const { return defaultType_; }
  QString fileExtension() const { return extension_; }
  QString fileFilter() const { return filter_; }
  // A new, empty document of `type`; none with `error` when the type is unknown.
  virtual Document* makeDocument(const QString& type, foundation::Error* error) = 0;

  // ---- the open documents ----
  // In the order in which they were added.
  const QList<Document*>& documents() const { return documents_; }
  // Lists the document (once) and gives an untitled one the lowest number no other open
  // untitled document has.
  virtual void addDocument(Document* document);
  virtual void removeDocument(Document* document);
  // The open document whose file is `path` (compared as canonical paths); none otherwise.
  Document* documentForFileName(const QString& path) const;
  // The document of the active window; none when the active window is not a document's
  // (the action router's chain goes on to the main window's document).
  Document* currentDocument() const;

  // ---- making and opening ----
  // A new untitled document of the default type, added; with `display`, its windows made
  // and shown. None with `error` when it cannot be made.
  Document* openUntitledDocumentAndDisplay(bool display, foundation::Error* error = nullptr);
  // The document of the file at `path`: the open one (its windows brought forward), else
  // read, added, noted as recent and, with `display`, shown. None with `error` when the
  // file cannot be read; nothing is added then.
  Document* openDocumentWithContentsOfFile(const QString& path, bool display, foundation::Error* error = nullptr);

  // ---- recent documents (the user default "recentDocuments", newest first) ----
  QStringList recentDocumentPaths() const;
  void noteNewRecentDocument(Document* document);
  void clearRecentDocuments();
  static constexpr int kMaximumRecentDocumentCount = 10;

  // ---- autosave ----
  // Milliseconds from the last change to the autosave; 0 or less turns autosave off.
  int autosavingDelay() const { return autosavingDelay_; }
  void setAutosavingDelay(int milliseconds) { autosavingDelay_ = milliseconds; }
  // The folder that keeps untitled documents' changes: "Autosave" in the application's
  // data folder ($XDG_DATA_HOME/<organization>/<application>).
  static QString AutosaveDirectory();
  // Autosave files that no open document owns.
  QStringList orphanedAutosaveFiles() const;
  // Offers the orphaned autosave files (a session ended without closing their documents):
  // recovered, each opens as an untitled, edited document; declined, they are deleted.
  // `done` once the person has answered (at once when there is nothing to offer).
  void offerToRecoverDocuments(std::function<void()> done = {});
  // Opens the autosave file at `path` as an untitled, edited document (restoration uses it).
  Document* openAutosavedDocument(const QString& path, bool display, foundation::Error* error = nullptr);

  // ---- ending the session ----
  // Before quitting: every document that autosaves in place, and every untitled document,
  // writes what it has (so that they come back at the next start); every other edited
  // document asks whether to save. `done(false)` when the person cancelled or a write
  // failed (it was presented); the documents stay open either way.
  void reviewDocumentsBeforeQuitting(std::function<void(bool proceed)> done);
  // Closes every document, asking about each edited one in turn; `done(false)` at the first
  // that stays open.
  void closeAllDocuments(std::function<void(bool allClosed)> done);

  // ---- actions ----
  Q_INVOKABLE void newDocument();
  Q_INVOKABLE void openDocument();
  Q_INVOKABLE void clearRecentDocuments(QAction*) { clearRecentDocuments(); }
  // Opens the recent document named by the item's data; one that cannot be opened leaves
  // the list.
  Q_INVOKABLE void openRecentDocument(QAction* item);
  Q_INVOKABLE bool validateUserInterfaceItem(QAction* item);

 signals:
  void documentsChanged();
  void recentDocumentsChanged();

 private:
  friend class Document;
  void reviewNext(QList<QPointer<Document>> remaining, std::function<void(bool)> done);
  void closeNext(QList<QPointer<Document>> remaining, std::function<void(bool)> done);

  QString defaultType_;
  QString extension_;
  QString filter_;
  QList<Document*> documents_;
  int autosavingDelay_ = 2000;
};

}  // namespace ui
