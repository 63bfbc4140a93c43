// Saves a picture of one window of the X server in DISPLAY, as a person sees it:
//   grab_window WINDOW_ID FILE.png
// The picture is taken once the window has settled: its right half (where pages draw) shows
// more than one colour and two grabs in a row are the same, or after ten seconds as it is.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <QThread>
#include <cstdio>
#include <cstdlib>

namespace {

bool RightHalfIsDrawn(const QImage& image) {
  QSet<QRgb> colours;
  for (int y = image.height() / 8; y < image.height() / 2; y += 7)
    for (int x = image.width() / 2; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
  return colours.size() > 1;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication application(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: grab_window WINDOW_ID FILE.png\n");
    return 2;
  }
  const WId window = std::strtoul(argv[1], nullptr, 0);
  QImage picture;
  QElapsedTimer waited;
  waited.start();
  while (true) {
    const QImage grabbed = application.primaryScreen()->grabWindow(window).toImage();
    const bool settled = !grabbed.isNull() && grabbed == picture && RightHalfIsDrawn(grabbed);
    picture = grabbed;
    if (settled || waited.elapsed() > 10000) break;
    QThread::msleep(300);
  }
  if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[2]))) {
    std::fprintf(stderr, "grab_window: no picture of window %s\n", argv[1]);
    return 1;
  }
  return 0;
}
