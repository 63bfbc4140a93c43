// The application's icon where the desktop looks for it (share/icons/hicolor/scalable/apps
// under the build tree): a valid square drawing that still reads at 16 pixels, a light mark
// on a dark tile with clear corners.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QtTest>

#include "../test_paths.hpp"

class AppIconTest : public QObject {
  Q_OBJECT

 private slots:
  void drawsAtEverySize_data() {
    QTest::addColumn<int>("size");
    for (int size : {16, 24, 32, 48, 256}) QTest::addRow("%d", size) << size;
  }

  void drawsAtEverySize() {
    QFETCH(int, size);
    QSvgRenderer renderer(QString::fromUtf8(test_paths::kIcon));
    QVERIFY(renderer.isValid());
    QCOMPARE(renderer.defaultSize().width(), renderer.defaultSize().height());

    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    QDir().mkpath(QString::fromUtf8(test_paths::kScreenshots));
    QVERIFY(image.save((QString::fromUtf8(test_paths::kScreenshots) + "/app-icon-%1.png").arg(size)));

    // The corners stay clear for the rounded tile; the tile itself is opaque and dark.
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(image.pixel(size - 1, size - 1)), 0);
    const QRgb tile = image.pixel(size / 2, size / 8);
    QCOMPARE(qAlpha(tile), 255);
    // The folder's face, below the middle, stands out clearly from the tile.
    const QRgb face = image.pixel(size / 4, size * 3 / 4);
    QVERIFY2(qGray(face) - qGray(tile) > 90, qPrintable(QStringLiteral("%1 vs %2").arg(qGray(face)).arg(qGray(tile))));
  }
};

QTEST_MAIN(AppIconTest)
#include "app_icon_test.moc"
