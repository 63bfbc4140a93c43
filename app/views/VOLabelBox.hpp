#pragma once
// A box that draws a one-pixel line along its bottom edge in the palette's grid colour
// (the mid colour), under whatever it holds: the title row of an option set, a pane's
// header.
#include <QFrame>

class VOLabelBox : public QFrame {
  Q_OBJECT

 public:
  explicit VOLabelBox(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};
