#include "indicator_style.hpp"

#include <QPalette>
#include <QStyleOption>

namespace ui {

namespace {

// Below this lightness (0–255) a window colour counts as dark.
constexpr int kDarkWindowLightness = 128;
// The window colour the indicators are drawn with in a dark palette: the style darkens it
// by about a third for the outline, which leaves a mid grey on the dark window.
const QColor kIndicatorWindow(0xb4, 0xb4, 0xb4);

}  // namespace

void IndicatorStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                   const QWidget* widget) const {
  // A line edit's frame is drawn from the window colour the same way.
  const bool indicator =
      element == PE_IndicatorCheckBox || element == PE_IndicatorRadioButton || element == PE_FrameLineEdit;
  if (!indicator || option->palette.color(QPalette::Window).lightness() >= kDarkWindowLightness) {
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    return;
  }
  // The option keeps its kind: the style reads a check box's option as a button's.
  auto drawLighter = [&](auto lighter) {
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
      lighter.palette.setColor(group, QPalette::Window, kIndicatorWindow);
      // The check mark and the radio dot are drawn from the text colour, a shade darker and
      // half transparent: full white keeps them clear of the dark field around them.
      lighter.palette.setColor(group, QPalette::Text, Qt::white);
    }
    lighter.palette.setColor(QPalette::Disabled, QPalette::Window, kIndicatorWindow.darker(160));
    QProxyStyle::drawPrimitive(element, &lighter, painter, widget);
  };
  if (const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option)) {
    drawLighter(*frame);
  } else if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
    drawLighter(*button);
  } else {
    drawLighter(*option);
  }
}

}  // namespace ui
