#pragma once
// Check boxes and radio buttons that stay visible in a dark palette.
//
// The built-in "Fusion" style draws their outlines a shade darker than the window colour,
// which is clear on a light window and lost on a dark one: an unchecked radio button is
// invisible there. This style hands those two indicators a palette whose window colour is
// light enough that the outline drawn from it stands out, and leaves everything else, and
// every light palette, to the style underneath.
#include <QProxyStyle>

namespace ui {

class IndicatorStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
};

}  // namespace ui
