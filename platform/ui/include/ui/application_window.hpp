#pragma once
// A window of the application's own (activity, network, preferences: no document behind
// it) behaves like a document's window towards the keyboard: Escape closes it, and so does
// the Close action (Ctrl+W), which the action router sends to it while it is the active
// window.
//
//   ui::ApplicationWindow::Adopt(preferences->window());
//
// Main thread only.
#include <QObject>

class QWidget;

namespace ui {

class ApplicationWindow : public QObject {
  Q_OBJECT

 public:
  // Makes `window` one (once; later calls give the same object, a child of the window).
  static ApplicationWindow* Adopt(QWidget* window);
  // The object of an adopted window; none for any other.
  static ApplicationWindow* For(const QWidget* window);

  // Closes the window, as the Close action.
  Q_INVOKABLE void performClose();

 private:
  explicit ApplicationWindow(QWidget* window);
  QWidget* window_;
};

}  // namespace ui
