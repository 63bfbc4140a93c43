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
  const int right = beside.right() + 1 + kGap + offset;
  const int left = beside.left() - kGap - frame.width() - offset;
  int x = right;
  if (right + frame.width() > screen.right() + 1) {
    // Right of the anchor, else left of it; with room for neither, against the screen's edge
    // on the roomier side, over part of the anchor but mostly in sight.
    if (left >= screen.left()) {
      x = left;
    } else {
      x = screen.right() + 1 - beside.right() >= beside.left() - screen.left() ? screen.right() + 1 - frame.width()
                                                                              : screen.left();
    }
  }
  x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - frame.width()));
  int y = beside.top() + offset;
  y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - frame.height()));
  window->move(x, y);
}

}  // namespace ui
