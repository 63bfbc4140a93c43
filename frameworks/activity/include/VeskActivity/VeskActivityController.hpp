#pragma once
// The activities of one document, in the order they began. A pair (activity key,
// identifier) names at most one listed activity: beginning a pair again replaces the listed
// one, resuming a pair reuses it. An activity leaves the list as soon as it completes with a
// result; one whose current state is an error stays listed until clearErrors().
//
//   VeskActivityController activities;
//   auto read = activities.beginActivity("activity.read", "read");
//   read->updateStatus(LocalizedString("activity.read.data"));
//   activities.completeActivity("activity.read", "read", LocalizedString("activity.read.success"));
//
// Main thread only. Every change of `activities` stores a new list and is announced,
// synchronously, with the old list, the new list and what changed.
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>

#include "VeskActivity/VeskActivity.hpp"
#include "foundation/format.hpp"
#include "foundation/list_change.hpp"

using VeskActivityList = QList<std::shared_ptr<VeskActivity>>;
Q_DECLARE_METATYPE(VeskActivityList)

class VeskActivityController : public QObject {
  Q_OBJECT
  Q_PROPERTY(VeskActivityList activities READ activities WRITE setActivities NOTIFY activitiesChanged)
  Q_PROPERTY(bool hasErrors READ hasErrors NOTIFY hasErrorsChanged)

 public:
  explicit VeskActivityController(QObject* parent = nullptr);
  ~VeskActivityController() override;

  VeskActivityList activities() const { return activities_; }
  // Stores the list; the controller follows the completion of exactly the listed activities.
  void setActivities(VeskActivityList activities);
  // True when the current state of some listed activity is an error.
  bool hasErrors() const { return has_errors_; }

  // A new activity for the pair, appended. A listed activity of the same pair first gets
  // the restart error (code -1, "activity.restart") and leaves the list.
  std::shared_ptr<VeskActivity> beginActivity(const QString& activity, const QString& identifier);
  // The listed activity of the pair, or a new one appended with the status
  // "unknown-resume.<activity>.<identifier>".
  std::shared_ptr<VeskActivity> resumeActivity(const QString& activity, const QString& identifier);
  // Completes the listed activity of the pair with the filled format; nothing when none is.
  void completeActivity(const QString& activity, const QString& identifier, const QString& format,
                        const foundation::FormatArguments& arguments = {});

  // The listed activity of the pair, or null.
  std::shared_ptr<VeskActivity> activity(const QString& activity, const QString& identifier) const;
  VeskActivityList activitiesWithIdentifier(const QString& identifier) const;
  VeskActivityList activitiesWithSignSignature(const QVariant& signature) const;

 public slots:
  // Takes every listed activity whose current state is an error off the list, in one change.
  void clearErrors();

 signals:
  void activitiesChanged(const VeskActivityList& oldValue, const VeskActivityList& newValue,
                         const foundation::ListChange& change);
  void hasErrorsChanged(bool hasErrors);

 private:
  void activityDidComplete(VeskActivity* activity);
  void updateHasErrors();
  void remove(const std::shared_ptr<VeskActivity>& activity);

  VeskActivityList activities_;
  bool has_errors_ = false;
};
