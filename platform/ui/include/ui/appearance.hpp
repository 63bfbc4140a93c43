#pragma once
// Light or dark, as the desktop prefers: the XDG desktop portal's setting
// "org.freedesktop.appearance" "color-scheme" (0 no preference, 1 prefer dark, 2 prefer
// light), read at start and followed while the application runs. The application's palette
// becomes the dark one while dark is preferred, the style's own otherwise; with the built-in
// style, check boxes and radio buttons get outlines that show on the dark palette too.
//
//   ui::Appearance appearance;   // after the QApplication, before windows show
//
// Without a portal (no session bus, no desktop) the application stays light. Main thread
// only.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QPalette>
#include <QVariant>

namespace ui {

class Appearance : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ isDark NOTIFY darkChanged)

 public:
  // Waits up to `timeoutMilliseconds` for the portal's answer, so the first window already
  // shows in the right palette.
  explicit Appearance(const QDBusConnection& connection = QDBusConnection::sessionBus(), int timeoutMilliseconds = 500,
                      QObject* parent = nullptr);

  bool isDark() const { return dark_; }
  static QPalette DarkPalette();

 signals:
  void darkChanged(bool dark);

 private slots:
  void settingChanged(const QDBusMessage& message);

 private:
  void setColorScheme(const QVariant& value);

  QDBusConnection connection_;
  bool dark_ = false;
};

}  // namespace ui
