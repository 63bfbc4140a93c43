/*
 * Turns a window's layout into a map of text values and applies such a map to a window again. Both
 * directions share the same keys and the Base64 pair Encode and Decode, and both match splitters
 * by object name, so a splitter without a name is neither stored nor restored. Every stored part
 * is optional on the way back.
 */
#include <QMainWindow>
#include <QSplitter>
#include <QWidget>

#include "ui/restoration.hpp"
#include "ui/window_placement.hpp"

namespace ui {

namespace {

const QString kGeometryKey = QStringLiteral("geometry");
const QString kMainWindowStateKey = QStringLiteral("mainWindowState");
const QString kSplittersKey = QStringLiteral("splitters");
const QString kVisibleKey = QStringLiteral("visible");

QString Encode(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }
QByteArray Decode(const QVariant& text) { return QByteArray::fromBase64(text.toString().toLatin1()); }

}  // namespace

QVariantMap EncodeWindowState(QWidget* window) {
  QVariantMap state;
  state.insert(kGeometryKey, Encode(window->saveGeometry()));
  if (auto* main = qobject_cast<QMainWindow*>(window)) state.insert(kMainWindowStateKey, Encode(main->saveState()));
  QVariantMap splitters;
  // The search covers the whole subtree, nested splitters included. Two splitters with the same
  // name share one entry, and the later one wins.
  for (QSplitter* splitter : window->findChildren<QSplitter*>())
    if (!splitter->objectName().isEmpty()) splitters.insert(splitter->objectName(), Encode(splitter->saveState()));
  if (!splitters.isEmpty()) state.insert(kSplittersKey, splitters);
  state.insert(kVisibleKey, window->isVisible());
  return state;
}

void RestoreWindowState(QWidget* window, const QVariantMap& state) {
  if (state.contains(kGeometryKey) && window->restoreGeometry(Decode(state.value(kGeometryKey)))) MarkPlaced(window);
  if (auto* main = qobject_cast<QMainWindow*>(window); main && state.contains(kMainWindowStateKey))
    main->restoreState(Decode(state.value(kMainWindowStateKey)));
  const QVariantMap splitters = state.value(kSplittersKey).toMap();
  for (QSplitter* splitter : window->findChildren<QSplitter*>()) {
    auto found = splitters.constFind(splitter->objectName());
    if (!splitter->objectName().isEmpty() && found != splitters.constEnd()) splitter->restoreState(Decode(*found));
  }
  // A missing or false value leaves the window as it is; nothing here hides one that is already
  // visible.
  if (state.value(kVisibleKey).toBool()) window->show();
}

}  // namespace ui
