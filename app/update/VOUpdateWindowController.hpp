#pragma once
// The progress window of "Check for Updates…": the step in a title, one progress bar for the
// whole run, one line of text, and at the end either Close or, once the new version is
// current, Restart. After a failure the codes and causes sit under a folded "Details". The
// window opens whole on the available area of its screen and stays there as it grows. The application shell connects its menu item to checkForUpdates() and
// restartRequested() to its relaunch.
#include <QWidget>
#include <memory>

#include "VOUpdateController.hpp"

namespace Ui {
class VOUpdateWindowController;
}

class VOUpdateWindowController : public QWidget {
  Q_OBJECT

 public:
  explicit VOUpdateWindowController(VOUpdateController* controller, QWidget* parent = nullptr);
  ~VOUpdateWindowController() override;

  VOUpdateController* controller() const { return controller_; }

 public slots:
  // Shows the window and starts a run (or shows the one that runs).
  void checkForUpdates();

 signals:
  void restartRequested();

 private:
  void refresh();
  // Fits the window to its contents within its screen's available area.
  void keepOnScreen();

  VOUpdateController* controller_;
  std::unique_ptr<Ui::VOUpdateWindowController> ui_;
};
