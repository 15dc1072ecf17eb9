// SPDX-License-Identifier: GPL-3.0-or-later
// What the preview and the player tell beside the picture: the names of the
// split view's halves, a GIF frame's number and time, and a video's sound
// that cannot be heard.
#include <QtTest>

#include "app_fixture.hpp"
#include "engine/formats/gif/gif_writer.hpp"
#include "engine/formats/png.hpp"
#include "support/fixtures.hpp"

using namespace tilvane;
using namespace tilvane::testing;

namespace {

const char* const LANGS[] = {"ja", "en", "zh_cn", "zh_tw", "ko", "es", "fr", "de", "pt"};

QString text(const char* key) {
    return QString::fromStdString(t(key));
}

// The mean brightness of a widget's pixels inside `box`, 0..255.
double brightness(const QImage& shot, const QRect& box) {
    double sum = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) sum += qGray(shot.pixel(x, y));
    return sum / (box.width() * box.height());
}

// Share of the pixels of `box` that are near white (the label's text).
double white_share(const QImage& shot, const QRect& box) {
    int white = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) white += qGray(shot.pixel(x, y)) > 200;
    return static_cast<double>(white) / (box.width() * box.height());
}

}  // namespace

class TestViewNotes : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void splitHalvesAreNamed_data();
    void splitHalvesAreNamed();
    void gifFrameNumberAndTime();
    void soundThatCannotBeHeardIsSaid();
};

void TestViewNotes::splitHalvesAreNamed_data() {
    QTest::addColumn<int>("grey");
    QTest::newRow("light picture") << 250;
    QTest::newRow("dark picture") << 5;
}

// Each half names itself in its top corner, in the window's language, and
// reads on a light picture as on a dark one.
void TestViewNotes::splitHalvesAreNamed() {
    QFETCH(int, grey);
    AppUnderTest u;
    u.window->resize(820, 696);
    write_bytes(u.dir / "flat.png", encode_png(cv::Mat(300, 400, CV_8UC3, cv::Scalar::all(grey))));
    QVERIFY(u.open(u.dir / "flat.png"));
    u.convert();
    PreviewImage& image = u.window->preview_pane().image();
    QVERIFY(image.half_label_rect(false).isEmpty());  // not split yet
    QTest::mouseClick(u.button("split"), Qt::LeftButton);
    QVERIFY(image.split());
    for (const char* lang : LANGS) {
        u.window->set_language(lang);
        QTest::qWait(0);
        const QRect before = image.half_label_rect(false), after = image.half_label_rect(true);
        QVERIFY2(!before.isEmpty() && !after.isEmpty(), lang);
        // Before top-left of the divider, After top-right; neither crosses it.
        QVERIFY2(before.right() < image.divider_x() && after.left() > image.divider_x(), lang);
        QVERIFY2(after.right() < image.width() && before.left() > 0, lang);
        QVERIFY2(before.top() < image.height() / 4 && after.top() < image.height() / 4, lang);
        // Wide enough for its words in this language.
        const QFont font = font_for(current_font, PreviewImage::HALF_LABEL_FONT, true);
        QVERIFY2(QFontMetrics(font).horizontalAdvance(text("after")) < after.width(), lang);
        QVERIFY2(QFontMetrics(font).horizontalAdvance(text("before")) < before.width(), lang);
        const QImage shot = image.grab().toImage();
        for (const QRect& box : {before, after}) {
            // A dark veil under light text, whatever the picture's grey.
            QVERIFY2(brightness(shot, box) < 160, lang);
            QVERIFY2(white_share(shot, box) > 0.03, lang);
        }
    }
    // A half dragged narrower than its name cuts the name at the divider:
    // beyond it the other half's picture shows as it does further down.
    image.set_split_position(0.03);
    const QImage shot = image.grab().toImage();
    const QRect before = image.half_label_rect(false);
    QVERIFY(before.right() > image.divider_x() + 8);
    const QRect beyond(image.divider_x() + 4, before.top(), before.right() - image.divider_x() - 4,
                       before.height());
    QCOMPARE(brightness(shot, beyond), brightness(shot, beyond.translated(0, 3 * before.height())));
    QTest::mouseClick(u.button("split"), Qt::LeftButton);
    QVERIFY(!image.split());
    QVERIFY(image.half_label_rect(true).isEmpty());
}

// Beside the frame number, the time the frame starts, in the language's
// number format; seeking moves both.
void TestViewNotes::gifFrameNumberAndTime() {
    AppUnderTest u;
    {
        GifStreamWriter writer(u.dir / "anim.gif", WriteMode::keep_existing);
        for (int i = 0; i < 40; ++i)
            writer.add_frame(cv::Mat(48, 64, CV_8UC3, cv::Scalar(6 * i, 100, 200 - 4 * i)), 30);
        writer.finish();
    }
    QVERIFY(u.open(u.dir / "anim.gif"));
    auto* seconds = u.find<QLabel>("frame_seconds");
    QVERIFY(seconds);
    QVERIFY(seconds->isVisible());
    QCOMPARE(u.label_text("time"), QString("1 / 40"));
    QCOMPARE(seconds->text(), QString::fromUtf8("· 0.00 s"));
    u.player().seek(11);
    QCOMPARE(u.label_text("time"), QString("12 / 40"));
    QCOMPARE(seconds->text(), QString::fromUtf8("· 0.33 s"));
    const struct {
        const char* lang;
        const char* text;
    } cases[] = {{"ja", "· 0.33秒"}, {"de", "· 0,33 s"},     {"fr", "· 0,33 s"},
                 {"ko", "· 0.33초"}, {"zh_tw", "· 0.33 秒"}, {"en", "· 0.33 s"}};
    for (const auto& c : cases) {
        u.window->set_language(c.lang);
        QCOMPARE(seconds->text(), QString::fromUtf8(c.text));
    }
    // The number, the time and the seek bar fit the row at the smallest window.
    u.window->resize(820, 696);
    QTest::qWait(0);
    QVERIFY(seconds->width() >= seconds->sizeHint().width());
    // A video has no frame time of its own.
    u.player().clear();
    QVERIFY(!seconds->isVisible());
}

// With no sound output on the system, a sound video says so when it plays;
// a silent one never does.
void TestViewNotes::soundThatCannotBeHeardIsSaid() {
    const bool missing = MediaPlayer::sound_device_missing();
    for (const char* name : {"s30.mp4", "silent.mp4"}) {
        AppUnderTest u;
        QVERIFY(u.open(QString(TILVANE_MEDIA_DIR "/") + name));
        auto* note = u.find<QLabel>("no_sound");
        QVERIFY(note);
        QVERIFY(!note->isVisible());  // nothing is said before it plays
        QTest::mouseClick(u.button("play"), Qt::LeftButton);
        QVERIFY(u.player().playing());
        const bool sound = std::string(name) == "s30.mp4";
        QCOMPARE(note->isVisible(), sound && missing);
        if (note->isVisible()) {
            for (const char* lang : LANGS) {
                u.window->set_language(lang);
                QCOMPARE(note->text(), text("no_sound"));
                QCOMPARE(note->toolTip(), text("no_sound_tip"));
            }
        }
        QTest::mouseClick(u.button("play"), Qt::LeftButton);
        u.player().clear();
        QVERIFY(!note->isVisible());
    }
}

int main(int argc, char** argv) {
    return run_app_test<TestViewNotes>(argc, argv);
}

#include "test_view_notes.moc"
