#include "ui/window_placement.hpp"

#include <QScreen>
#include <QVariant>
#include <QWidget>
#include <algorithm>

namespace ui {

namespace {

const char kPlacedProperty[] = "ui.placed";
// The gap between the anchor and the window, and one cascade step.
constexpr int kGap = 12;
constexpr int kCascade = 32;

}  // namespace

void MarkPlaced(QWidget* window) { window->setProperty(kPlacedProperty, true); }

void PlaceBesideOnFirstShow(QWidget* window, const QWidget* anchor, int step) {
  if (!window || window->property(kPlacedProperty).toBool() || window->isVisible()) return;
  if (!anchor || !anchor->isVisible()) return;
  MarkPlaced(window);
  const QRect beside = anchor->frameGeometry();
  const QRect screen = (anchor->screen() ? anchor->screen() : window->screen())->availableGeometry();
  // The frame is not known before the window shows: its size with the anchor's frame margins.
  const QSize frame = window->size() + (anchor->frameGeometry().size() - anchor->size());
  const int offset = step * kCascade;
  const auto fitX = [&](int x) { return std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - frame.width())); };
  // Right of the anchor, else left of it (each moved in as far as the screen needs, as long as
  // it still clears the anchor), else over the anchor's left edge.
  int x = fitX(beside.right() + 1 + kGap + offset);
  if (x <= beside.right()) x = fitX(beside.left() - kGap - frame.width() - offset);
  if (x + frame.width() > beside.left() && x <= beside.right()) x = fitX(beside.left() + kCascade + offset);
  int y = beside.top() + offset;
  y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - frame.height()));
  window->move(x, y);
}

}  // namespace ui
