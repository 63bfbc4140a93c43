/*
 * Runs the domain client one run at a time and turns its output into properties. refresh()
 * launches a task, records its identifier in current_run_ and clears the old results; output lines
 * are parsed where they arrive and posted to the main thread, where apply() stores them through
 * the setters. Callbacks and timers carry the identifier of their run, so late ones from an
 * earlier run are ignored. An expiry that arrives arms a timer whose firing calls refresh() again,
 * which closes the loop.
 */
#include "VeskOstrel/VeskOstrelNetworkController.hpp"

#include <QRegularExpression>
#include <QTimer>
#include <algorithm>

#include "foundation/bundle.hpp"
#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"
#include "foundation/main_thread.hpp"
#include "foundation/user_defaults.hpp"
#include "platform/logger.hpp"

extern "C" {
const char VeskOstrelNetworkControllerKeyOstrelDomain[] = "ostrelDomain";
}

namespace {

const QString kService = QStringLiteral("vesk.framework.ostrel.client");
const QString kExecutable = QStringLiteral("vesk.ostrel.client");
const QString kTermsKey = QStringLiteral("VeskOstrelDomainTerms");

foundation::UserDefaults& Defaults() { return foundation::UserDefaults::Standard(); }

void Log(QStringView format, const foundation::FormatArguments& arguments = {}) {
  platform::ErrorLogger().Print(foundation::Format(format, arguments).toStdString());
}

// A date as logs show it: "2026-12-17 09:00:00 +0000".
QString LogDate(const QDateTime& date) {
  return date.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
}

}  // namespace

