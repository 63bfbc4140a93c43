/*
 * Shows the keep-awake preference in two independent ways: the check box reflects a stored user
 * default, while the status label reflects what the bound power controller reports. A click only
 * writes the default; the default's observer then refreshes the box, and the power controller's
 * signals refresh the label. The form is built on the first call of window(), so state that
 * arrives earlier is kept in the members and shown once the form exists.
 */
#include "VOPreferencesWindowController.hpp"

#include <QSignalBlocker>
#include <QStyle>

#include "VOPowerController.hpp"
#include "foundation/localized_string.hpp"
#include "foundation/user_defaults.hpp"
#include "ui_VOPreferencesWindowController.h"

using foundation::LocalizedString;
using foundation::UserDefaults;

const QString VOPreferencesWindowController::kIdentifier = QStringLiteral("preferences");

VOPreferencesWindowController::VOPreferencesWindowController(QObject* parent) : QObject(parent) {}

// The window is created without a parent, so it is deleted here. If it has already gone, the
// QPointer is null and the delete does nothing.
VOPreferencesWindowController::~VOPreferencesWindowController() { delete window_.data(); }

void VOPreferencesWindowController::bindKeepAwakeActive(VOPowerController* power) {
  unbindKeepAwakeActive();
  if (!power) return;
  binding_ = connect(power, &VOPowerController::activeChanged, this, &VOPreferencesWindowController::setKeepAwakeActive);
  failureBinding_ = connect(power, &VOPowerController::failureChanged, this, [this](const QString& failure) {
    keep_awake_failure_ = failure;
    if (ui_) showKeepAwakeActive();
  });
  // The failure is stored before the active flag, because setKeepAwakeActive can redraw the label
  // at once through its signal and that redraw reads the failure.
  keep_awake_failure_ = power->failure();
  setKeepAwakeActive(power->active());
  // Needed even after the call above: when the flag did not change no signal goes out, yet the new
  // controller may bring a different failure text.
  if (ui_) showKeepAwakeActive();
}

// Can be called without a binding or twice, since disconnecting an empty connection has no effect.
// The last failure text stays, like the last flag.
void VOPreferencesWindowController::unbindKeepAwakeActive() {
  disconnect(binding_);
  disconnect(failureBinding_);
  binding_ = {};
  failureBinding_ = {};
}

void VOPreferencesWindowController::setKeepAwakeActive(bool active) {
  if (active == keep_awake_active_) return;
  keep_awake_active_ = active;
  emit keepAwakeActiveChanged(active);
}

QWidget* VOPreferencesWindowController::window() {
  if (!window_) {
    window_ = new QWidget(nullptr, Qt::Window);
    ui_ = std::make_unique<Ui::VOPreferencesWindowController>();
    ui_->setupUi(window_);
    windowDidLoad();
  }
  return window_;
}

void VOPreferencesWindowController::windowDidLoad() {
  window_->setObjectName(kIdentifier);
  window_->setWindowTitle(LocalizedString(QStringLiteral("preferences.title")));
  window_->setProperty("excludedFromWindowsMenu", true);
  ui_->keepAwakeCheckBox->setText(LocalizedString(QStringLiteral("preferences.keepawake")));
  ui_->keepAwakeInfoLabel->setText(LocalizedString(QStringLiteral("preferences.keepawake.info")));
  // The lines under the check box start where its text starts.
  const QStyle* style = ui_->keepAwakeCheckBox->style();
  // With an indicator 16 pixels wide and a label spacing of 6, both labels are indented by 22. The
  // values come from the check box's own style, so they suit the style in use.
  const int indent = style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, ui_->keepAwakeCheckBox) +
                     style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, ui_->keepAwakeCheckBox);
  ui_->keepAwakeInfoLabel->setIndent(indent);
  ui_->keepAwakeStatusLabel->setIndent(indent);

  connect(ui_->keepAwakeCheckBox, &QCheckBox::toggled, this, [](bool keepAwake) {
    UserDefaults::Standard().setObject(VOPowerController::kKeepAwakeKey, keepAwake);
  });
  UserDefaults::Standard().observe(VOPowerController::kKeepAwakeKey, window_,
                                   [this](const QVariant&, const QVariant&) { showKeepAwake(); });
  connect(this, &VOPreferencesWindowController::keepAwakeActiveChanged, window_,
          [this] { showKeepAwakeActive(); });
  showKeepAwake();
  showKeepAwakeActive();
}

void VOPreferencesWindowController::showKeepAwake() {
  // Shown as the power controller reads it: only a stored or registered YES counts.
  const QSignalBlocker quiet(ui_->keepAwakeCheckBox);
  // With its signals blocked the box changes without emitting toggled, which would write the value
  // just read back into the defaults and turn a merely registered value into a stored one.
  ui_->keepAwakeCheckBox->setChecked(UserDefaults::Standard().boolForKey(VOPowerController::kKeepAwakeKey));
}

void VOPreferencesWindowController::showKeepAwakeActive() {
  // A failure says why the computer is not kept awake although it should be.
  const bool failed = !keep_awake_active_ && !keep_awake_failure_.isEmpty();
  ui_->keepAwakeStatusLabel->setText(failed ? keep_awake_failure_
                                            : LocalizedString(keep_awake_active_ ? QStringLiteral("preferences.keepawake.active")
                                                                                 : QStringLiteral("preferences.keepawake.inactive")));
  // The label is greyed only in the plain inactive case. While the computer is kept awake, a
  // leftover failure text is ignored.
  ui_->keepAwakeStatusLabel->setEnabled(keep_awake_active_ || failed);
}

void VOPreferencesWindowController::showWindow() {
  QWidget* shown = window();
  shown->show();
  // An already visible window is not moved by show(), so it is also raised and given the focus.
  shown->raise();
  shown->activateWindow();
}
