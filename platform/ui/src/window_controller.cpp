#include "ui/window_controller.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QMainWindow>
#include <QVariant>

#include "ui/document.hpp"
#include "ui/restoration.hpp"
#include "ui/window_placement.hpp"

namespace ui {

namespace {

const char kControllerProperty[] = "ui.windowController";
const QString kKeyPathsKey = QStringLiteral("keyPaths");

// The object that holds the last part of `keyPath`, starting at `root`; none when a part on
// the way holds no object. `last` receives that part.
QObject* Holder(QObject* root, QString keyPath, QString* last) {
  if (keyPath.startsWith(QLatin1String("self."))) keyPath.remove(0, 5);
  QStringList parts = keyPath.split(u'.');
  *last = parts.takeLast();
  QObject* object = root;
  for (const QString& part : parts) {
    if (!object) return nullptr;
    object = object->property(part.toUtf8().constData()).value<QObject*>();
  }
  return object;
}

}  // namespace

WindowController::WindowController(QObject* parent) : QObject(parent) {}

WindowController::~WindowController() { delete window_.data(); }

QWidget* WindowController::window() {
  if (!window_) {
    window_ = loadWindow();
    window_->setProperty(kControllerProperty, QVariant::fromValue(static_cast<QObject*>(this)));
    if (!identifier_.isEmpty()) window_->setObjectName(identifier_);
    window_->installEventFilter(this);
    windowDidLoad();
    synchronizeWindowTitleWithDocumentName();
  }
  return window_;
}

WindowController* WindowController::ForWidget(const QWidget* widget) {
  if (!widget) return nullptr;
  return qobject_cast<WindowController*>(widget->window()->property(kControllerProperty).value<QObject*>());
}

QWidget* WindowController::loadWindow() { return new QMainWindow; }

Document* WindowController::document() const { return document_; }

void WindowController::setDocument(Document* document) {
  if (document == document_) return;
  for (const auto& connection : documentConnections_) disconnect(connection);
  documentConnections_.clear();
  document_ = document;
  if (document) {
    documentConnections_.append(connect(document, &Document::displayNameChanged, this,
                                        &WindowController::synchronizeWindowTitleWithDocumentName));
    documentConnections_.append(connect(document, &Document::documentEditedChanged, this,
                                        &WindowController::synchronizeWindowTitleWithDocumentName));
  }
  synchronizeWindowTitleWithDocumentName();
  emit documentChanged();
}

void WindowController::setIdentifier(const QString& identifier) {
  identifier_ = identifier;
  if (window_) window_->setObjectName(identifier);
}

QString WindowController::windowTitleForDocumentDisplayName(const QString& displayName) const { return displayName; }

void WindowController::synchronizeWindowTitleWithDocumentName() {
  if (!window_ || !document_) return;
  // "[*]" is where Qt puts the modified mark: right after the document's name, never after
  // what a title adds to it ("Untitled* — http://…"). A "[*]" of the name itself is doubled,
  // which Qt shows as it stands.
  auto escaped = [](QString text) { return text.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")); };
  const QString name = escaped(document_->displayName());
  QString title = escaped(windowTitleForDocumentDisplayName(document_->displayName()));
  const qsizetype at = name.isEmpty() ? -1 : title.indexOf(name);
  title.insert(at < 0 ? title.size() : at + name.size(), QStringLiteral("[*]"));
  window_->setWindowTitle(title);
  window_->setWindowModified(document_->isDocumentEdited());
}

void WindowController::showWindow() {
  QWidget* shown = window();
  if (!shown->isVisible()) {
    // A new window cascades from the document window the person works in (the active one,
    // else any that shows) and fits on the screen.
    const QWidget* anchor = nullptr;
    auto isDocumentWindow = [shown](const QWidget* other) {
      const WindowController* controller = other && other != shown ? ForWidget(other) : nullptr;
      return controller && controller->document() && other->isVisible() && other->isWindow();
    };
    if (isDocumentWindow(QApplication::activeWindow())) anchor = QApplication::activeWindow();
    for (const QWidget* other : QApplication::topLevelWidgets())
      if (!anchor && isDocumentWindow(other)) anchor = other;
    PlaceOnFirstShow(shown, anchor);
  }
  shown->show();
  shown->raise();
  shown->activateWindow();
}

void WindowController::close() {
  if (window_) window_->close();
}

bool WindowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Close && document_) {
    if (document_->windowControllers().size() == 1) {
      // The document's last window: the document decides (it may ask to save first), and
      // closes the window with itself.
      event->ignore();
      document_->performClose();
      return true;
    }
    document_->removeWindowController(this);
    deleteLater();
  }
  if (watched == window_ && event->type() == QEvent::Close) emit windowDidClose();
  return QObject::eventFilter(watched, event);
}

QVariantMap WindowController::encodeRestorableState() {
  QVariantMap state = EncodeWindowState(window());
  QVariantMap values;
  for (const QString& keyPath : restorableStateKeyPaths()) {
    QString last;
    if (QObject* holder = Holder(this, keyPath, &last)) {
      const QVariant value = holder->property(last.toUtf8().constData());
      if (value.isValid()) values.insert(keyPath, value);
    }
  }
  if (!values.isEmpty()) state.insert(kKeyPathsKey, values);
  return state;
}

void WindowController::restoreState(const QVariantMap& state) {
  // The window first: views fill themselves as they show, and a value given to a view
  // before (a selection among rows not yet there) would be lost.
  RestoreWindowState(window(), state);
  const QVariantMap values = state.value(kKeyPathsKey).toMap();
  const QStringList keyPaths = restorableStateKeyPaths();
  for (auto value = values.begin(); value != values.end(); ++value) {
    if (!keyPaths.contains(value.key())) continue;  // only what the controller offers
    QString last;
    if (QObject* holder = Holder(this, value.key(), &last)) holder->setProperty(last.toUtf8().constData(), value.value());
  }
}

}  // namespace ui
