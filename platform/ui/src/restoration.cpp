/*
 * Carries open documents and registered windows from one run to the next in a JSON file. save()
 * notes for each document how to find it again, with the state of its windows in order, and files
 * other windows under their object names. restore() uses the file up: it reads it, deletes it,
 * then reopens the documents and hands each state to its window.
 */
#include "ui/restoration.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <QWidget>

#include "ui/document_controller.hpp"
#include "ui/window_controller.hpp"

namespace ui {

namespace {

// save() and restore() share these names; after a change, that part of an existing file is no
// longer found.
const QString kDocumentsKey = QStringLiteral("documents");
const QString kWindowsKey = QStringLiteral("windows");
const QString kFileKey = QStringLiteral("file");
const QString kAutosaveKey = QStringLiteral("autosave");
const QString kUntitledKey = QStringLiteral("untitled");
const QString kDocumentWindowsKey = QStringLiteral("windowStates");

}  // namespace

QString Restoration::DefaultPath() {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/SavedState.json");
}

Restoration::Restoration(const QString& path) : path_(path) {}

void Restoration::addRestorableWindow(QWidget* window) {
  // Null and repeated windows are ignored.
  if (window && !windows_.contains(window)) windows_.append(window);
}

bool Restoration::save(DocumentController* controller, foundation::Error* error) {
  QJsonArray documents;
  if (controller) {
    for (Document* document : controller->documents()) {
      if (document->isInViewingMode()) continue;
      QJsonObject entry;
      // The file name wins: a document that also has autosaved contents is noted by its file
      // alone.
      if (!document->fileName().isEmpty())
        entry.insert(kFileKey, document->fileName());
      else if (!document->autosavedContentsFileName().isEmpty())
        entry.insert(kAutosaveKey, document->autosavedContentsFileName());
      else
        entry.insert(kUntitledKey, true);  // never changed: it comes back new, with its windows
      QJsonArray windowStates;
      for (WindowController* window : document->windowControllers())
        windowStates.append(QJsonObject::fromVariantMap(window->encodeRestorableState()));
      entry.insert(kDocumentWindowsKey, windowStates);
      documents.append(entry);
    }
  }
  QJsonObject windows;
  for (const QPointer<QWidget>& window : windows_)
    if (window && !window->objectName().isEmpty())
      windows.insert(window->objectName(), QJsonObject::fromVariantMap(EncodeWindowState(window)));

  QDir().mkpath(QFileInfo(path_).absolutePath());
  // Writes to a temporary file that replaces the old one on commit, so a failed save leaves the
  // earlier state whole.
  QSaveFile file(path_);
  const QByteArray data = QJsonDocument(QJsonObject{{kDocumentsKey, documents}, {kWindowsKey, windows}}).toJson();
  if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
    if (error) *error = foundation::Error(QStringLiteral("Restoration"), file.error(), file.errorString());
    return false;
  }
  return true;
}

bool Restoration::restore(DocumentController* controller,
                          const std::function<QWidget*(const QString&)>& windowForIdentifier) {
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly)) return false;
  // Malformed JSON gives an empty object: nothing is restored, yet the result is true.
  const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
  file.close();
  // Removed before any document opens, so a state that brings the application down is not tried
  // again at the next start.
  file.remove();

  for (const QJsonValue& value : root.value(kDocumentsKey).toArray()) {
    if (!controller) break;
    const QJsonObject entry = value.toObject();
    Document* document = nullptr;
    if (entry.contains(kFileKey))
      document = controller->openDocumentWithContentsOfFile(entry.value(kFileKey).toString(), false);
    else if (entry.contains(kAutosaveKey))
      document = controller->openAutosavedDocument(entry.value(kAutosaveKey).toString(), false);
    else if (entry.value(kUntitledKey).toBool())
      document = controller->openUntitledDocumentAndDisplay(false);
    if (!document) continue;  // gone or unreadable since: nothing to bring back
    // Opening may have made the windows already; a second set would upset the pairing below.
    if (document->windowControllers().isEmpty()) document->makeWindowControllers();
    const QJsonArray states = entry.value(kDocumentWindowsKey).toArray();
    const QList<WindowController*> windows = document->windowControllers();
    if (states.isEmpty()) document->showWindows();
    // States pair with windows by position: with three states and two windows, the third state is
    // dropped.
    for (qsizetype i = 0; i < windows.size() && i < states.size(); ++i)
      windows[i]->restoreState(states[i].toObject().toVariantMap());
  }
  const QJsonObject windows = root.value(kWindowsKey).toObject();
  for (auto window = windows.begin(); window != windows.end(); ++window)
    if (QWidget* widget = windowForIdentifier ? windowForIdentifier(window.key()) : nullptr)
      RestoreWindowState(widget, window.value().toObject().toVariantMap());
  // True says that a state file was read, not that everything in it came back.
  return true;
}

}  // namespace ui
