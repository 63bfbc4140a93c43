#pragma once
// Where an application window (activity, network, preferences) first appears: beside the
// window the person is working in, so it neither covers that window nor lands in a corner on
// top of the others. A window that was placed before (shown once, or given its geometry back
// from the last session) stays where it is.
//
//   ui::PlaceBesideOnFirstShow(activity->window(), mainWindow, 0);
//   activity->showWindow();
//
// Main thread only.
class QWidget;

namespace ui {

// Moves `window` next to `anchor` (right of it when it fits on the anchor's screen, else left
// of it, else against the screen's edge on the roomier side), `step` cascade steps down and
// across, kept on the screen.
// Nothing when `window` was placed before or there is no anchor.
void PlaceBesideOnFirstShow(QWidget* window, const QWidget* anchor, int step);
// Marks `window` as placed, so PlaceBesideOnFirstShow leaves it alone.
void MarkPlaced(QWidget* window);

}  // namespace ui
