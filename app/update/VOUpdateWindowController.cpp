/*
 * Shows the state of an update run in a window and starts runs on request. Both of the
 * controller's signals lead to refresh, which rereads the state and sets the widgets from it, so
 * no copy is kept here that could go stale. Whenever the contents may have grown, keepOnScreen
 * enlarges the window and moves it back inside the screen. The controller is held by plain pointer
 * and not deleted here, so it must be alive whenever the window refreshes or starts a run.
 */
#include "VOUpdateWindowController.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <algorithm>

#include "foundation/localized_string.hpp"
#include "VOUpdateText.hpp"
#include "ui_VOUpdateWindowController.h"

namespace {

// Serves as the minimum width; checkForUpdates lowers it where the available area is narrower than
// 480.
constexpr int kPreferredWidth = 440;

using vo_update::Text;

// Without a default case compilers can warn when a step is added and not handled; the return at
// the end covers values outside the enum.
QString Title(VOUpdateController::Step step) {
  switch (step) {
    case VOUpdateController::Step::kIdle:
    case VOUpdateController::Step::kChecking:
      return Text("update.title.checking");
    case VOUpdateController::Step::kDownloading:
      return Text("update.title.downloading");
    case VOUpdateController::Step::kInstalling:
      return Text("update.title.installing");
    case VOUpdateController::Step::kUpToDate:
      return Text("update.title.uptodate");
    case VOUpdateController::Step::kFailed:
      return Text("update.title.failed");  // (a failed check has its own, below)
    case VOUpdateController::Step::kInstalled:
      return Text("update.title.installed");
  }
  return {};
}

}  // namespace

VOUpdateWindowController::VOUpdateWindowController(VOUpdateController* controller, QWidget* parent)
    : QWidget(parent, Qt::Window), controller_(controller), ui_(std::make_unique<Ui::VOUpdateWindowController>()) {
  ui_->setupUi(this);
  setWindowTitle(Text("update.window.title"));
  QFont bold = ui_->title->font();
  bold.setBold(true);
  ui_->title->setFont(bold);
  ui_->restartButton->setText(Text("update.button.restart"));
  ui_->closeButton->setText(Text("update.button.close"));
  ui_->detailsButton->setText(Text("update.button.details"));
  ui_->details->hide();
  // Also runs when refresh unchecks the button, so the arrow and the text follow in both cases.
  connect(ui_->detailsButton, &QToolButton::toggled, this, [this](bool open) {
    ui_->detailsButton->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    ui_->details->setVisible(open);
    keepOnScreen();
  });
  connect(ui_->closeButton, &QPushButton::clicked, this, &QWidget::close);
  connect(ui_->restartButton, &QPushButton::clicked, this, &VOUpdateWindowController::restartRequested);
  connect(controller_, &VOUpdateController::stepChanged, this, &VOUpdateWindowController::refresh);
  connect(controller_, &VOUpdateController::progressChanged, this, &VOUpdateWindowController::refresh);
  // The signals tell only of changes, so the widgets need filling once for the state the
  // controller is in already.
  refresh();
}

VOUpdateWindowController::~VOUpdateWindowController() = default;

void VOUpdateWindowController::checkForUpdates() {
  // A window that is already open stays where the person put it.
  if (!isVisible()) {
    // Opened whole on the screen the person works on.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
      setScreen(screen);
      QRect area = screen->availableGeometry();
      // Wide enough for a sentence to read as one, never wider than the screen.
      setMinimumWidth(std::min(kPreferredWidth, area.width() - 40));
      adjustSize();
      // Leaves room for the window frame: an area of 1280x720 allows at most 1240x640.
      QSize size = this->size().boundedTo(area.size() - QSize(40, 80));
      resize(size);
      move(area.center() - QPoint(size.width() / 2, size.height() / 2));
    }
  }
  show();
  raise();
  activateWindow();
  // Does nothing while a run is under way, so the window then just shows that run.
  controller_->checkForUpdates();
}

void VOUpdateWindowController::refresh() {
  VOUpdateController::Step step = controller_->step();
  bool checkFailed = step == VOUpdateController::Step::kFailed && controller_->failedStep() == VOUpdateController::Step::kChecking;
  ui_->title->setText(checkFailed ? Text("update.title.checkfailed") : Title(step));
  ui_->status->setText(controller_->localizedProgress());
  // The codes stay folded until asked for.
  bool details = step == VOUpdateController::Step::kFailed && !controller_->details().isEmpty();
  ui_->details->setText(controller_->details());
  ui_->detailsButton->setVisible(details);
  // A new run is no failure, so its first refresh folds the details again and a later failure
  // starts folded.
  if (!details) ui_->detailsButton->setChecked(false);
  ui_->details->setVisible(details && ui_->detailsButton->isChecked());
  ui_->progress->setValue(static_cast<int>(controller_->fraction() * 1000));
  ui_->restartButton->setVisible(step == VOUpdateController::Step::kInstalled);
  ui_->restartButton->setDefault(step == VOUpdateController::Step::kInstalled);
  // The offered restart takes the keyboard, so Return restarts.
  if (step == VOUpdateController::Step::kInstalled) ui_->restartButton->setFocus();
  // Waits for the event loop so that the layout can take up the new texts first; measured here,
  // the size hint could still be the old one.
  if (isVisible()) QTimer::singleShot(0, this, &VOUpdateWindowController::keepOnScreen);
}

void VOUpdateWindowController::keepOnScreen() {
  QScreen* screen = this->screen();
  if (!screen || !isVisible()) return;
  QRect area = screen->availableGeometry();
  // Grown (a longer sentence, opened details) only as far as the contents need and the
  // screen allows; moved back when it would reach past the screen's edge.
  QSize wanted = sizeHint().expandedTo(minimumSizeHint()).boundedTo(area.size() - QSize(40, 80));
  // Each dimension only grows: 440x200 with 400x260 wanted becomes 440x260.
  if (height() < wanted.height() || width() < wanted.width()) resize(size().expandedTo(wanted));
  QRect frame = frameGeometry();
  QPoint shift;
  if (frame.right() > area.right()) shift.rx() = area.right() - frame.right();
  if (frame.bottom() > area.bottom()) shift.ry() = area.bottom() - frame.bottom();
  // Left and top come last and so win when the frame is too large. With an area from 0 to 999 and
  // a frame from 100 to 1299, the right edge asks for -300, which would put the left at -200; this
  // makes the shift -100 and the left edge 0.
  if (frame.left() + shift.x() < area.left()) shift.rx() = area.left() - frame.left();
  if (frame.top() + shift.y() < area.top()) shift.ry() = area.top() - frame.top();
  if (!shift.isNull()) move(pos() + shift);
}
