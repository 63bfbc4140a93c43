/*
 * Paints the frame first and the bottom line afterwards, so the line stays on top.
 */
#include "VOLabelBox.hpp"

#include <QPaintEvent>
#include <QPainter>

VOLabelBox::VOLabelBox(QWidget* parent) : QFrame(parent) {}

void VOLabelBox::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  const QRect bounds = rect();
  const QRect line(bounds.left(), bounds.bottom(), bounds.width(), 1);
  // At height 30 the line is row 29; repaints above it skip the drawing.
  if (!event->rect().intersects(line)) return;
  QPainter painter(this);
  painter.setPen(QPen(palette().color(QPalette::Mid), 1));
  painter.drawLine(bounds.bottomLeft(), bounds.bottomRight());
}
