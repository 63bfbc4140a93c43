#pragma once
// One row of the options pane: the set's title with its on/off box (unless the set hides
// it), the set's own view, and one label per error the service reported for the set (its
// API errors, then its state errors), each shown as plain text.
//
// A cell is made for one set identifier; the row's set is its objectValue, and the set's
// view represents the same set.
#include <QPointer>
#include <QWidget>
#include <memory>

#include "VOOptionSet.hpp"
class QLabel;
class QVBoxLayout;
class VOOptionSetViewController;
namespace Ui {
class VOOptionsTableCellView;
}

class VOOptionsTableCellView : public QWidget {
  Q_OBJECT

 public:
  // The cell for sets of `identifier`; null when there is no view for such sets.
  static VOOptionsTableCellView* optionsTableCellViewWithOptionsIdentifier(const QString& identifier,
                                                                          QWidget* parent = nullptr);
  ~VOOptionsTableCellView() override;

  VOOptionSet* objectValue() const { return set_; }
  void setObjectValue(VOOptionSet* set);

  // How many views of the stack are not error labels.
  qint64 minimumStackItems() const { return minimumStackItems_; }
  QLabel* label() const;
  QVBoxLayout* stack() const;
  VOOptionSetViewController* optionsViewController() const { return optionsViewController_; }
  // The error labels, in order.
  QList<QLabel*> errorLabels() const;

 signals:
  // The cell's height may have changed (errors came or went).
  void layoutChanged();

 private:
  explicit VOOptionsTableCellView(QWidget* parent);
  void showErrors();
  void showEnabled();

  std::unique_ptr<Ui::VOOptionsTableCellView> ui_;
  QPointer<VOOptionSet> set_;
  VOOptionSetViewController* optionsViewController_ = nullptr;
  qint64 minimumStackItems_ = 0;
  QList<QMetaObject::Connection> observations_;
};
