/*
 * Builds a row widget around the view made for one set identifier and keeps it showing the state
 * of the set it is given. Construction fixes the stack's permanent part; setObjectValue then swaps
 * the observed set and refreshes everything. After that, the set's own signals drive showEnabled
 * and showErrors, and every rebuild of the error labels ends in layoutChanged so that the owner
 * can size the row again.
 */
#include "VOOptionsTableCellView.hpp"

#include <QCheckBox>
#include <QLabel>

#include "VOLocalizedForm.hpp"
#include "VOOptionSet.hpp"
#include "VOOptionSetViewController.hpp"
#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"
#include "ui_VOOptionsTableCellView.h"

VOOptionsTableCellView::VOOptionsTableCellView(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::VOOptionsTableCellView>()) {
  ui_->setupUi(this);
  VOLocalizeForm(this);
  // `clicked` comes from the user and not from setChecked, so showEnabled can update the box
  // without calling back here. Reading the state back afterwards makes the box show what the set
  // holds, even if the set did not take the new value.
  connect(ui_->enabledBox, &QCheckBox::clicked, this, [this](bool checked) {
    if (set_) set_->setEnabled(checked);
    showEnabled();
  });
}

VOOptionsTableCellView::~VOOptionsTableCellView() = default;

VOOptionsTableCellView* VOOptionsTableCellView::optionsTableCellViewWithOptionsIdentifier(const QString& identifier,
                                                                                         QWidget* parent) {
  auto* view = VOOptionSetViewController::viewControllerForIdentifier(identifier);
  if (!view) return nullptr;
  auto* cell = new VOOptionsTableCellView(parent);
  cell->setObjectName(identifier);
  cell->optionsViewController_ = view;
  cell->ui_->stack->addWidget(view);
  connect(view, &VOOptionSetViewController::layoutChanged, cell, &VOOptionsTableCellView::layoutChanged);
  // Counted after the view is added and before there are any error labels: everything at or past
  // this index belongs to showErrors, which deletes it freely.
  cell->minimumStackItems_ = cell->ui_->stack->count();
  return cell;
}

void VOOptionsTableCellView::setObjectValue(VOOptionSet* set) {
  if (set_ == set) return;
  // Only the connections to the former set are cut. Without this, a set shown earlier would go on
  // refreshing a cell that now shows another one.
  for (const auto& observation : observations_) disconnect(observation);
  observations_.clear();
  set_ = set;
  optionsViewController_->setRepresentedObject(set);
  if (set_) {
    observations_ = {
        connect(set_, &VOOptionSet::errorsChanged, this, &VOOptionsTableCellView::showErrors),
        connect(set_, &VOOptionSet::enabledChanged, this, &VOOptionsTableCellView::showEnabled),
    };
  }
  ui_->label->setText(set_ ? set_->localisedTitle() : QString());
  ui_->label->setToolTip(set_ ? set_->localisedInfo() : QString());
  ui_->enabledBox->setVisible(set_ && !set_->enabledHidden());
  showEnabled();
  showErrors();
}

QLabel* VOOptionsTableCellView::label() const { return ui_->label; }

QVBoxLayout* VOOptionsTableCellView::stack() const { return ui_->stack; }

QList<QLabel*> VOOptionsTableCellView::errorLabels() const {
  QList<QLabel*> labels;
  // Error labels start right after the permanent items: with a minimum of 2 and a count of 4, they
  // are items 2 and 3.
  for (int i = int(minimumStackItems_); i < ui_->stack->count(); ++i) {
    if (auto* label = qobject_cast<QLabel*>(ui_->stack->itemAt(i)->widget())) labels.append(label);
  }
  return labels;
}

void VOOptionsTableCellView::showEnabled() {
  ui_->enabledBox->setChecked(set_ && set_->enabled());
}

void VOOptionsTableCellView::showErrors() {
  // Takes labels from the end until the permanent part is left. A layout owns neither the item it
  // gives back nor that item's widget, so both are deleted here.
  while (ui_->stack->count() > minimumStackItems_) {
    QLayoutItem* item = ui_->stack->takeAt(ui_->stack->count() - 1);
    delete item->widget();
    delete item;
  }
  const QStringList errors = set_ ? set_->errors() : QStringList();
  for (const QString& error : errors) {
    auto* label = new QLabel(this);
    // The text comes from the service: never rich text, never a format.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(foundation::Format(foundation::LocalizedString(QStringLiteral("option.error")), {error}));
    VOOptionSetViewController::showAsError(label);
    ui_->stack->addWidget(label);
    // Shown now, so the cell's size already counts it when the row is laid out again.
    label->show();
  }
  // Sent even when there are no errors, since removing the old labels can make the cell shorter
  // too.
  emit layoutChanged();
}
