#pragma once
// Where windows first appear, and that they fit on their screen.
//
// A document's window first shows cascaded from the window the person was working in (or near
// the top left corner of the screen when it is the first, leaving room beside it), shrunk where needed so that all of it,
// frame included, lies in the screen's available area (a 1180×760 window on a 1280×720
// screen). An application window (activity, network, preferences) first shows beside the
// window the person is working in, so it neither covers that window nor lands in a corner
// on top of the others; where the screen has no room beside it, it goes over the part of
// that window that may be covered (the dashboard), never over its controls. A window that
// was placed before (shown once, or given its geometry back from the last session) stays
// where it is, and is only brought back on screen.
//
//   ui::PlaceBesideOnFirstShow(activity->window(), mainWindow, 0, dashboard);
//   activity->showWindow();
//
// Main thread only.
class QWidget;

namespace ui {

// Moves `window` next to `anchor` (right of it when it fits on the anchor's screen, else left
// of it), `step` cascade steps down and across, kept on the screen. Without room on either
// side it goes into the right part of `coverable` (a part of the anchor), shrunk to fit
// there down to its smallest size; without `coverable`, against the screen's edge on the
// roomier side. Nothing but fitting on the screen when `window` was placed before or there
// is no anchor.
void PlaceBesideOnFirstShow(QWidget* window, const QWidget* anchor, int step, const QWidget* coverable = nullptr);
// A document's window: cascaded from `anchor` when there is one, else a step from the top left
// corner of its screen, and fit on the screen. Only fitting when `window` was placed before.
void PlaceOnFirstShow(QWidget* window, const QWidget* anchor);
// Shrinks `window` (not below its smallest size) and moves it so that it lies, frame
// included, in the available area of its screen.
void FitOnScreen(QWidget* window);
// Marks `window` as placed, so the first-show placements leave it alone.
void MarkPlaced(QWidget* window);

}  // namespace ui
