// SPDX-License-Identifier: GPL-3.0-or-later
// The window under the keyboard and over a playing video: video frames drawn
// on the picture (so dialogs and the drag overlay stay above them), the
// Before/After keys beside a working Tab, the focus order of the panel and
// the colour level read as levels per channel.
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>
#include <QtTest>
#include <opencv2/imgcodecs.hpp>

#include "app_fixture.hpp"

using namespace tilvane;
using namespace tilvane::testing;

namespace {

// A frame as the toolkit's player hands it over, of one colour.
QVideoFrame video_frame(QSize size, QColor colour) {
    QVideoFrame frame(QVideoFrameFormat(size, QVideoFrameFormat::Format_BGRX8888));
    if (!frame.map(QVideoFrame::WriteOnly)) return {};
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<uchar*>(frame.bits(0) + y * frame.bytesPerLine(0));
        for (int x = 0; x < size.width(); ++x) {
            row[4 * x] = static_cast<uchar>(colour.blue());
            row[4 * x + 1] = static_cast<uchar>(colour.green());
            row[4 * x + 2] = static_cast<uchar>(colour.red());
            row[4 * x + 3] = 255;
        }
    }
    frame.unmap();
    return frame;
}

QColor shown_colour(AppUnderTest& u) {
    const QImage t = u.window->preview_pane().shown_texture();
    return t.isNull() ? QColor() : t.pixelColor(t.width() / 2, t.height() / 2);
}

void activate(AppUnderTest& u) {
    u.window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(u.window.get()));
}

}  // namespace

class TestWindowInput : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void soundVideoIsDrawnOnThePicture();
    void tabMovesFocusAndBSwitchesBeforeAfter();
    void colourLevelShowsLevelsPerChannel_data();
    void colourLevelShowsLevelsPerChannel();
    void customEntriesTakeTheCursor();
    void zoomOnlyForPictures();
};

void TestWindowInput::soundVideoIsDrawnOnThePicture() {
    AppUnderTest u;
    MediaPlayer& player = u.player();
    const QColor first(10, 200, 10), played(200, 10, 10), late(10, 10, 200), sought(200, 200, 10);
    QImage still(64, 48, QImage::Format_RGB32);
    still.fill(first);
    player.show_video(str(u.dir / "clip.mp4"), true, still, 3);
    QCOMPARE(player.mode(), MediaPlayer::Mode::sound_video);
    player.play();
    QVERIFY(player.playing());
    // No native window anywhere in the window: a video output of its own
    // would lie above every dialog and the drag overlay.
    for (QWidget* w : u.window->findChildren<QWidget*>())
        QVERIFY2(!w->testAttribute(Qt::WA_NativeWindow), qPrintable(w->objectName()));
    player.video_sink()->setVideoFrame(video_frame(QSize(64, 48), played));
    QCOMPARE(shown_colour(u), played);
    QVERIFY(u.window->preview_pane().image().isVisible());

    // Held (a converted frame shown instead), a late frame stays away.
    player.hold();
    player.video_sink()->setVideoFrame(video_frame(QSize(64, 48), late));
    QCOMPARE(shown_colour(u), played);
    // Paused, a seek shows the frame it moves to, once.
    player.seek(1);
    player.video_sink()->setVideoFrame(video_frame(QSize(64, 48), sought));
    QCOMPARE(shown_colour(u), sought);
    player.video_sink()->setVideoFrame(video_frame(QSize(64, 48), late));
    QCOMPARE(shown_colour(u), sought);

    // A dialog opened over the paused video is the widget under its own
    // buttons, and a drag over the window shows the overlay on top.
    QTest::mouseClick(u.button("palette"), Qt::LeftButton);
    Popup* dialog = nullptr;
    for (Popup* p : u.window->findChildren<Popup*>())
        if (p->isVisible()) dialog = p;
    QVERIFY(dialog);
    const QPoint centre = dialog->panel()->mapTo(u.window.get(), dialog->panel()->rect().center());
    QWidget* top = u.window->childAt(centre);
    QVERIFY(top && (top == dialog->panel() || dialog->panel()->isAncestorOf(top)));
    u.dismiss_dialogs();
}

