#pragma once
// The network window: shows a network controller's domain, expiry, message, status and
// addresses, and offers Refresh (enabled while the controller can refresh; Alt+R, F5 and
// Ctrl+R press it), the test lines
// of the user default ostrelMock (its button shown only while that default is set) and the
// domain service's terms. Tab reaches every control: the address table passes it on.
//
//   auto networkWindow = new VeskOstrelNetworkWindowController(application);
//   networkWindow->setNetworkController(network);
//   networkWindow->showWindow();
//
// Main thread only. The window is made from its form on first use; it is a plain top-level
// widget whose object name is VeskOstrelNetworkWindowControllerIdentifier, so a shell can
// find and restore it.
#include <QObject>
#include <QPointer>
#include <memory>

#include "VeskOstrel/VeskOstrelNetworkController.hpp"

extern "C" {
// "VeskOstrelNetworkWindowControllerIdentifier": the window's identifier for restoration.
extern const char VeskOstrelNetworkWindowControllerIdentifier[];
}

class QWidget;
namespace Ui {
class VeskOstrelNetworkWindowController;
}
class VeskOstrelInterfacesModel;

class VeskOstrelNetworkWindowController : public QObject {
  Q_OBJECT
  Q_PROPERTY(VeskOstrelNetworkController* networkController READ networkController WRITE setNetworkController)

 public:
  explicit VeskOstrelNetworkWindowController(QObject* parent = nullptr);
  // Closes and deletes the window.
  ~VeskOstrelNetworkWindowController() override;

  VeskOstrelNetworkController* networkController() const { return network_controller_; }
  // The controller whose state the window shows; not owned.
  void setNetworkController(VeskOstrelNetworkController* networkController);

  // The window, made from the form on the first call.
  QWidget* window();

 public slots:
  void showWindow();
  // refresh on the network controller (which does nothing while a run is listed).
  void refresh();
  // mockNetwork on the network controller.
  void mockNetwork();
  // Opens the controller's terms page in the desktop's browser: an https address only.
  void showTerms();

 private:
  void windowDidLoad();
  void bind();
  void showDomain();
  void showExpiry();
  void showRefreshed();
  void showMessage();
  void showStatus();
  void showCanRefresh();
  void showMockButton();
  void showTermsAsLink();
  bool eventFilter(QObject* watched, QEvent* event) override;

  QPointer<VeskOstrelNetworkController> network_controller_;
  QPointer<QWidget> window_;
  std::unique_ptr<Ui::VeskOstrelNetworkWindowController> ui_;
  VeskOstrelInterfacesModel* interfaces_model_ = nullptr;
  QList<QMetaObject::Connection> bindings_;
};
