/*
 * Follows the desktop's dark preference through the settings portal on D-Bus and recolours the
 * whole application to match. The constructor settles the style first, then subscribes to changes
 * and reads the present value. Both the answer to that read and the later signals end in
 * setColorScheme, which unwraps the value and compares it with dark_. The palette is replaced and
 * darkChanged emitted only when that state flips.
 */
#include "ui/appearance.hpp"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStyle>

#include "indicator_style.hpp"

namespace ui {

namespace {

const char kPortalService[] = "org.freedesktop.portal.Desktop";
const char kPortalPath[] = "/org/freedesktop/portal/desktop";
const char kSettingsInterface[] = "org.freedesktop.portal.Settings";
const char kNamespace[] = "org.freedesktop.appearance";
const char kKey[] = "color-scheme";
constexpr uint kPreferDark = 1;

// The value inside however many variants the portal wraps it in (Read wraps it twice).
QVariant Unwrap(QVariant value) {
  // With a number wrapped twice, the first two passes open the wrappers and the third meets the
  // plain number and stops. The limit of four keeps deeper nesting from holding the loop.
  for (int depth = 0; depth < 4; ++depth) {
    if (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
      value = value.value<QDBusVariant>().variant();
    } else if (value.userType() == qMetaTypeId<QDBusArgument>()) {
      // A value still in its marshalled form is opened only when a variant comes next; another
      // type is returned as it stands.
      const QDBusArgument argument = value.value<QDBusArgument>();
      if (argument.currentType() != QDBusArgument::VariantType) break;
      value = qdbus_cast<QDBusVariant>(argument).variant();
    } else {
      break;
    }
  }
  return value;
}

}  // namespace

Appearance::Appearance(const QDBusConnection& connection, int timeoutMilliseconds, QObject* parent)
    : QObject(parent), connection_(connection) {
  // The built-in style loses check boxes and radio buttons in the dark palette.
  QStyle* style = QApplication::style();
  // The cast keeps a second Appearance from wrapping the style again. Styles other than Fusion are
  // left alone.
  if (style->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) == 0 && !dynamic_cast<IndicatorStyle*>(style))
    QApplication::setStyle(new IndicatorStyle(QStringLiteral("Fusion")));
  if (!connection_.isConnected()) return;
  // Subscribed before the read, so a change made while the read is under way is not missed.
  connection_.connect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                      QString::fromLatin1(kSettingsInterface), QStringLiteral("SettingChanged"), this,
                      SLOT(settingChanged(QDBusMessage)));
  QDBusMessage read = QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                                                     QString::fromLatin1(kSettingsInterface), QStringLiteral("Read"));
  read << QString::fromLatin1(kNamespace) << QString::fromLatin1(kKey);
  // This blocks the caller for up to timeoutMilliseconds. An error or an empty reply leaves the
  // palette as it is, and later signals still apply.
  const QDBusMessage reply = connection_.call(read, QDBus::Block, timeoutMilliseconds);
  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) setColorScheme(reply.arguments().first());
}

void Appearance::settingChanged(const QDBusMessage& message) {
  const QVariantList arguments = message.arguments();
  // The portal sends this signal for other settings too, so namespace and key must both match
  // before the third argument, the value, is used.
  if (arguments.size() == 3 && arguments[0].toString() == QLatin1String(kNamespace) &&
      arguments[1].toString() == QLatin1String(kKey))
    setColorScheme(arguments[2]);
}

void Appearance::setColorScheme(const QVariant& value) {
  bool isNumber = false;
  const uint scheme = Unwrap(value).toUInt(&isNumber);
  // A scheme of 0 or 2, or a value that is no number, counts as not dark.
  const bool dark = isNumber && scheme == kPreferDark;
  if (dark == dark_) return;
  dark_ = dark;
  QApplication::setPalette(dark ? DarkPalette() : QApplication::style()->standardPalette());
  emit darkChanged(dark);
}

QPalette Appearance::DarkPalette() {
  QPalette dark;
  const QColor text(0xe6, 0xe6, 0xe6);
  const QColor disabled(0x80, 0x80, 0x80);
  dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
  dark.setColor(QPalette::WindowText, text);
  dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
  dark.setColor(QPalette::AlternateBase, QColor(0x26, 0x26, 0x26));
  dark.setColor(QPalette::ToolTipBase, QColor(0x3a, 0x3a, 0x3a));
  dark.setColor(QPalette::ToolTipText, text);
  dark.setColor(QPalette::Text, text);
  dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
  dark.setColor(QPalette::ButtonText, text);
  dark.setColor(QPalette::BrightText, Qt::white);
  dark.setColor(QPalette::Highlight, QColor(0x2f, 0x65, 0xca));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::Link, QColor(0x6c, 0xa8, 0xff));
  dark.setColor(QPalette::Light, QColor(0x60, 0x60, 0x60));
  dark.setColor(QPalette::Midlight, QColor(0x4a, 0x4a, 0x4a));
  dark.setColor(QPalette::Mid, QColor(0x55, 0x55, 0x55));
  dark.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x18));
  dark.setColor(QPalette::Shadow, QColor(0x10, 0x10, 0x10));
  dark.setColor(QPalette::PlaceholderText, QColor(0x90, 0x90, 0x90));
  // The calls above set a role for every colour group, so the disabled text colours must come
  // after them or they would be overwritten.
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    dark.setColor(QPalette::Disabled, role, disabled);
  return dark;
}

}  // namespace ui
