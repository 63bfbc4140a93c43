#pragma once
// The rows of the options pane: the document's listed option sets, in its order. The model
// follows the list's changes row by row (insertions and removals as such, anything else
// as a reset), and drags carry every dragged set as one clipboard item.
#include <QAbstractListModel>
#include <QList>

#include "foundation/list_change.hpp"

class VOOptionSet;

class VOOptionsListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  explicit VOOptionsListModel(QObject* parent = nullptr);

  const QList<VOOptionSet*>& sets() const { return sets_; }
  // Takes the new list; `change` says how it differs from the list the model holds.
  void setSets(const QList<VOOptionSet*>& sets, const foundation::ListChange& change);
  VOOptionSet* setAt(int row) const;
  // One clipboard item per set, in the given order.
  static std::unique_ptr<QMimeData> mimeDataForSets(const QList<VOOptionSet*>& sets);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;
  Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }
  Qt::DropActions supportedDropActions() const override { return Qt::CopyAction; }

 private:
  QList<VOOptionSet*> sets_;
};
