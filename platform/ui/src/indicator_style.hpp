#pragma once
// Check boxes, radio buttons and line-edit frames that stay visible in a dark palette.
//
// The built-in "Fusion" style draws their outlines a shade darker than the window colour,
// which is clear on a light window and lost on a dark one: an unchecked radio button, and the
// frame of a text field, are invisible there. This style hands those two indicators a palette whose window colour is
// light enough that the outline drawn from it stands out (and a white text colour for the
// mark and the dot); a line edit's frame gets the same. Everything else, and every light
// palette, is left to the style underneath.
#include <QProxyStyle>

namespace ui {

class IndicatorStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
};

}  // namespace ui
