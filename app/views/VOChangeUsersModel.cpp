/*
 * Serves a held list of users to a view and takes edits back into it. An edit enters through
 * setData, is checked by a validator of VOChangeUser, and reaches the row only if it passes;
 * dataChanged then tells the views. The delegate's editor hands its text to that same setData, so
 * typed passphrases meet the same check.
 */
#include "VOChangeUsersModel.hpp"

#include <QLineEdit>

#include "foundation/localized_string.hpp"

VOChangeUsersModel::VOChangeUsersModel(QObject* parent) : QAbstractTableModel(parent) {}

void VOChangeUsersModel::setUsers(QList<VOChangeUser> users) {
  beginResetModel();
  users_ = std::move(users);
  endResetModel();
}

// The table is flat: with three users the root has 3 rows, while a valid parent is a cell and has
// none.
int VOChangeUsersModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(users_.size()); }

int VOChangeUsersModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant VOChangeUsersModel::data(const QModelIndex& index, int role) const {
  // The list can shrink in setUsers, so an index for row 4 kept from before a reset to two users
  // gives an empty value here instead of reading past the end.
  if (!index.isValid() || index.row() >= users_.size()) return {};
  const VOChangeUser& user = users_[index.row()];
  if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
  // The edit role gets the name too, so the in-place editor opens with the current one.
  if (index.column() == Username) return user.username();
  // The passphrase is never handed out, not even to its own editor.
  return role == Qt::DisplayRole ? VOChangeUser::presentationPassphrase() : QString();
}

QVariant VOChangeUsersModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  return foundation::LocalizedString(section == Username ? QStringLiteral("password.column.username")
                                                         : QStringLiteral("password.column.passphrase"));
}

Qt::ItemFlags VOChangeUsersModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
}

bool VOChangeUsersModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  // These cases fail silently; editRefused is kept for values that a validator turned down.
  if (role != Qt::EditRole || !index.isValid() || index.row() >= users_.size()) return false;
  foundation::Error error;
  VOChangeUser& user = users_[index.row()];
  if (index.column() == Username) {
    if (!VOChangeUser::validateUsername(value, &error)) {
      emit editRefused(error);
      return false;
    }
    user.setUsername(value.toString());
  } else {
    if (!VOChangeUser::validatePresentationPassphrase(value, &error)) {
      emit editRefused(error);
      return false;
    }
    user.setPresentationPassphrase(value.toString());
  }
  emit dataChanged(index, index);
  return true;
}

QWidget* VOPassphraseDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const {
  auto* field = new QLineEdit(parent);
  field->setEchoMode(QLineEdit::Password);
  field->setPlaceholderText(foundation::LocalizedString(QStringLiteral("password.placeholder")));
  return field;
}

void VOPassphraseDelegate::setEditorData(QWidget* editor, const QModelIndex&) const {
  static_cast<QLineEdit*>(editor)->clear();
}

void VOPassphraseDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
  const QString typed = static_cast<QLineEdit*>(editor)->text();
  // Leaving the field without typing is no edit.
  if (typed.isEmpty()) return;
  // The role defaults to Qt::EditRole, which setData requires. The result is dropped here, so a
  // refusal is heard of only through editRefused.
  model->setData(index, typed);
}
