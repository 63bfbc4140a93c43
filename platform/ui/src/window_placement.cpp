#include "ui/window_placement.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QStyle>
#include <QVariant>
#include <QWidget>
#include <algorithm>

namespace ui {

namespace {

const char kPlacedProperty[] = "ui.placed";
// The gap between the anchor and the window, and one cascade step.
constexpr int kGap = 12;
constexpr int kCascade = 32;

// What the window manager adds around `window`. Known once the window has shown; before
// that, the frame of another window of the application that shows, or a title bar's height
// as the style draws one.
QMargins FrameMargins(const QWidget* window) {
  // Some window managers draw a border or grip beyond what they report: a few pixels spare.
  auto margins = [](const QWidget* shown) {
    const QRect frame = shown->frameGeometry(), inner = shown->geometry();
    return QMargins(std::max(inner.left() - frame.left(), 4), std::max(inner.top() - frame.top(), 4),
                    std::max(frame.right() - inner.right(), 4), std::max(frame.bottom() - inner.bottom(), 4));
  };
  if (window->isVisible() && window->frameGeometry() != window->geometry()) return margins(window);
  for (const QWidget* other : QApplication::topLevelWidgets())
    if (other != window && other->isVisible() && other->windowType() == Qt::Window &&
        other->frameGeometry() != other->geometry())
      return margins(other);
  const int title = std::max(window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window), 24);
  return QMargins(4, title + 4, 4, 4);
}

QRect Available(const QWidget* window, const QWidget* anchor) {
  const QScreen* screen = anchor && anchor->screen() ? anchor->screen() : window->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

// Sizes `window` so that its frame fits `area` (never below its smallest size) and moves its
// frame to `topLeft`, kept inside `area` as far as the size allows.
void Put(QWidget* window, QPoint topLeft, const QRect& area, const QMargins& frame) {
  const QSize smallest = window->minimumSizeHint().expandedTo(window->minimumSize());
  QSize wanted = window->size();
  // Lines that wrap need more height than the layout's smallest size says.
  if (const QLayout* layout = window->layout(); layout && layout->hasHeightForWidth())
    wanted.setHeight(std::max(wanted.height(), layout->totalHeightForWidth(wanted.width())));
  QSize size = wanted.boundedTo(area.size().shrunkBy(frame)).expandedTo(smallest);
  if (size != window->size()) window->resize(size);
  const QSize outer = size.grownBy(frame);
  const int x = std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width()));
  const int y = std::clamp(topLeft.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height()));
  window->move(x, y);
}

}  // namespace

void MarkPlaced(QWidget* window) { window->setProperty(kPlacedProperty, true); }

void FitOnScreen(QWidget* window) {
  if (!window) return;
  const QRect area = Available(window, nullptr);
  if (area.isEmpty()) return;
  Put(window, window->frameGeometry().topLeft(), area, FrameMargins(window));
}

void PlaceOnFirstShow(QWidget* window, const QWidget* anchor) {
  if (!window || window->isVisible()) return;
  if (window->property(kPlacedProperty).toBool() || (anchor && !anchor->isVisible())) anchor = nullptr;
  const bool placed = window->property(kPlacedProperty).toBool();
  MarkPlaced(window);
  const QRect area = Available(window, anchor);
  if (area.isEmpty()) return;
  const QMargins frame = FrameMargins(window);
  if (placed) {
    Put(window, window->frameGeometry().topLeft(), area, frame);
    return;
  }
  // Fit first: the size decides where the cascade wraps.
  Put(window, area.topLeft(), area, frame);
  const QSize outer = window->size().grownBy(frame);
  // The first window keeps to the top left, leaving the room on its right for the
  // application's other windows.
  QPoint at = area.topLeft() + QPoint(kCascade, kCascade);
  if (anchor) {
    // One step down and across; a cascade that would leave the screen goes on from its
    // other edge, so that no two windows lie exactly on one another while there is room.
    const QPoint next = anchor->frameGeometry().topLeft() + QPoint(kCascade, kCascade) - area.topLeft();
    const int roomX = area.width() - outer.width() + 1, roomY = area.height() - outer.height() + 1;
    at = area.topLeft() + QPoint(roomX > 0 ? next.x() % roomX : 0, roomY > 0 ? next.y() % roomY : 0);
  }
  Put(window, at, area, frame);
}

void PlaceBesideOnFirstShow(QWidget* window, const QWidget* anchor, int step, const QWidget* coverable) {
  if (!window || window->isVisible()) return;
  if (window->property(kPlacedProperty).toBool() || !anchor || !anchor->isVisible()) {
    FitOnScreen(window);
    return;
  }
  MarkPlaced(window);
  const QRect beside = anchor->frameGeometry();
  const QRect screen = Available(window, anchor);
  const QMargins frame = FrameMargins(window);
  // Fit on the screen first: the size decides which side has room.
  Put(window, screen.topLeft(), screen, frame);
  const QSize outer = window->size().grownBy(frame);
  const int offset = step * kCascade;
  const int right = beside.right() + 1 + kGap + offset;
  const int left = beside.left() - kGap - outer.width() - offset;
  if (right + outer.width() <= screen.right() + 1) {
    Put(window, QPoint(right, beside.top() + offset), screen, frame);
    return;
  }
  if (left >= screen.left()) {
    Put(window, QPoint(left, beside.top() + offset), screen, frame);
    return;
  }
  if (coverable && coverable->isVisible()) {
    // No room beside: over the part that may be covered, its right edge first, each window
    // a step further in and down, shrunk to stay within it.
    const QRect part = QRect(coverable->mapToGlobal(QPoint(0, 0)), coverable->size()).intersected(screen);
    const QRect room = part.adjusted(0, offset, -offset, 0);
    if (room.width() > frame.left() + frame.right() && room.height() > frame.top() + frame.bottom()) {
      const QSize smallest = window->minimumSizeHint().expandedTo(window->minimumSize()).grownBy(frame);
      if (smallest.width() <= room.width() && smallest.height() <= room.height()) {
        Put(window, QPoint(room.right() + 1 - outer.width(), room.top()), room, frame);
        return;
      }
    }
  }
  // Against the screen's edge on the roomier side, over part of the anchor but mostly in sight.
  const int x = screen.right() + 1 - beside.right() >= beside.left() - screen.left() ? screen.right() + 1 - outer.width()
                                                                                    : screen.left();
  Put(window, QPoint(x, beside.top() + offset), screen, frame);
}

}  // namespace ui
