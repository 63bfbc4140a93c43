#pragma once
// The application's main window: the most recently active ordinary top-level window that
// is still visible. Dialogs, tool windows and popups never become it, so the main window
// stays while a dialog is active; when the main window is hidden or closed, the window
// active before it takes its place.
//
// Main thread only; needs a QApplication.
#include <QList>
#include <QObject>
#include <QPointer>

class QWidget;
class QWindow;

namespace ui {

class MainWindowTracker : public QObject {
  Q_OBJECT

 public:
  explicit MainWindowTracker(QObject* parent = nullptr);

  // None when no ordinary window is visible.
  QWidget* mainWindow() const;

 signals:
  void mainWindowChanged(QWidget* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void activated(QWidget* window);
  void update();

  QList<QPointer<QWidget>> order_;  // most recently active last
  QPointer<QWidget> main_;
};

}  // namespace ui
