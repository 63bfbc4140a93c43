// Draws an SVG icon as the PNG sizes desktops ask a theme for:
//   ostrel-render-icon ICON.svg THEME_DIR CONTEXT NAME SIZE…
// writes THEME_DIR/<SIZE>x<SIZE>/CONTEXT/NAME.png for each size.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

// Loads the drawing once and renders it afresh for each size, so no icon is scaled from another.
// Status 2 means bad arguments, 1 an unreadable drawing or a failed write. Sizes are checked one
// by one, so files written before a bad size stay.
int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: ostrel-render-icon ICON.svg THEME_DIR CONTEXT NAME SIZE...\n");
    return 2;
  }
  // Has to come before the application object, whose constructor picks the platform plugin;
  // offscreen needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
  if (!renderer.isValid()) {
    std::fprintf(stderr, "ostrel-render-icon: %s is not a drawing\n", argv[1]);
    return 1;
  }
  const QString theme = QString::fromLocal8Bit(argv[2]), context = QString::fromLocal8Bit(argv[3]),
                name = QString::fromLocal8Bit(argv[4]);
  for (int i = 5; i < argc; ++i) {
    // Text that is no number gives 0 and fails the next check.
    const int size = QString::fromLatin1(argv[i]).toInt();
    if (size < 1) return 2;
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    // Both %2 markers take the one size: 48 with context apps gives THEME_DIR/48x48/apps.
    const QString folder = QStringLiteral("%1/%2x%2/%3").arg(theme).arg(size).arg(context);
    if (!QDir().mkpath(folder) || !image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"))) {
      std::fprintf(stderr, "ostrel-render-icon: cannot write into %s\n", qPrintable(folder));
      return 1;
    }
  }
  return 0;
}