void TestWindowInput::tabMovesFocusAndBSwitchesBeforeAfter() {
    AppUnderTest u;
    activate(u);
    const auto path = u.dir / "photo.png";
    QVERIFY(cv::imwrite(path.string(), photo_like(60, 40)));
    QVERIFY(u.open(path));
    u.convert();
    QVERIFY(u.window->after_shown());
    const QImage after = u.session().result()->display.to_image(),
                 before = u.session().document()->display;
    PreviewPane& pane = u.window->preview_pane();

    // Tab and Shift+Tab walk between the width and height fields; the
    // picture stays.
    u.selector("output_size")->choose(std::string(CUSTOM_SIZE_KEY));
    StyledTextInput* width = u.field("custom_width");
    StyledTextInput* height = u.field("custom_height");
    QCOMPARE(QApplication::focusWidget(), width);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), height);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), width);
    QCOMPARE(pane.image().texture(), after);
    // A letter typed into a field is the field's.
    QTest::keyClick(width, Qt::Key_B);
    QCOMPARE(pane.image().texture(), after);

    // Elsewhere B and the backquote switch between Before and After.
    u.button("convert")->setFocus();
    for (auto key : {Qt::Key_B, Qt::Key_QuoteLeft}) {
        QTest::keyClick(u.window.get(), key);
        QCOMPARE(pane.image().texture(), before);
        QTest::keyClick(u.window.get(), key);
        QCOMPARE(pane.image().texture(), after);
    }
    QVERIFY(u.button("before")->toolTip().contains("B"));

    // The panel's focus order reads down the rows.
    QWidget* at = u.find("open");
    QStringList order;
    for (int i = 0; i < 12; ++i) {
        do {
            at = at->nextInFocusChain();
        } while (!(at->focusPolicy() & Qt::TabFocus) || !at->isEnabled() || !at->isVisible());
        order << at->objectName();
    }
    const QStringList want = {"recent_files", "dot_size",     "dot_color",
                              "color_level",  "palette",      "color_adjust",
                              "output_size",  "custom_width", "custom_height"};
    QCOMPARE(order.mid(0, want.size()), want);
}

void TestWindowInput::colourLevelShowsLevelsPerChannel_data() {
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("kept");
    QTest::newRow("many") << "color_many"
                          << ""
                          << "24"
                          << "color_many";
    QTest::newRow("standard") << "color_standard"
                              << ""
                              << "16"
                              << "color_standard";
    QTest::newRow("few") << "color_few"
                         << ""
                         << "10"
                         << "color_few";
    QTest::newRow("custom 16") << "custom"
                               << "16"
                               << "16"
                               << "custom:17";
    QTest::newRow("custom 4: the fewest") << "custom"
                                          << "4"
                                          << "6"
                                          << "custom:50";
    QTest::newRow("custom 129: the most") << "custom"
                                          << "129"
                                          << "129"
                                          << "custom:2";
    QTest::newRow("custom 200 in range") << "custom"
                                         << "200"
                                         << "129"
                                         << "custom:2";
    // No divisor gives 100 levels exactly: the nearest one in force shows.
    QTest::newRow("custom 100 snaps") << "custom"
                                      << "100"
                                      << "86"
                                      << "custom:3";
}

void TestWindowInput::colourLevelShowsLevelsPerChannel() {
    QFETCH(QString, choice);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(QString, kept);
    AppUnderTest u;
    StyledTextInput* field = u.field("custom_level");
    u.selector("color_level")->choose(choice.toStdString());
    if (!typed.isEmpty()) {
        field->setText(typed);
        Q_EMIT field->editingFinished();
    }
    QCOMPARE(field->text(), shown);
    QCOMPARE(QString::fromStdString(u.model().settings().filter.color_level), kept);
}

void TestWindowInput::customEntriesTakeTheCursor() {
    AppUnderTest u;
    activate(u);
    struct Case {
        const char* selector;
        std::string key;
        const char* field;
    };
    for (const Case& c : {Case{"color_level", "custom", "custom_level"},
                          Case{"output_size", std::string(CUSTOM_PERCENT_KEY), "custom_percent"},
                          Case{"output_size", std::string(CUSTOM_SIZE_KEY), "custom_width"}}) {
        u.button("convert")->setFocus();
        u.selector(c.selector)->choose(c.key);
        QCOMPARE(QApplication::focusWidget(), u.field(c.field));
    }
}

void TestWindowInput::zoomOnlyForPictures() {
    AppUnderTest u;
    StyledButton* zoom = u.button("zoom");
    QImage still(64, 48, QImage::Format_RGB32);
    still.fill(Qt::gray);
    u.player().show_video(str(u.dir / "clip.mp4"), false, still, 2);
    PreviewImage& image = u.window->preview_pane().image();
    QVERIFY(image.has_texture());
    QVERIFY(!zoom->isVisible());
    image.zoom_in();
    QVERIFY(image.fitted());
    QTest::keyClick(u.window.get(), Qt::Key_Plus, Qt::ControlModifier);
    QVERIFY(image.fitted());
    // A picture zooms again.
    u.player().clear();
    u.window->preview_pane().show_texture(still);
    QVERIFY(zoom->isVisible());
    image.zoom_in();
    QVERIFY(!image.fitted());
}

int main(int argc, char** argv) {
    return tilvane::testing::run_app_test<TestWindowInput>(argc, argv);
}

#include "test_window_input.moc"
