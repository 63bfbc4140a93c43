#pragma once
// Domain reach: runs the domain client (vesk.ostrel.client) through its task service, reads
// its tagged lines as they arrive and keeps what they say: the granted host name, its
// expiry, the domain service's message, a status text and this computer's addresses. When
// the host name expires, it asks for it again by itself.
//
//   auto network = new VeskOstrelNetworkController(application);
//   QObject::connect(network, &VeskOstrelNetworkController::ostrelDomainChanged, ...);
//   network->refresh();
//
// Threads: made, used and destroyed on the main thread, whose event loop must run. Lines
// arrive on the task runner's reader thread and are applied on the main thread, in order;
// every property changes and every signal is emitted on the main thread.
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <chrono>
#include <memory>

#include "VeskOstrel/VeskOstrelClientLine.hpp"
#include "VeskOstrel/VeskOstrelNetworkInterface.hpp"
#include "VeskTask/VeskTaskController.hpp"
#include "VeskTask/VeskTaskDelegate.hpp"
#include "VeskTask/VeskTaskDelegateForwarder.hpp"
#include "foundation/list_change.hpp"
#include "foundation/long_timer.hpp"

extern "C" {
// "ostrelDomain": the property under which the granted host name is published.
extern const char VeskOstrelNetworkControllerKeyOstrelDomain[];
}

using VeskOstrelNetworkInterfaceList = QList<VeskOstrelNetworkInterface>;

class VeskOstrelNetworkController : public QObject, public VeskTaskDelegate {
  Q_OBJECT
  Q_PROPERTY(QUrl termsURL READ termsURL WRITE setTermsURL)
  Q_PROPERTY(VeskOstrelNetworkInterfaceList interfaces READ interfaces NOTIFY interfacesChanged)
  Q_PROPERTY(QString ostrelDomain READ ostrelDomain NOTIFY ostrelDomainChanged)
  Q_PROPERTY(QString ostrelMessage READ ostrelMessage NOTIFY ostrelMessageChanged)
  Q_PROPERTY(QDateTime ostrelExpires READ ostrelExpires NOTIFY ostrelExpiresChanged)
  Q_PROPERTY(QString status READ status NOTIFY statusChanged)
  Q_PROPERTY(QDateTime refreshed READ refreshed NOTIFY refreshedChanged)
  Q_PROPERTY(bool canRefresh READ canRefresh NOTIFY canRefreshChanged)

 public:
  // The user defaults it reads: the customer identifier (made and stored at first use) and
  // test lines for mockNetwork (line-feed separated).
  static constexpr const char* kCustomerIdentifierKey = "ostrelID";
  static constexpr const char* kMockKey = "ostrelMock";
  // The soonest an expiry from the network may make it refresh again; after runs that got
  // no host name the floor doubles per such run, up to kLongestExpiryFloor.
  static constexpr std::chrono::seconds kDefaultExpiryFloor{60};
  static constexpr std::chrono::seconds kLongestExpiryFloor{3600};
  // How long one run of the client may take before it is ended and its failure shown.
  static constexpr std::chrono::seconds kDefaultRunDeadline{120};

  // Makes the customer identifier if there is none, reads the terms address from the
  // library's Info.json ("VeskOstrelDomainTerms") and connects to the task service
  // vesk.framework.ostrel.client. Nothing runs until refresh().
  explicit VeskOstrelNetworkController(QObject* parent = nullptr);
  // Cancels the expiry refresh. A running client is ended with the task connection.
  ~VeskOstrelNetworkController() override;

  // The domain service's terms page.
  QUrl termsURL() const { return terms_url_; }
  void setTermsURL(const QUrl& termsURL) { terms_url_ = termsURL; }
  // This computer's addresses as the client reports them, one entry per address (letter
  // case ignored), in the order first seen.
  VeskOstrelNetworkInterfaceList interfaces() const { return interfaces_; }
  // The granted host name; empty before one is granted and while a refresh runs.
  QString ostrelDomain() const { return ostrel_domain_; }
  // The domain service's message; a null text until the first one, kept across refreshes.
  QString ostrelMessage() const { return ostrel_message_; }
  // When the host name expires; the 1970 epoch at first and for an expiry that is past, 0
  // or unreadable (which schedules nothing); invalid while a refresh runs and until an
  // expiry arrives.
  QDateTime ostrelExpires() const { return ostrel_expires_; }
  // The client's latest status text; empty when a refresh starts. A run that fails says why
  // here: the client's last report on standard error, or its end past the run deadline.
  QString status() const { return status_; }
  // When the last refresh started; invalid before the first.
  QDateTime refreshed() const { return refreshed_; }
  // True while no run of the client is listed by the task controller.
  bool canRefresh() const;

