/*
 * Works out which window is the main one, and which document is at hand, from the order in which
 * windows were last activated. An event filter on the application feeds that order. Activation
 * updates at once, while showing, hiding and closing queue an update, and a signal goes out only
 * for a value that changed.
 */
#include "ui/main_window_tracker.hpp"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include "ui/window_controller.hpp"

namespace ui {

namespace {

// Ordinary top-level windows: not dialogs, tool windows, popups or sheets.
bool CanBecomeMain(const QWidget* widget) { return widget->isWindow() && widget->windowType() == Qt::Window; }

}  // namespace

MainWindowTracker::MainWindowTracker(QObject* parent) : QObject(parent) {
  qApp->installEventFilter(this);
  if (QWidget* active = QApplication::activeWindow()) activated(active);
}

QWidget* MainWindowTracker::mainWindow() const { return main_; }

bool MainWindowTracker::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::WindowActivate:
      if (watched->isWidgetType()) activated(static_cast<QWidget*>(watched));
      break;
    case QEvent::Hide:
    case QEvent::Close:
    case QEvent::Show:
      // The filter runs before the window handles the event, and a close may still be refused, so
      // update() waits for the event loop.
      if (watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
        QTimer::singleShot(0, this, &MainWindowTracker::update);
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

void MainWindowTracker::activated(QWidget* window) {
  if (!CanBecomeMain(window)) return;
  order_.removeAll(window);
  order_.append(window);
  update();
}

void MainWindowTracker::update() {
  // Null entries go first: the loop dereferences each one.
  order_.removeAll(nullptr);
  QWidget* found = nullptr;
  Document* document = nullptr;
  for (auto window = order_.crbegin(); window != order_.crend(); ++window) {
    if (!(*window)->isVisible()) continue;
    // The search goes on below this window for a document, so a plain window in front leaves the
    // document of the one behind it current.
    if (!found) found = *window;
    const WindowController* controller = WindowController::ForWidget(*window);
    if ((document = controller ? controller->document() : nullptr)) break;
  }
  if (found != main_) {
    main_ = found;
    emit mainWindowChanged(found);
  }
  if (document != document_) {
    document_ = document;
    emit documentChanged(document);
  }
}

}  // namespace ui
