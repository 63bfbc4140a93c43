/*
 * Keeps a list of activities, finds them by name and identifier, and tells observers when the list
 * or the overall error flag changes. Every change of the list goes through setActivities, which
 * swaps the list, rewires the signals and recomputes the flag. A listed activity that reports
 * completion is taken off the list through those signals. Entries are shared pointers, so an
 * activity a caller still holds lives on after its removal here.
 */
#include "VeskActivity/VeskActivityController.hpp"

#include "foundation/localized_string.hpp"

using foundation::Format;

VeskActivityController::VeskActivityController(QObject* parent) : QObject(parent) {}

VeskActivityController::~VeskActivityController() {
  // Activities can outlive the controller through other shared pointers, so their links to it are
  // cut here.
  for (const auto& listed : activities_) disconnect(listed.get(), nullptr, this, nullptr);
}

void VeskActivityController::setActivities(VeskActivityList activities) {
  activities.removeAll(nullptr);
  VeskActivityList old = std::exchange(activities_, std::move(activities));
  // Follow exactly the listed activities, each once.
  for (const auto& gone : old) disconnect(gone.get(), nullptr, this, nullptr);
  for (const auto& listed : activities_) {
    VeskActivity* raw = listed.get();
    // The given list can name an activity twice; dropping the links made on the first pass leaves
    // one set of connections.
    disconnect(raw, nullptr, this, nullptr);
    connect(raw, &VeskActivity::isCompletedChanged, this, [this, raw](bool completed) {
      if (completed) activityDidComplete(raw);
    });
    connect(raw, &VeskActivity::stateChanged, this, &VeskActivityController::updateHasErrors);
  }
  emit activitiesChanged(old, activities_, foundation::DescribeListChange(old, activities_));
  // Runs after the list signal, so the previous error flag is still in place while observers of
  // activitiesChanged are called.
  updateHasErrors();
}

void VeskActivityController::updateHasErrors() {
  bool errors = false;
  for (const auto& listed : activities_) {
    // Only the latest entry counts: an error followed by an ordinary status no longer raises the
    // flag.
    if (listed->state().isError()) {
      errors = true;
      break;
    }
  }
  if (errors == has_errors_) return;
  has_errors_ = errors;
  emit hasErrorsChanged(has_errors_);
}

void VeskActivityController::activityDidComplete(VeskActivity* activity) {
  for (const auto& listed : activities_) {
    if (listed.get() == activity) {
      remove(listed);
      // The loop must end here, since remove has just replaced the list it was walking.
      return;
    }
  }
}

void VeskActivityController::remove(const std::shared_ptr<VeskActivity>& activity) {
  VeskActivityList changed = activities_;
  changed.removeAll(activity);
  setActivities(std::move(changed));
}

std::shared_ptr<VeskActivity> VeskActivityController::beginActivity(const QString& activity, const QString& identifier) {
  if (auto existing = this->activity(activity, identifier)) {
    foundation::Error restart(QString::fromLatin1(metaObject()->className()), -1,
                              foundation::LocalizedString(QStringLiteral("activity.restart")));
    restart.setLocalizedFailureReason(Format(u"Activity '%@/%@' already exists.", {activity, identifier}));
    existing->completeWithError(restart);
    // completeWithError records an entry without setting the completed flag, so the completion
    // signal does not take the activity off the list; this call does.
    remove(existing);
  }
  auto begun = std::make_shared<VeskActivity>(activity, identifier);
  VeskActivityList changed = activities_;
  changed.append(begun);
  setActivities(std::move(changed));
  return begun;
}

std::shared_ptr<VeskActivity> VeskActivityController::resumeActivity(const QString& activity, const QString& identifier) {
  if (auto existing = this->activity(activity, identifier)) return existing;
  auto resumed = std::make_shared<VeskActivity>(activity, identifier);
  // Recorded before the activity is listed, so observers of the list find it with one entry
  // already in its history.
  resumed->updateStatus(QStringLiteral("unknown-resume.%@.%@"), {activity, identifier});
  VeskActivityList changed = activities_;
  changed.append(resumed);
  setActivities(std::move(changed));
  return resumed;
}

void VeskActivityController::completeActivity(const QString& activity, const QString& identifier,
                                              const QString& format, const foundation::FormatArguments& arguments) {
  // The local pointer keeps the activity alive while its completion removes it from the list.
  // Without a match nothing happens.
  if (auto listed = this->activity(activity, identifier)) listed->completeWithResult(format, arguments);
}

std::shared_ptr<VeskActivity> VeskActivityController::activity(const QString& activity,
                                                               const QString& identifier) const {
  for (const auto& listed : activities_) {
    if (listed->activity() == activity && listed->identifier() == identifier) return listed;
  }
  // Null tells beginActivity and resumeActivity that they must make a new one.
  return nullptr;
}

VeskActivityList VeskActivityController::activitiesWithIdentifier(const QString& identifier) const {
  VeskActivityList found;
  for (const auto& listed : activities_) {
    if (listed->identifier() == identifier) found.append(listed);
  }
  return found;
}

VeskActivityList VeskActivityController::activitiesWithSignSignature(const QVariant& signature) const {
  VeskActivityList found;
  for (const auto& listed : activities_) {
    if (listed->signSignatures().contains(signature)) found.append(listed);
  }
  return found;
}

void VeskActivityController::clearErrors() {
  VeskActivityList kept;
  for (const auto& listed : activities_) {
    if (!listed->state().isError()) kept.append(listed);
  }
  // Equal sizes mean nothing was dropped, so no list signal goes out.
  if (kept.size() == activities_.size()) return;
  setActivities(std::move(kept));
}
