// SPDX-License-Identifier: GPL-3.0-or-later
// The live preview of a still paints its dot grid enlarged as it paints:
// what it shows, at any zoom and in the split view, is pixel for pixel the
// picture Save writes.
#include <QtTest>
#include <opencv2/imgcodecs.hpp>

#include "app_fixture.hpp"
#include "engine/formats/png.hpp"
#include "support/fixtures.hpp"

using namespace tilvane;
using namespace tilvane::testing;

namespace {

// The colour a widget pixel shows, as BGR.
cv::Vec3b bgr_at(const QImage& shot, int x, int y) {
    const QRgb c = shot.pixel(x, y);
    return {static_cast<uchar>(qBlue(c)), static_cast<uchar>(qGreen(c)),
            static_cast<uchar>(qRed(c))};
}

// Every widget pixel of `area` against the pixel of the saved picture under
// it, the picture drawn over `drawn`; the first difference, or an empty text.
QString first_difference(const QImage& shot, const cv::Mat& saved, const QRectF& drawn,
                         const QRect& area) {
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            // A pixel whose centre lies on the picture's edge may show either side.
            if (!QRectF(drawn).adjusted(0.01, 0.01, -0.01, -0.01).contains(x + 0.5, y + 0.5))
                continue;
            const int px =
                static_cast<int>(std::floor((x + 0.5 - drawn.left()) * saved.cols / drawn.width()));
            const int py =
                static_cast<int>(std::floor((y + 0.5 - drawn.top()) * saved.rows / drawn.height()));
            if (px < 0 || py < 0 || px >= saved.cols || py >= saved.rows) continue;
            if (bgr_at(shot, x, y) != saved.at<cv::Vec3b>(py, px))
                return QString("widget (%1, %2), picture (%3, %4)").arg(x).arg(y).arg(px).arg(py);
        }
    return {};
}

// The view less the drop zone's rounded border, which the picture leaves.
QRect inner(const PreviewImage& image) {
    const int m = DropZone::RADIUS;
    return image.rect().adjusted(m, m, -m, -m);
}

}  // namespace

class TestLivePreview : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void shownIsSaved_data();
    void shownIsSaved();
};

void TestLivePreview::shownIsSaved_data() {
    QTest::addColumn<int>("dot");
    QTest::addColumn<QString>("palette");
    QTest::addColumn<QString>("dither");
    QTest::addColumn<QString>("size");
    // 206 x 143: no dot size below divides either side.
    QTest::newRow("dot 4, levels") << 4 << ""
                                   << "none"
                                   << "";
    QTest::newRow("dot 7, dithered levels") << 7 << ""
                                            << "floyd-steinberg"
                                            << "";
    QTest::newRow("dot 5, dithered palette") << 5 << "pico-8"
                                             << "bayer4"
                                             << "";
    QTest::newRow("dot 3, palette") << 3 << "pico-8"
                                    << "none"
                                    << "";
    QTest::newRow("dot 6, cut to 50 %") << 6 << ""
                                        << "atkinson"
                                        << "percent:50";
}

void TestLivePreview::shownIsSaved() {
    QFETCH(int, dot);
    QFETCH(QString, palette);
    QFETCH(QString, dither);
    QFETCH(QString, size);
    AppUnderTest u;
    write_bytes(u.dir / "photo.png", encode_png(photo_like(206, 143)));
    QVERIFY(u.open(u.dir / "photo.png"));
    u.convert();
    // The settings change live, without Convert.
    u.model().set_dot_size(dot);
    if (!palette.isEmpty()) u.model().choose_palette(palette.toStdString());
    u.model().choose_dither(dither.toStdString());
    if (!size.isEmpty()) u.model().choose_output_size(size.toStdString());
    QTRY_VERIFY_WITH_TIMEOUT(
        u.session().result() && !u.session().previewing() && !u.session().result_outdated(), 30000);
    QVERIFY(u.window->after_shown());
    PreviewImage& image = u.window->preview_pane().image();
    // Shown as its dot grid, not as a full-size picture.
    QVERIFY(image.texture().is_grid());
    QCOMPARE(image.texture().dot(), dot);

    const QString path = u.save();
    QVERIFY(!path.isEmpty());
    const cv::Mat saved = cv::imread(path.toStdString(), cv::IMREAD_COLOR);
    QCOMPARE(QSize(saved.cols, saved.rows), image.texture().size());

    // One to one, and enlarged by a whole and by a broken factor (one that
    // puts no pixel's centre on a dot's edge, where either dot is right).
    for (double zoom : {1.0, 3.0, 2.4}) {
        image.zoom_to(zoom, QPointF(image.width() / 2.0, image.height() / 2.0));
        QCOMPARE(image.zoom(), zoom);
        const QImage shot = image.grab().toImage();
        const QRect area = inner(image).intersected(image.picture_rect());
        const QString diff = first_difference(shot, saved, image.picture_rectf(), area);
        QVERIFY2(diff.isEmpty(), qPrintable(QString("zoom %1: %2").arg(zoom).arg(diff)));
    }

    // The split view's After half is the saved picture too.
    image.zoom_to(2.0, QPointF(image.width() / 2.0, image.height() / 2.0));
    u.window->preview_pane().set_split(true);
    QVERIFY(image.split());
    image.set_split_position(0.3);
    const QImage shot = image.grab().toImage();
    QRect right = inner(image).intersected(image.after_rectf().toAlignedRect());
    right.setLeft(image.divider_x() + 12);  // past the divider's grip
    const QString diff = first_difference(shot, saved, image.after_rectf(), right);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

int main(int argc, char** argv) {
    return run_app_test<TestLivePreview>(argc, argv);
}

#include "test_live_preview.moc"
