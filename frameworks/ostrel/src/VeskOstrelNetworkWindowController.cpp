/*
 * Shows the state of a network controller in a utility window and passes button clicks back to it.
 * The window is built on first request, so the controller may be set before or after that; bind()
 * serves both orders by connecting the controller's signals and then filling every field from its
 * current values. After that each signal leads to the one show method that rereads its value, or
 * to the interfaces model. Without a controller the window still works, with placeholders and a
 * disabled refresh button.
 */
#include "VeskOstrel/VeskOstrelNetworkWindowController.hpp"

#include <QDesktopServices>
#include <QHeaderView>
#include <QLocale>
#include <QShortcut>
#include <QWidget>

#include "VeskOstrelInterfacesModel.hpp"
#include "foundation/moment_text.hpp"
#include "foundation/user_defaults.hpp"
#include "ui_VeskOstrelNetworkWindowController.h"

extern "C" {
const char VeskOstrelNetworkWindowControllerIdentifier[] = "VeskOstrelNetworkWindowControllerIdentifier";
}

namespace {

const QString kNone = QStringLiteral("\u2014");

// A date in the application's one form; a dash for none (invalid, or the 1970 epoch that
// stands for "never granted" and for an expiry the service sent as past, 0 or unreadable).
QString DateText(const QDateTime& date) {
  if (!date.isValid() || date.toSecsSinceEpoch() == 0) return kNone;
  return foundation::MomentText(date);
}

}  // namespace

VeskOstrelNetworkWindowController::VeskOstrelNetworkWindowController(QObject* parent) : QObject(parent) {}

// The window is created without a parent, so no parent widget deletes it and it has to go here. If
// window() was not called the pointer is null and delete does nothing.
VeskOstrelNetworkWindowController::~VeskOstrelNetworkWindowController() { delete window_.data(); }

void VeskOstrelNetworkWindowController::setNetworkController(VeskOstrelNetworkController* networkController) {
  if (network_controller_ == networkController) return;
  network_controller_ = networkController;
  // Before the window exists this just drops the old connections; windowDidLoad() calls bind()
  // again once there are widgets to fill.
  bind();
}

QWidget* VeskOstrelNetworkWindowController::window() {
  if (!window_) {
    window_ = new QWidget(nullptr, Qt::Window);
    ui_ = std::make_unique<Ui::VeskOstrelNetworkWindowController>();
    ui_->setupUi(window_);
    // Comes last because it uses both window_ and the widgets that setupUi has just created.
    windowDidLoad();
  }
  return window_;
}

void VeskOstrelNetworkWindowController::windowDidLoad() {
  window_->setObjectName(QLatin1String(VeskOstrelNetworkWindowControllerIdentifier));
  // Utility windows stay out of a shell's list of document windows.
  window_->setProperty("excludedFromWindowsMenu", true);
  interfaces_model_ = new VeskOstrelInterfacesModel(window_);
  ui_->interfacesTable->setModel(interfaces_model_);
  QHeaderView* header = ui_->interfacesTable->horizontalHeader();
  header->setSectionResizeMode(VeskOstrelInterfacesModel::Address, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(VeskOstrelInterfacesModel::Protocol, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(VeskOstrelInterfacesModel::Verified, QHeaderView::ResizeToContents);
  // The header sizes its columns to their contents only when it lays itself out again, which
  // rows that arrive or change do not make it do: an address that arrives later would be cut.
  auto fitColumns = [header] { QMetaObject::invokeMethod(header, "resizeSections"); };
  // With the header as context object, these connections end when the header is destroyed, so the
  // lambda does not run on a dangling pointer.
  connect(interfaces_model_, &QAbstractItemModel::rowsInserted, header, fitColumns);
  connect(interfaces_model_, &QAbstractItemModel::rowsRemoved, header, fitColumns);
  connect(interfaces_model_, &QAbstractItemModel::dataChanged, header, fitColumns);
  connect(interfaces_model_, &QAbstractItemModel::modelReset, header, fitColumns);
  connect(ui_->refreshButton, &QPushButton::clicked, this, &VeskOstrelNetworkWindowController::refresh);
  // Refresh by the keys that reload elsewhere too (Alt+R is the button's own); a run in
  // progress leaves the button, and so the keys, without effect.
  for (const QKeySequence& key : {QKeySequence(Qt::Key_F5), QKeySequence(Qt::CTRL | Qt::Key_R)}) {
    auto* shortcut = new QShortcut(key, window_);
    connect(shortcut, &QShortcut::activated, ui_->refreshButton, [this] {
      // animateClick() shows the button pressed and emits clicked, so the keys reach refresh() by
      // the same path as the mouse.
      if (ui_->refreshButton->isEnabled()) ui_->refreshButton->animateClick();
    });
  }
  connect(ui_->mockButton, &QPushButton::clicked, this, &VeskOstrelNetworkWindowController::mockNetwork);
  connect(ui_->termsButton, &QPushButton::clicked, this, &VeskOstrelNetworkWindowController::showTerms);
  // The link is drawn in the palette's link colour, followed when the palette changes (a
  // style sheet's palette(link) keeps the colour of the palette it was first applied in).
  window_->installEventFilter(this);
  // The filter reacts to later palette changes only, so the first colouring is done by hand.
  showTermsAsLink();
  foundation::UserDefaults::Standard().observe(QLatin1String(VeskOstrelNetworkController::kMockKey), window_,
                                               [this](const QVariant&, const QVariant&) { showMockButton(); });
  // Picks up a controller that was set before the window existed, whose earlier bind() returned
  // without connecting anything.
  bind();
}

// Watches the window alone: the palette that showTermsAsLink() sets on the button does not come
// back through here and start a loop. The base class result lets the window handle the event as
// usual.
bool VeskOstrelNetworkWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::PaletteChange) showTermsAsLink();
  return QObject::eventFilter(watched, event);
}

