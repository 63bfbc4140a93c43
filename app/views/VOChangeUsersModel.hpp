#pragma once
// The rows of the password sheet as a two-column table: the user name (edited in place)
// and the passphrase, which always shows the same text and is edited in a field that
// starts empty and hides what is typed. Every edit is validated; a refused one leaves the
// row as it was and reports the message through editRefused.
#include <QAbstractTableModel>
#include <QList>
#include <QStyledItemDelegate>

#include "VOChangeUser.hpp"

class VOChangeUsersModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { Username = 0, Passphrase = 1 };

  explicit VOChangeUsersModel(QObject* parent = nullptr);

  const QList<VOChangeUser>& users() const { return users_; }
  void setUsers(QList<VOChangeUser> users);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // Validates and stores an edit; false (with editRefused) for a refused value.
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

 signals:
  void editRefused(const foundation::Error& error);

 private:
  QList<VOChangeUser> users_;
};

// The passphrase column's editor: a password field that never shows an old value.
class VOPassphraseDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
};