  VeskTaskController* clientController() const { return client_controller_; }
  // When the scheduled expiry refresh fires; invalid when none is scheduled. The timer runs
  // on the wall clock, so expiries beyond 24.8 days and across a suspend hold.
  QDateTime expiryRefreshDate() const;
  // Lowers or raises the soonest refresh an expiry may cause (tests use a second).
  void setExpiryFloor(std::chrono::seconds floor) { expiry_floor_ = floor; }
  // How long a run may take (tests shorten it). A run past it is ended, and left behind as
  // ended when its service never reports the end, so later refreshes can start.
  void setRunDeadline(std::chrono::milliseconds deadline) { run_deadline_ = deadline; }

  // VeskTaskDelegate. Lines come on the reader's thread; `task` may be null (mockNetwork).
  void taskDidReceiveStandardOut(VeskTask* task, const QByteArray& line) override;
  // A run that ends in an error (the client or its task service killed) says so in status.
  void taskDidEncounterError(VeskTask* task, const foundation::Error& error) override;
  // The client's reports of failure: the last one becomes the status if the run fails.
  void taskDidReceiveStandardError(VeskTask* task, const QByteArray& line) override;
  // A run that ends with a failure status shows its last report (or the status) as status.
  void taskDidTerminateWithStatus(VeskTask* task, qint64 status) override;

 public slots:
  // Starts one run of the client, unless one is listed already: clears the addresses,
  // domain, expiry and status and notes the time.
  void refresh();
  // Feeds the lines of the user default ostrelMock through the line parser, as if the client
  // had printed them; does nothing without it.
  void mockNetwork();

 signals:
  void interfacesChanged(const VeskOstrelNetworkInterfaceList& oldValue, const VeskOstrelNetworkInterfaceList& newValue,
                         const foundation::ListChange& change);
  void ostrelDomainChanged(const QString& ostrelDomain);
  void ostrelMessageChanged(const QString& ostrelMessage);
  void ostrelExpiresChanged(const QDateTime& ostrelExpires);
  void statusChanged(const QString& status);
  void refreshedChanged(const QDateTime& refreshed);
  void canRefreshChanged(bool canRefresh);

 private:
  void apply(const VeskOstrelClientLine& line, const QUuid& run);
  void setInterfaces(VeskOstrelNetworkInterfaceList interfaces);
  void setOstrelDomain(const QString& ostrelDomain);
  void setOstrelMessage(const QString& ostrelMessage);
  void setOstrelExpires(const QDateTime& ostrelExpires);
  void setStatus(const QString& status);
  void setRefreshed(const QDateTime& refreshed);
  void announceCanRefresh();
  void ostrelExpiresDidChange();
  void expiryRefreshDidFire();
  void runDidEnd(const QUuid& run, qint64 exitStatus);
  void runDeadlineDidPass(const QUuid& run);

  QUrl terms_url_;
  VeskOstrelNetworkInterfaceList interfaces_;
  QString ostrel_domain_;
  QString ostrel_message_;
  QDateTime ostrel_expires_;
  QString status_;
  QDateTime refreshed_;
  foundation::LongTimer* expiry_refresh_ = nullptr;
  std::chrono::seconds expiry_floor_ = kDefaultExpiryFloor;
  std::chrono::milliseconds run_deadline_ = kDefaultRunDeadline;
  // Runs in a row that ended without a host name; they push the expiry floor back.
  int failed_runs_ = 0;
  // The current run's last line on standard error, and whether its failure is shown already
  // (its deadline passed, or its service failed).
  QString last_report_;
  bool run_failure_shown_ = false;
  VeskTaskController* client_controller_ = nullptr;
  // What the tasks hold as their delegate: it stops forwarding before the controller goes.
  std::shared_ptr<VeskTaskDelegateForwarder> receiver_;
  QUuid current_run_;
  bool announced_can_refresh_ = true;
};