void VeskOstrelNetworkWindowController::showTermsAsLink() {
  QPalette palette = ui_->termsButton->palette();
  // The Disabled group is left out, so a disabled button keeps its own text colour.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
    palette.setColor(group, QPalette::ButtonText, window_->palette().color(group, QPalette::Link));
  ui_->termsButton->setPalette(palette);
}

// show() alone would leave an already visible window behind others, hence raise() and
// activateWindow().
void VeskOstrelNetworkWindowController::showWindow() {
  QWidget* shown = window();
  shown->show();
  shown->raise();
  shown->activateWindow();
}

void VeskOstrelNetworkWindowController::refresh() {
  if (network_controller_) network_controller_->refresh();
}

void VeskOstrelNetworkWindowController::mockNetwork() {
  if (network_controller_) network_controller_->mockNetwork();
}

void VeskOstrelNetworkWindowController::showTerms() {
  if (!network_controller_) return;
  const QUrl terms = network_controller_->termsURL();
  // Only the service's secure page: a missing or other address (a file, a script) opens nothing.
  if (!terms.isValid() || terms.scheme() != QLatin1String("https") || terms.host().isEmpty()) return;
  QDesktopServices::openUrl(terms);
}

void VeskOstrelNetworkWindowController::bind() {
  // Without this the previous controller would go on updating the window, and binding twice would
  // run each slot twice.
  for (const auto& binding : bindings_) disconnect(binding);
  bindings_.clear();
  // Placed after the disconnecting, so old connections go even without a window; everything below
  // needs ui_ and interfaces_model_, which are created with it.
  if (!window_) return;
  VeskOstrelNetworkController* network = network_controller_;
  showMockButton();
  ui_->termsButton->setVisible(network != nullptr);
  if (network) {
    using Controller = VeskOstrelNetworkController;
    bindings_ = {
        connect(network, &Controller::interfacesChanged, this,
                [this](const auto&, const VeskOstrelNetworkInterfaceList& interfaces, const foundation::ListChange& change) {
                  interfaces_model_->setInterfaces(interfaces, change);
                }),
        connect(network, &Controller::ostrelDomainChanged, this, &VeskOstrelNetworkWindowController::showDomain),
        connect(network, &Controller::ostrelExpiresChanged, this, &VeskOstrelNetworkWindowController::showExpiry),
        connect(network, &Controller::refreshedChanged, this, &VeskOstrelNetworkWindowController::showRefreshed),
        connect(network, &Controller::ostrelMessageChanged, this, &VeskOstrelNetworkWindowController::showMessage),
        connect(network, &Controller::statusChanged, this, &VeskOstrelNetworkWindowController::showStatus),
        connect(network, &Controller::canRefreshChanged, this, &VeskOstrelNetworkWindowController::showCanRefresh),
    };
  }
  // Signals report later changes only, so the present values are read once here. With a null
  // controller the same calls clear what the previous one left: an empty table, dashes and a blank
  // status.
  interfaces_model_->setInterfaces(network ? network->interfaces() : QList<VeskOstrelNetworkInterface>());
  showDomain();
  showExpiry();
  showRefreshed();
  showMessage();
  showStatus();
  showCanRefresh();
}

void VeskOstrelNetworkWindowController::showDomain() {
  QString domain = network_controller_ ? network_controller_->ostrelDomain() : QString();
  ui_->domainLabel->setText(domain.isEmpty() ? kNone : domain);
}

void VeskOstrelNetworkWindowController::showExpiry() {
  // A missing controller yields an invalid QDateTime, which DateText() turns into the dash.
  ui_->expiresLabel->setText(DateText(network_controller_ ? network_controller_->ostrelExpires() : QDateTime()));
}

void VeskOstrelNetworkWindowController::showRefreshed() {
  ui_->refreshedLabel->setText(DateText(network_controller_ ? network_controller_->refreshed() : QDateTime()));
}

void VeskOstrelNetworkWindowController::showMessage() {
  QString message = network_controller_ ? network_controller_->ostrelMessage() : QString();
  ui_->messageLabel->setText(message.isEmpty() ? kNone : message);
}

void VeskOstrelNetworkWindowController::showStatus() {
  // Unlike the domain and message, an empty status stays blank instead of becoming a dash.
  ui_->statusLabel->setText(network_controller_ ? network_controller_->status() : QString());
}

void VeskOstrelNetworkWindowController::showMockButton() {
  const QVariant mock = foundation::UserDefaults::Standard().objectForKey(QLatin1String(VeskOstrelNetworkController::kMockKey));
  // Needs both a controller and a default that holds a string; an invalid QVariant or a number
  // hides the button. It therefore runs on a change of the default and from bind().
  ui_->mockButton->setVisible(network_controller_ && mock.typeId() == QMetaType::QString);
}

void VeskOstrelNetworkWindowController::showCanRefresh() {
  // No controller counts as idle, which keeps the progress indicator hidden, while the test below
  // still disables the button. With a controller, canRefresh() true gives an enabled button and no
  // progress; false gives a disabled button and visible progress.
  bool idle = !network_controller_ || network_controller_->canRefresh();
  ui_->refreshButton->setEnabled(network_controller_ && idle);
  ui_->refreshProgress->setVisible(!idle);
}
