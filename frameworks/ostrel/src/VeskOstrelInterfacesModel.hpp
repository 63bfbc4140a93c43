#pragma once
// The network window's address table: one row per entry of a network controller's
// `interfaces`, with a status light beside the address.
#include <QAbstractTableModel>
#include <QList>

#include "VeskOstrel/VeskOstrelNetworkInterface.hpp"

class VeskOstrelInterfacesModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { Address, Protocol, Verified, Note, ColumnCount };

  using QAbstractTableModel::QAbstractTableModel;

  // Takes a new list: rows that stay are changed in place, rows beyond it removed, new
  // rows appended (the controller only replaces entries in place, appends, or empties).
  void setInterfaces(const QList<VeskOstrelNetworkInterface>& interfaces);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 private:
  QList<VeskOstrelNetworkInterface> interfaces_;
};
