#pragma once
// The network window's address table: one row per entry of a network controller's
// `interfaces`, with a status light beside the address.
#include <QAbstractTableModel>
#include <QList>

#include "VeskOstrel/VeskOstrelNetworkInterface.hpp"
#include "foundation/list_change.hpp"

class VeskOstrelInterfacesModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { Address, Protocol, Verified, Note, ColumnCount };

  using QAbstractTableModel::QAbstractTableModel;

  // Takes the controller's new list and announces `change` (from the old list to it) to
  // the views row by row; a change of no single kind resets the model.
  void setInterfaces(const QList<VeskOstrelNetworkInterface>& interfaces,
                     const foundation::ListChange& change = {});

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 private:
  QList<VeskOstrelNetworkInterface> interfaces_;
};
