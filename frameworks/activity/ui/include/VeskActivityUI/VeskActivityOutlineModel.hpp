#pragma once
// The activity window's two-level model: one row per listed activity of a controller, and
// under it one row per entry of that activity's history, oldest first.
//
//   VeskActivityOutlineModel model;
//   model.setActivityController(document->activityController());
//   view->setModel(&model);
//
// The model keeps its own copy of what it shows and follows the controller's list and each
// listed activity's history, announcing every change row by row (a change of no single kind
// resets the model), so expanded groups and the selection survive updates. A controller
// that is destroyed leaves the model empty.
//
// Rows drag as plain text: an activity row gives its text block, a history row its
// "date<TAB>message" line; several rows are joined by line feeds, in the order shown, and a
// history row whose activity is dragged with it is not repeated.
//
// Main thread only.
#include <QAbstractItemModel>
#include <QList>
#include <QPointer>
#include <memory>

#include "VeskActivity/VeskActivityController.hpp"

class VeskActivityOutlineModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  enum Column { DateColumn, MessageColumn, ColumnCount };

  explicit VeskActivityOutlineModel(QObject* parent = nullptr);
  ~VeskActivityOutlineModel() override;

  VeskActivityController* activityController() const { return controller_; }
  // The controller whose activities are shown; not owned. Null shows nothing.
  void setActivityController(VeskActivityController* controller);

  // True for the row of an activity (a group row), false for a history row or no row.
  static bool IsActivity(const QModelIndex& index) { return index.isValid() && !index.internalPointer(); }
  // The activity of a group row, or of the group that holds a history row.
  VeskActivity* activityAt(const QModelIndex& index) const;

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;
  Qt::DropActions supportedDragActions() const override;

 private:
  // One shown activity and the history entries shown under it.
  struct Group {
    std::shared_ptr<VeskActivity> activity;
    QList<VeskActivityState> history;
  };

  void activitiesDidChange(const VeskActivityList& activities, const foundation::ListChange& change);
  void historyDidChange(VeskActivity* activity, const QList<VeskActivityState>& history,
                        const foundation::ListChange& change);
  void stateDidChange(VeskActivity* activity);
  void insertGroup(qsizetype row, const std::shared_ptr<VeskActivity>& activity);
  void removeGroup(qsizetype row);
  void follow(const std::shared_ptr<VeskActivity>& activity);
  void unfollow(const std::shared_ptr<VeskActivity>& activity);
  void resetGroups(const VeskActivityList& activities);
  int groupRow(const VeskActivity* activity) const;
  // The plain text of one row.
  QString rowText(const QModelIndex& index) const;

  QPointer<VeskActivityController> controller_;
  QList<Group> groups_;
};