VeskOstrelNetworkController::VeskOstrelNetworkController(QObject* parent)
    : QObject(parent), receiver_(std::make_shared<VeskTaskDelegateForwarder>(this)) {
  // Stored at once, so later starts find the same identifier; refresh() hands it to the client
  // after "-customer".
  if (Defaults().stringForKey(QLatin1String(kCustomerIdentifierKey)).isEmpty()) {
    Defaults().setObject(QLatin1String(kCustomerIdentifierKey), QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    Defaults().synchronize();
  }
  static const char kAnchor = 0;  // an address inside this library, to find its bundle
  terms_url_ = QUrl(foundation::Bundle::ForLibraryContaining(&kAnchor).infoDictionary().value(kTermsKey).toString());
  expiry_refresh_ = new foundation::LongTimer(this);
  connect(expiry_refresh_, &foundation::LongTimer::timeout, this, &VeskOstrelNetworkController::expiryRefreshDidFire);
  client_controller_ = new VeskTaskController(kService, kExecutable, this);
  connect(client_controller_, &VeskTaskController::tasksChanged, this, &VeskOstrelNetworkController::announceCanRefresh);
  ostrel_expires_ = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
  // The epoch set above lies in the past, so this leaves the timer stopped. The field is set
  // directly because nobody can be connected to the signals yet.
  ostrelExpiresDidChange();
}

VeskOstrelNetworkController::~VeskOstrelNetworkController() {
  // Tasks share ownership of the receiver, so it can outlive this object. It is detached here,
  // before the base destructor deletes the task controller and the timers.
  receiver_->detach();
}

bool VeskOstrelNetworkController::canRefresh() const { return client_controller_->tasks().isEmpty(); }

QDateTime VeskOstrelNetworkController::expiryRefreshDate() const {
  return expiry_refresh_->isActive() ? expiry_refresh_->deadline() : QDateTime();
}

void VeskOstrelNetworkController::refresh() {
  if (!canRefresh()) return;
  auto task = std::make_shared<VeskTask>();
  task->setDelegate(receiver_);
  const QString customer = Defaults().stringForKey(QLatin1String(kCustomerIdentifierKey));
  foundation::Error error;
  // A failed launch returns before anything is cleared, so the results of the previous run stay
  // shown.
  if (!client_controller_->launchWithArguments({QStringLiteral("-customer"), customer}, task, &error)) {
    Log(u"Client launch error: %@", {error.text()});
    return;
  }
  // The run before this one counts as failed when it left no host name.
  if (!current_run_.isNull()) failed_runs_ = ostrel_domain_.isEmpty() ? failed_runs_ + 1 : 0;
  current_run_ = task->identifier();
  last_report_.clear();
  run_failure_shown_ = false;
  const QUuid run = current_run_;
  // The timer is not cancelled when the run ends; it keeps its own copy of the identifier, and
  // runDeadlineDidPass checks whether that run still matters.
  QTimer::singleShot(run_deadline_, this, [this, run] { runDeadlineDidPass(run); });
  setInterfaces({});
  // Empty but not null: the setters tell the two apart, so the first refresh announces a change
  // from the initial null text.
  setOstrelDomain(QString(""));
  // An invalid date also stops an expiry refresh that is still scheduled.
  setOstrelExpires(QDateTime());
  setRefreshed(QDateTime::currentDateTimeUtc());
  setStatus(QString(""));
}

void VeskOstrelNetworkController::mockNetwork() {
  const QVariant mock = Defaults().objectForKey(QLatin1String(kMockKey));
  if (mock.typeId() != QMetaType::QString) return;
  setInterfaces({});
  for (const QString& piece : mock.toString().split(QLatin1Char('\n'))) {
    // The null task yields a null run identifier, which apply() accepts whatever run is current.
    // Blank pieces match no tag and are dropped by the parser.
    taskDidReceiveStandardOut(nullptr, piece.trimmed().toUtf8());
  }
}

void VeskOstrelNetworkController::taskDidReceiveStandardOut(VeskTask* task, const QByteArray& line) {
  std::optional<VeskOstrelClientLine> parsed = VeskOstrelClientLine::Parse(line);
  if (!parsed) return;
  // Taken now and by value, so the posted call does not depend on the task still existing.
  const QUuid run = task ? task->identifier() : QUuid();
  // The receiver holds this controller alive while it calls here, so the post is safe.
  foundation::PostToMainThread(this, [this, line = *parsed, run] { apply(line, run); });
}

void VeskOstrelNetworkController::taskDidEncounterError(VeskTask* task, const foundation::Error& error) {
  VeskTaskDelegate::taskDidEncounterError(task, error);
  if (!task || task->identifier() != current_run_) return;
  // Keeps runDidEnd from replacing this text when the exit status of the same run comes in.
  run_failure_shown_ = true;
  setStatus(foundation::Format(foundation::LocalizedString(QStringLiteral("network.status.clientEnded")),
                               {error.localizedDescription()}));
}

void VeskOstrelNetworkController::taskDidReceiveStandardError(VeskTask* task, const QByteArray& line) {
  if (!task) return;
  // The client logs "YYYY/MM/DD HH:MM:SS message"; a person needs the message.
  static const QRegularExpression dated(QStringLiteral("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "));
  // Trimmed before the time stamp is removed, since the pattern matches only at the very start of
  // the text.
  QString report = QString::fromUtf8(line).trimmed();
  report.remove(dated);
  // A blank line must not displace the last useful report.
  if (report.isEmpty()) return;
  foundation::PostToMainThread(this, [this, report, run = task->identifier()] {
    // Compared inside the posted call, because current_run_ is written on the main thread.
    if (run == current_run_) last_report_ = report;
  });
}

void VeskOstrelNetworkController::taskDidTerminateWithStatus(VeskTask* task, qint64 status) {
  if (!task) return;
  // Posted the same way as the error reports, so those posted earlier are in last_report_ by the
  // time runDidEnd reads it.
  foundation::PostToMainThread(this, [this, status, run = task->identifier()] { runDidEnd(run, status); });
}

void VeskOstrelNetworkController::runDidEnd(const QUuid& run, qint64 exitStatus) {
  if (run != current_run_) return;
  // A run past its deadline or with a failed service already says so; any other failure
  // says what the client said.
  if (exitStatus == 0 || run_failure_shown_) return;
  // With exit status 3 and no report, the reason is the localized exit text with 3 in it; with a
  // report, the report itself is the reason and the number is not shown.
  const QString reason = last_report_.isEmpty()
                             ? foundation::Format(foundation::LocalizedString(QStringLiteral("network.status.exit")),
                                                  {qlonglong(exitStatus)})
                             : last_report_;
  setStatus(foundation::Format(foundation::LocalizedString(QStringLiteral("network.status.failed")), {reason}));
}

void VeskOstrelNetworkController::runDeadlineDidPass(const QUuid& run) {
  if (run != current_run_) return;
  std::shared_ptr<VeskTask> task = client_controller_->taskWithIdentifier(run);
  // The run has left the list, so it ended in time and there is nothing to stop.
  if (!task) return;
  // Set before the task is terminated, so the exit status this causes does not overwrite the
  // deadline text.
  run_failure_shown_ = true;
  Log(u"[WARNING] The domain client did not finish in time; ending it");
  setStatus(foundation::Format(foundation::LocalizedString(QStringLiteral("network.status.deadline")),
                               {qlonglong(std::chrono::duration_cast<std::chrono::seconds>(run_deadline_).count())}));
  client_controller_->terminateTask(task);
  // A run whose end is never reported would hold every later refresh back: after a grace
  // period it is dropped from the list.
  QTimer::singleShot(run_deadline_, this, [this, run] {
    // The grace period is one more run deadline: with the default of 120 seconds, a run that never
    // reports its end is dropped after about 240. canRefresh() stays false as long as the task is
    // listed.
    if (client_controller_->taskWithIdentifier(run)) client_controller_->removeTaskWithIdentifier(run);
  });
}

void VeskOstrelNetworkController::apply(const VeskOstrelClientLine& line, const QUuid& run) {
  // Lines of an earlier run that arrive after a new one started belong to nothing shown.
  if (!run.isNull() && run != current_run_) return;
  switch (line.kind) {
    case VeskOstrelClientLine::Kind::Interface: {
      // Works on a copy, because setInterfaces needs the old list intact to describe the change.
      VeskOstrelNetworkInterfaceList changed = interfaces_;
      auto same = std::find_if(changed.begin(), changed.end(),
                               [&](const VeskOstrelNetworkInterface& entry) { return entry.sameAddress(line.interface); });
      // A known address is replaced where it stands, so its row does not move when the client
      // reports a new state for it.
      if (same != changed.end()) {
        *same = line.interface;
      } else {
        changed.append(line.interface);
      }
      setInterfaces(std::move(changed));
      break;
    }
    case VeskOstrelClientLine::Kind::Expires:
      // The floor doubles per failed run: 60 seconds become 480 after three, and after six the
      // 3840 are cut to 3600. Limiting the exponent to 16 keeps the shift and the product in range
      // however many runs fail.
      setOstrelExpires(VeskOstrelClampExpiry(
          line.expires, QDateTime::currentDateTimeUtc(),
          std::min<std::chrono::seconds>(expiry_floor_ * (1LL << std::min(failed_runs_, 16)), kLongestExpiryFloor)));
      break;
    case VeskOstrelClientLine::Kind::Status: setStatus(line.text); break;
    case VeskOstrelClientLine::Kind::Message: setOstrelMessage(line.text); break;
    case VeskOstrelClientLine::Kind::Domain: setOstrelDomain(line.text); break;
  }
}

void VeskOstrelNetworkController::setInterfaces(VeskOstrelNetworkInterfaceList interfaces) {
  // The new list is in place before the signal goes out, so a slot that calls interfaces() sees
  // what it is told. Equal lists are announced too.
  VeskOstrelNetworkInterfaceList old = std::exchange(interfaces_, std::move(interfaces));
  emit interfacesChanged(old, interfaces_, foundation::DescribeListChange(old, interfaces_));
}

void VeskOstrelNetworkController::setOstrelDomain(const QString& ostrelDomain) {
  // QString compares null and empty as equal, so the second test is what lets a change between
  // them through.
  if (ostrelDomain == ostrel_domain_ && ostrelDomain.isNull() == ostrel_domain_.isNull()) return;
  ostrel_domain_ = ostrelDomain;
  emit ostrelDomainChanged(ostrel_domain_);
}

void VeskOstrelNetworkController::setOstrelMessage(const QString& ostrelMessage) {
  if (ostrelMessage == ostrel_message_ && ostrelMessage.isNull() == ostrel_message_.isNull()) return;
  ostrel_message_ = ostrelMessage;
  emit ostrelMessageChanged(ostrel_message_);
}

void VeskOstrelNetworkController::setOstrelExpires(const QDateTime& ostrelExpires) {
  ostrel_expires_ = ostrelExpires;
  emit ostrelExpiresChanged(ostrel_expires_);
  // Runs even for an unchanged date, which re-arms the timer. It follows the signal, so a slot
  // that asks for expiryRefreshDate() still gets the previous schedule.
  ostrelExpiresDidChange();
}

void VeskOstrelNetworkController::setStatus(const QString& status) {
  if (status == status_ && status.isNull() == status_.isNull()) return;
  status_ = status;
  emit statusChanged(status_);
}

void VeskOstrelNetworkController::setRefreshed(const QDateTime& refreshed) {
  refreshed_ = refreshed;
  emit refreshedChanged(refreshed_);
}

void VeskOstrelNetworkController::announceCanRefresh() {
  // tasksChanged comes on the connection's queue when a run ends; this runs on the main
  // thread either way, so windows may act on the signal directly.
  bool now = canRefresh();
  // The task list can change without becoming empty or ceasing to be empty; only those two
  // transitions are announced.
  if (now == announced_can_refresh_) return;
  announced_can_refresh_ = now;
  emit canRefreshChanged(now);
}

void VeskOstrelNetworkController::ostrelExpiresDidChange() {
  // Stopped first, so each early return below leaves no refresh scheduled: for the invalid date of
  // a running refresh as well as for the epoch, which means no expiry.
  expiry_refresh_->stop();
  if (!ostrel_expires_.isValid()) return;
  qint64 distance = QDateTime::currentDateTimeUtc().msecsTo(ostrel_expires_);
  if (distance <= 0) return;
  Log(u"[INFO] Ostrel domain refresh scheduled for %@", {LogDate(ostrel_expires_)});
  expiry_refresh_->startAt(ostrel_expires_);
}

void VeskOstrelNetworkController::expiryRefreshDidFire() {
  Log(u"[INFO] Ostrel domain expiring; refreshing");
  // Does nothing if a run is still listed. Otherwise it clears the expiry, and the next one the
  // client reports arms the timer again.
  refresh();
}
