#pragma once
// Owns one window: makes it on first use, titles it after its document and shows the
// document's edited mark, closes the document (with its save question) when the person
// closes the document's last window, and saves and restores its state.
//
// A kind of window controller builds its window in loadWindow (from its form) and wires it
// in windowDidLoad. Its restorable state is the window's geometry, the states of the
// QSplitters in it that have an object name, whether it is visible, and the values of the
// property key paths in restorableStateKeyPaths ("optionsController.optionsSelection": a
// property of this controller, then of the object it holds), all under its identifier.
//
// Main thread only.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class QAction;
class QWidget;

namespace ui {

class Document;

class WindowController : public QObject {
  Q_OBJECT

 public:
  explicit WindowController(QObject* parent = nullptr);
  // Deletes the window.
  ~WindowController() override;

  // The window, made and loaded on the first call.
  QWidget* window();
  bool isWindowLoaded() const { return !window_.isNull(); }
  // The controller of a window (or of the window that holds `widget`); none otherwise.
  static WindowController* ForWidget(const QWidget* widget);

  // The document whose window this is; none for a window of the application's own.
  Document* document() const;
  // Set by Document::addWindowController; titles the window after the document.
  void setDocument(Document* document);

  // The name under which the window's state is kept; also the window's object name.
  QString identifier() const { return identifier_; }
  void setIdentifier(const QString& identifier);

  // The window's title for the document's display name; the name itself by default.
  virtual QString windowTitleForDocumentDisplayName(const QString& displayName) const;
  // Titles the window and sets its modified mark from the document's edited mark.
  void synchronizeWindowTitleWithDocumentName();

  // Key paths of properties kept with the window's state (none by default).
  virtual QStringList restorableStateKeyPaths() const { return {}; }
  // The window's state (see above); restoreState applies one (made by encodeRestorableState):
  // the window as it was (shown or hidden) first, then the key paths' values, so that views
  // that fill themselves as they show keep what they are given.
  QVariantMap encodeRestorableState();
  void restoreState(const QVariantMap& state);

 public slots:
  // Shows, raises and activates the window; the first time cascaded from the document
  // window the person works in and fit on the screen (ui::PlaceOnFirstShow).
  void showWindow();
  // Closes the window as the person would: a document's last window closes its document.
  void close();

 public:
  Q_INVOKABLE void performClose() { close(); }

 signals:
  void documentChanged();
  void windowDidClose();

 protected:
  // Makes the window; the default is an empty QMainWindow.
  virtual QWidget* loadWindow();
  // Called once the window exists.
  virtual void windowDidLoad() {}
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> window_;
  QPointer<Document> document_;
  QString identifier_;
  QList<QMetaObject::Connection> documentConnections_;
};

}  // namespace ui
