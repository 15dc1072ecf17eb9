// SPDX-License-Identifier: GPL-3.0-or-later
// Zoom, pan and the split comparison of the preview, checked on the pixels
// the widget draws and on the real window.
#include <QtTest>
#include <opencv2/imgcodecs.hpp>

#include "app_fixture.hpp"

using namespace tilvane;
using namespace tilvane::testing;

namespace {

// A picture whose every pixel differs from its neighbours.
QImage pattern(int w, int h) {
    QImage out(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out.setPixel(x, y, qRgb(x * 37 % 256, y * 53 % 256, (x ^ y) * 11 % 256));
    return out;
}

QImage flat(int w, int h, QColor c) {
    QImage out(w, h, QImage::Format_RGB32);
    out.fill(c);
    return out;
}

// A picture widget of its own, on screen at `size`.
struct View {
    QWidget host;
    PreviewImage* image;
    explicit View(QSize size, const QImage& picture = {}) {
        host.resize(size);
        image = new PreviewImage(&host);
        image->setGeometry(QRect(QPoint(0, 0), size));
        if (!picture.isNull()) image->set_texture(picture);
        host.show();
        (void)QTest::qWaitForWindowExposed(&host);
    }
    QImage grab() const { return image->grab().toImage(); }
    QPointF centre() const { return QPointF(image->width() / 2.0, image->height() / 2.0); }
};

void send_mouse(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButtons buttons) {
    QMouseEvent e(type, pos, w->mapToGlobal(pos), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

void drag(QWidget* w, QPointF from, QPointF to) {
    send_mouse(w, QEvent::MouseButtonPress, from, Qt::LeftButton);
    send_mouse(w, QEvent::MouseMove, (from + to) / 2, Qt::LeftButton);
    send_mouse(w, QEvent::MouseMove, to, Qt::LeftButton);
    send_mouse(w, QEvent::MouseButtonRelease, to, Qt::NoButton);
}

void wheel(QWidget* w, QPointF pos, int delta) {
    QWheelEvent e(pos, w->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

}  // namespace

class TestPreviewZoom : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void fitAndActualSizeAreExact_data();
    void fitAndActualSizeAreExact();
    void enlargedPixelsAreFlatSquares();
    void zoomStaysWithinItsLimits();
    void wheelKeepsThePointUnderThePointer_data();
    void wheelKeepsThePointUnderThePointer();
    void dragPansAndStopsAtTheEdges();
    void newPictureOfAnotherSizeIsFitted();
    void splitShowsBeforeLeftAndAfterRight();
    void splitFitsAnAfterOfAnotherShape();
    void windowKeepsTheViewAcrossBeforeAndAfter();
    void windowSplitButtonAndKeys();
    void viewRowFitsEveryLanguage_data();
    void viewRowFitsEveryLanguage();
};

void TestPreviewZoom::fitAndActualSizeAreExact_data() {
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QRect>("fitted");
    // Smaller than the view: fitting enlarges; larger: fitting reduces.
    QTest::newRow("small") << QSize(100, 50) << QRect(0, 50, 400, 200);
    QTest::newRow("large") << QSize(1200, 1500) << QRect(80, 0, 240, 300);
}

void TestPreviewZoom::fitAndActualSizeAreExact() {
    QFETCH(QSize, picture);
    QFETCH(QRect, fitted);
    const QImage texture = pattern(picture.width(), picture.height());
    View v(QSize(400, 300), texture);
    QVERIFY(v.image->fitted());
    QCOMPARE(v.image->picture_rect(), fitted);
    QCOMPARE(v.image->zoom(), fitted.width() / double(picture.width()));

    v.image->show_actual_size();
    QVERIFY(!v.image->fitted());
    QCOMPARE(v.image->zoom(), 1.0);
    const QRect r = v.image->picture_rect();
    QCOMPARE(r.size(), picture);
    // Centred on the view; every visible picture pixel is on screen unchanged.
    QVERIFY(std::abs(r.center().x() - 200) <= 1 && std::abs(r.center().y() - 150) <= 1);
    const QImage shown = v.grab();
    const QRect inside = r.intersected(QRect(10, 10, 380, 280));
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            QCOMPARE(shown.pixel(x, y), texture.pixel(x - r.left(), y - r.top()));

    v.image->fit();
    QCOMPARE(v.image->picture_rect(), fitted);
}

void TestPreviewZoom::enlargedPixelsAreFlatSquares() {
    QImage two(2, 2, QImage::Format_RGB32);
    const QRgb colors[4] = {qRgb(250, 10, 10), qRgb(10, 250, 10), qRgb(10, 10, 250),
                            qRgb(240, 240, 20)};
    for (int i = 0; i < 4; ++i) two.setPixel(i % 2, i / 2, colors[i]);
    View v(QSize(100, 100), two);
    v.image->zoom_to(8.0, v.centre());
    QCOMPARE(v.image->zoom(), 8.0);
    const QRect r = v.image->picture_rect();
    QCOMPARE(r, QRect(42, 42, 16, 16));
    const QImage shown = v.grab();
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            QCOMPARE(shown.pixel(r.left() + x, r.top() + y), colors[(y / 8) * 2 + x / 8]);
    // Nothing of the picture outside its squares.
    for (QPoint outside : {QPoint(41, 41), QPoint(58, 50), QPoint(50, 58)})
        for (QRgb c : colors) QVERIFY(shown.pixel(outside) != c);
}

void TestPreviewZoom::zoomStaysWithinItsLimits() {
    View v(QSize(400, 300), pattern(800, 600));
    for (int i = 0; i < 40; ++i) v.image->zoom_in();
    QCOMPARE(v.image->zoom(), PreviewImage::MAX_ZOOM);
    for (int i = 0; i < 40; ++i) v.image->zoom_out();
    QVERIFY(v.image->fitted());
    QCOMPARE(v.image->picture_rect(), QRect(0, 0, 400, 300));
    // A picture smaller than the view goes down to 1:1, not below.
    v.image->set_texture(pattern(40, 30));
    for (int i = 0; i < 40; ++i) v.image->zoom_out();
    QCOMPARE(v.image->zoom(), 1.0);
    QCOMPARE(v.image->picture_rect().size(), QSize(40, 30));
}

void TestPreviewZoom::wheelKeepsThePointUnderThePointer_data() {
    QTest::addColumn<QPointF>("pointer");
    QTest::addColumn<int>("delta");
    QTest::newRow("in at the centre") << QPointF(200, 150) << 120;
    QTest::newRow("in near a corner") << QPointF(60, 40) << 120;
    QTest::newRow("two notches in") << QPointF(310, 90) << 240;
    QTest::newRow("out") << QPointF(280, 180) << -120;
}

void TestPreviewZoom::wheelKeepsThePointUnderThePointer() {
    QFETCH(QPointF, pointer);
    QFETCH(int, delta);
    View v(QSize(400, 300), pattern(200, 100));
    v.image->zoom_to(4.0, v.centre());  // larger than the view both ways
    const QPointF under = v.image->to_picture(pointer);
    wheel(v.image, pointer, delta);
    QCOMPARE(v.image->zoom(), 4.0 * std::pow(PreviewImage::ZOOM_STEP, delta / 120.0));
    const QPointF now = v.image->to_widget(under);
    QVERIFY2(QLineF(now, pointer).length() <= 1.0,
             qPrintable(QString("%1,%2").arg(now.x()).arg(now.y())));
}

void TestPreviewZoom::dragPansAndStopsAtTheEdges() {
    View v(QSize(400, 300), pattern(200, 100));
    // A fitted picture does not move.
    QVERIFY(!v.image->pannable());
    drag(v.image, QPointF(200, 150), QPointF(260, 190));
    QCOMPARE(v.image->picture_rect(), QRect(0, 50, 400, 200));

    v.image->zoom_to(4.0, v.centre());
    QVERIFY(v.image->pannable());
    QCOMPARE(v.image->cursor().shape(), Qt::OpenHandCursor);
    QCOMPARE(v.image->picture_rect(), QRect(-200, -50, 800, 400));
    drag(v.image, QPointF(200, 150), QPointF(230, 140));
    QCOMPARE(v.image->picture_rect(), QRect(-170, -60, 800, 400));
    // Far past the edges: the picture's corner stops at the view's.
    drag(v.image, QPointF(100, 100), QPointF(1900, 1900));
    QCOMPARE(v.image->picture_rect().topLeft(), QPoint(0, 0));
    drag(v.image, QPointF(300, 250), QPointF(-1900, -1900));
    QCOMPARE(v.image->picture_rect().bottomRight(), QPoint(399, 299));
    // The keys' zoom goes about the view's centre and keeps the edges covered.
    v.image->zoom_out();
    QCOMPARE(v.image->picture_rect().bottomRight(), QPoint(399, 299));
}

void TestPreviewZoom::newPictureOfAnotherSizeIsFitted() {
    View v(QSize(400, 300), pattern(200, 100));
    v.image->zoom_to(4.0, QPointF(100, 100));
    const QRect zoomed = v.image->picture_rect();
    // A frame of the same size (the next frame of a clip) keeps the view.
    v.image->set_texture(pattern(200, 100).mirrored());
    QCOMPARE(v.image->picture_rect(), zoomed);
    v.image->set_texture(pattern(300, 100));
    QVERIFY(v.image->fitted());
    QCOMPARE(v.image->picture_rect(), QRect(0, 83, 400, 133));
}

void TestPreviewZoom::splitShowsBeforeLeftAndAfterRight() {
    const QColor red(220, 20, 20), blue(20, 20, 220);
    // "After" at half the size, as with an output size set.
    const QImage before = flat(200, 100, red), after = flat(100, 50, blue);
    View v(QSize(400, 300), before);
    QVERIFY(!v.image->can_split());
    v.image->set_split(true);
    QVERIFY(!v.image->split());  // nothing to compare yet
    v.image->set_comparison(before, after);
    v.image->zoom_to(3.0, v.centre());  // wider than the view
    const QRect view = v.image->picture_rect();
    v.image->set_split(true);
    QVERIFY(v.image->split());
    QCOMPARE(v.image->picture_rect(), view);  // same place on screen
    QCOMPARE(v.image->divider_x(), 200);
    QImage shown = v.grab();
    QCOMPARE(shown.pixelColor(150, 150), red);
    QCOMPARE(shown.pixelColor(196, 100), red);  // beside the line, above its grip
    QCOMPARE(shown.pixelColor(204, 100), blue);
    QCOMPARE(shown.pixelColor(350, 200), blue);
    QCOMPARE(v.image->cursor().shape(), Qt::OpenHandCursor);

    // The divider follows a drag that starts on it; elsewhere a drag pans.
    drag(v.image, QPointF(201, 150), QPointF(100, 150));
    QCOMPARE(v.image->divider_x(), 100);
    QCOMPARE(v.image->picture_rect(), view);
    shown = v.grab();
    QCOMPARE(shown.pixelColor(50, 150), red);
    QCOMPARE(shown.pixelColor(150, 150), blue);
    drag(v.image, QPointF(300, 150), QPointF(280, 150));
    QCOMPARE(v.image->divider_x(), 100);
    QCOMPARE(v.image->picture_rect(), view.translated(-20, 0));

    // No "after" any more: the split ends.
    QSignalSpy ended(v.image, &PreviewImage::splitChanged);
    v.image->set_comparison(before, {});
    QVERIFY(!v.image->split());
    QCOMPARE(ended.count(), 1);
    QCOMPARE(v.grab().pixelColor(300, 150), red);
}

namespace {

// The lengths of the runs of greener than blue and bluer than green along a
// row or column of `shown`, between `from` and `to` (exclusive), the partial
// runs at the ends left out.
std::vector<int> runs(const QImage& shown, QPoint from, QPoint to) {
    const QPoint step((to.x() > from.x()) - (to.x() < from.x()),
                      (to.y() > from.y()) - (to.y() < from.y()));
    std::vector<int> out;
    int length = 0;
    bool whole = false;
    for (QPoint at = from + step; at != to; at += step) {
        ++length;
        const auto greener = [&](QPoint p) {
            const QColor c = shown.pixelColor(p);
            return c.green() > c.blue();
        };
        if (greener(at) != greener(at - step)) {
            if (whole) out.push_back(length);
            whole = true;
            length = 0;
        }
    }
    return out;
}

}  // namespace

void TestPreviewZoom::splitFitsAnAfterOfAnotherShape() {
    // A 451 x 300 photo whose output is 320 x 320: "after" is the centre of
    // the source, cut square. Checks of 32 output pixels show its dots.
    const QColor red(220, 20, 20), blue(20, 20, 220), green(20, 200, 20);
    QImage after(320, 320, QImage::Format_RGB32);
    for (int y = 0; y < 320; ++y)
        for (int x = 0; x < 320; ++x)
            after.setPixelColor(x, y, (x / 32 + y / 32) % 2 ? blue : green);
    const QImage before = flat(451, 300, red);
    View v(QSize(451, 300), before);
    v.image->set_comparison(before, after);
    v.image->set_split(true);
    QCOMPARE(v.image->after_rectf(), QRectF(75.5, 0, 300, 300));
    v.image->set_split_position(0.2);
    const QImage shown = v.grab();
    // Reduced smoothly, so a channel may be off by one.
    const auto is_after = [&](int x, int y) {
        const QColor c = shown.pixelColor(x, y);
        return c.alpha() == 255 && c.red() < 40 && (c.blue() > 150 || c.green() > 150);
    };
    QCOMPARE(shown.pixelColor(40, 150), red);
    // Beside "after", where stretching would have put it, nothing is drawn.
    QVERIFY(is_after(120, 150) && is_after(370, 150));
    QVERIFY(!is_after(380, 150) && !is_after(430, 150));
    // Its checks are square: 30 screen pixels each way.
    for (const auto& line : {runs(shown, QPoint(100, 45), QPoint(376, 45)),
                             runs(shown, QPoint(300, 3), QPoint(300, 297))}) {
        QVERIFY(line.size() >= 7);
        for (int length : line)
            QVERIFY2(std::abs(length - 30) <= 1, qPrintable(QString::number(length)));
    }
}

namespace {

// A still in the window, converted at half its size so "before" and "after"
// differ in pixels.
void open_and_convert(AppUnderTest& u, const TempDir& dir) {
    const auto path = dir / "photo.png";
    QVERIFY(cv::imwrite(path.string(), photo_like(240, 160)));
    QVERIFY(u.open(path));
    u.model().choose_output_size("percent:50");
    u.convert();
    QVERIFY(u.window->after_shown());
}

}  // namespace

void TestPreviewZoom::windowKeepsTheViewAcrossBeforeAndAfter() {
    TempDir dir;
    AppUnderTest u;
    open_and_convert(u, dir);
    PreviewImage& image = u.window->preview_pane().image();
    QCOMPARE(u.window->preview_pane().shown_texture().size(), QSize(120, 80));
    image.zoom_to(12.0, QPointF(40, 60));  // larger than the view
    const QRect view = image.picture_rect();
    const QPointF corner = image.to_picture(QPointF(0, 0));
    QTest::mouseClick(u.button("before"), Qt::LeftButton);
    QCOMPARE(u.window->preview_pane().shown_texture().size(), QSize(240, 160));
    QCOMPARE(image.picture_rect(), view);
    QCOMPARE(image.to_picture(QPointF(0, 0)), corner * 2);
    QTest::mouseClick(u.button("after"), Qt::LeftButton);
    QCOMPARE(image.picture_rect(), view);
    QCOMPARE(image.to_picture(QPointF(0, 0)), corner);
}

void TestPreviewZoom::windowSplitButtonAndKeys() {
    TempDir dir;
    AppUnderTest u;
    auto* split = u.button("split");
    QVERIFY(split);
    QVERIFY(!split->isEnabled());
    open_and_convert(u, dir);
    QVERIFY(split->isEnabled());
    PreviewPane& pane = u.window->preview_pane();
    QTest::mouseClick(split, Qt::LeftButton);
    QVERIFY(pane.split());
    QCOMPARE(split->background_color(), C_ACCENT);
    // The left half shows the source, the right half the converted picture.
    PreviewImage& image = pane.image();
    const QImage before = u.session().document()->display;
    const QImage after = u.session().result()->display.to_image();
    QVERIFY(before.size() != after.size());
    const QImage shown = image.grab().toImage();
    const int y = image.height() / 2, quarter = image.width() / 4;
    auto shows = [&](const QImage& picture, int x) {
        // Split views are laid out by the source picture.
        const QPointF at = image.to_picture(QPointF(x, y));
        const QColor want =
            picture.pixelColor(static_cast<int>(at.x() * picture.width() / before.width()),
                               static_cast<int>(at.y() * picture.height() / before.height()));
        const QColor got = shown.pixelColor(x, y);
        return std::abs(want.red() - got.red()) + std::abs(want.green() - got.green()) +
                   std::abs(want.blue() - got.blue()) <
               40;
    };
    QVERIFY(shows(before, quarter));
    QVERIFY(shows(after, 3 * quarter));

    // Keys zoom about the centre; Ctrl+0 fits again, Ctrl+1 is 1:1.
    QTest::keyClick(u.window.get(), Qt::Key_Plus, Qt::ControlModifier);
    QVERIFY(!image.fitted());
    QTest::keyClick(u.window.get(), Qt::Key_1, Qt::ControlModifier);
    QCOMPARE(image.zoom(), 1.0);
    QCOMPARE(u.button("zoom")->text(), QString("100%"));
    QTest::keyClick(u.window.get(), Qt::Key_0, Qt::ControlModifier);
    QVERIFY(image.fitted());

    // Before or After ends the split; a new source makes it unavailable.
    QTest::mouseClick(u.button("before"), Qt::LeftButton);
    QVERIFY(!pane.split());
    QTest::mouseClick(split, Qt::LeftButton);
    QVERIFY(pane.split());
    const auto other = dir / "other.png";
    QVERIFY(cv::imwrite(other.string(), photo_like(90, 60, 2)));
    QVERIFY(u.open(other));
    QVERIFY(!pane.split());
    QVERIFY(!split->isEnabled());
}

void TestPreviewZoom::viewRowFitsEveryLanguage_data() {
    QTest::addColumn<QString>("lang");
    for (const auto& l : languages()) {
        const QString code = QString::fromUtf8(l.code.data(), int(l.code.size()));
        QTest::newRow(qPrintable(code)) << code;
    }
}

void TestPreviewZoom::viewRowFitsEveryLanguage() {
    QFETCH(QString, lang);
    AppUnderTest u;
    u.window->set_language(lang);
    u.window->resize(MainWindow::MIN_SIZE);
    QTest::qWait(0);
    QCOMPARE(u.window->size(), MainWindow::MIN_SIZE);
    StyledButton* zoom = u.button("zoom");
    StyledButton* split = u.button("split");
    // The widest zoom text and the split text, whole on their buttons.
    u.window->preview_pane().show_texture(pattern(40, 30));
    QTest::qWait(0);
    QVERIFY(zoom->isVisible() && split->isVisible());
    zoom->setText("3200%");
    for (StyledButton* b : {zoom, split}) {
        QVERIFY2(QFontMetrics(b->font()).horizontalAdvance(b->text()) <= b->text_rect().width(),
                 qPrintable(b->text()));
    }
    const QRect pane(u.window->preview_pane().mapTo(u.window.get(), QPoint(0, 0)),
                     u.window->preview_pane().size());
    const QRect zoom_at(zoom->mapTo(u.window.get(), QPoint(0, 0)), zoom->size());
    const QRect split_at(split->mapTo(u.window.get(), QPoint(0, 0)), split->size());
    QVERIFY(pane.contains(zoom_at) && pane.contains(split_at));
    QVERIFY(!zoom_at.intersects(split_at));
    QVERIFY(u.find("preview")->parentWidget()->height() > 300);  // the picture keeps its room
}

int main(int argc, char** argv) {
    return tilvane::testing::run_app_test<TestPreviewZoom>(argc, argv);
}

#include "test_preview_zoom.moc"
