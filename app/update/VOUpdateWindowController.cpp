#include "VOUpdateWindowController.hpp"

#include "foundation/localized_string.hpp"
#include "ui_VOUpdateWindowController.h"

namespace {

QString Text(const char* key) { return foundation::LocalizedString(QString::fromUtf8(key)); }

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
      return Text("update.title.failed");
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
  connect(ui_->closeButton, &QPushButton::clicked, this, &QWidget::close);
  connect(ui_->restartButton, &QPushButton::clicked, this, &VOUpdateWindowController::restartRequested);
  connect(controller_, &VOUpdateController::stepChanged, this, &VOUpdateWindowController::refresh);
  connect(controller_, &VOUpdateController::progressChanged, this, &VOUpdateWindowController::refresh);
  refresh();
}

VOUpdateWindowController::~VOUpdateWindowController() = default;

void VOUpdateWindowController::checkForUpdates() {
  show();
  raise();
  activateWindow();
  controller_->checkForUpdates();
}

void VOUpdateWindowController::refresh() {
  VOUpdateController::Step step = controller_->step();
  ui_->title->setText(Title(step));
  ui_->status->setText(controller_->localizedProgress());
  ui_->progress->setValue(static_cast<int>(controller_->fraction() * 1000));
  ui_->restartButton->setVisible(step == VOUpdateController::Step::kInstalled);
  ui_->restartButton->setDefault(step == VOUpdateController::Step::kInstalled);
  // The offered restart takes the keyboard, so Return restarts.
  if (step == VOUpdateController::Step::kInstalled) ui_->restartButton->setFocus();
}
