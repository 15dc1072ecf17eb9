// SPDX-License-Identifier: GPL-3.0-or-later
// The whole road through the real window: take a file in, convert it,
// compare, play, save, and export a video as a GIF; and what goes wrong on
// the way.
#include <optional>
#include <set>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "app/views/gif_export_dialog.hpp"
#include "app/views/message_dialogs.hpp"
#include "app_fixture.hpp"
#include "engine/filter/palette.hpp"
#include "engine/formats/file_io.hpp"
#include "engine/formats/gif/gif_reader.hpp"
#include "engine/formats/gif/gif_writer.hpp"
#include "engine/formats/png.hpp"
#include "engine/formats/still_image.hpp"
#include "engine/runs/gif_conversion.hpp"
#include "engine/runs/video_conversion.hpp"
#include "support/run_process.hpp"
#include "widgets/display_texture.hpp"
#include "widgets/preview.hpp"

using namespace tilvane;
using tilvane::testing::AppUnderTest;
using tilvane::testing::str;
namespace fs = std::filesystem;

namespace {

// The separator is glued to TILVANE_MEDIA_DIR as adjacent string literals, so that macro has to
// expand to a quoted string and not to an expression.
QString media(const char* name) {
    return QString(TILVANE_MEDIA_DIR "/") + name;
}

// The error code is taken and ignored, so a failed removal does not throw out of init(); it would
// show later as an unexpected file name or a leftover file. A plain file at this path is removed
// as well as a folder.
void clear_downloads() {
    std::error_code ec;
    fs::remove_all(tilvane::testing::downloads(), ec);
}

// A 40x30 picture with a transparent quarter, written as PNG.
fs::path transparent_png(const fs::path& dir, const char* name) {
    // cv::Mat takes rows before columns, so 30, 40 makes a picture 40 wide and 30 high. The tests
    // rely on these numbers: a source width of 40, and 20 x 15 after a conversion at 50 percent.
    cv::Mat img(30, 40, CV_8UC4, cv::Scalar(40, 90, 200, 255));
    // Clears colour and alpha together in the top left 20 x 15 pixels, 300 of 1200, which is the
    // transparent quarter.
    img(cv::Rect(0, 0, 20, 15)).setTo(cv::Scalar::all(0));
    tilvane::testing::write_bytes(dir / name, encode_png(img));
    return dir / name;
}

fs::path three_frame_gif(const fs::path& dir) {
    tilvane::testing::GifSpec layout{8, 8, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, {}};
    const int delays[] = {5, 20, 10};
    for (int i = 0; i < 3; ++i)
        layout.frames.push_back(
            {0, 0, 8, 8, std::vector<unsigned char>(64, i), {}, 1, -1, delays[i]});
    tilvane::testing::write_bytes(dir / "anim.gif", tilvane::testing::make_gif(layout));
    return dir / "anim.gif";
}

// The short wait runs the event loop, so pending layout and painting are done before the picture
// is taken. The result of save() is not looked at: the grabs are for looking at, and a folder that
// cannot be written does not fail a test.
void grab(QWidget* window, const char* name) {
    QTest::qWait(20);
    window->grab().save(QStringLiteral(TILVANE_GRAB_DIR "/road_") + name + ".png");
}

// A still result's full-size picture.
std::optional<cv::Mat> still_result(AppUnderTest& u) {
    // Gives nothing both when there is no result and when the result is a file, as it is for a GIF
    // or a video, so a caller's QVERIFY on it covers both cases.
    const auto& r = u.session().result();
    if (!r || !r->is_still()) return std::nullopt;
    return r->still_picture();
}

}  // namespace

// The tests build their own window with AppUnderTest but share the downloads folder, and some also
// look into OUTPUT_DIR. They wait on signals and timeouts of real runs, so they must not run side
// by side with another process that uses the same folders. A function ending in _data supplies the
// rows for the test of the same name.
class TestRoad : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    // Qt Test calls this before each test function and again before each data row. Without it a
    // file left by an earlier test would shift the expected names, as cat_dot.png would become
    // cat_dot(2).png.
    void init() { clear_downloads(); }
    void stillImageConvertCompareSave();
    void stillWithAPalette();
    void animatedGif();
    void videoWithAndWithoutSound();
    void exportDialog();
    void exportCancelStopsTheExport();
    void rejectedFileChangesNothing();
    void gifsTakeTheCommandLinesLimits();
    void damagedStillIsRefused_data();
    void damagedStillIsRefused();
    void failedVideoRunSaysWhy();
    void tinyVideoSizeIsRaised();
    void staleResultIsDropped();
    void failedSaveSaysWhyAndKeepsResult();
    void seekByDragging();
    void liveVideoFrameFollowsSettingsAndPosition();
    void longGifPlaysFromItsFile();
    void gifPlaysWithRoomForOneFrameAhead();
    void timeLabelFollowsTheMedia();
    void closeDuringRun();
    void runCanBeCancelled_data();
    void runCanBeCancelled();
    void outdatedResultIsMarkedAndSaveConvertsFirst_data();
    void outdatedResultIsMarkedAndSaveConvertsFirst();
    void stillSaveWritesTheSettingsOnScreen();
};

void TestRoad::stillImageConvertCompareSave() {
    AppUnderTest u;
    const fs::path png = transparent_png(u.dir.path(), "cat.png");
    QVERIFY(u.open(png));
    QCOMPARE(u.label_text("file_name"), QString("cat.png"));
    QCOMPARE(u.session().document()->still.channels(), 4);
    QVERIFY(!u.window->preview_pane().shown_texture().isNull());
    QVERIFY(u.button("before")->isEnabled());
    QVERIFY(!u.button("save")->isEnabled());
    QCOMPARE(u.model().source_width(), 40);

    // Half of 40 x 30 is 20 x 15. The different size also lets the checks below tell which picture
    // the preview holds, by its dimensions alone.
    u.selector("output_size")->choose("percent:50");
    u.convert();
    const auto result = still_result(u);
    QVERIFY(result);
    QCOMPARE(result->size(), cv::Size(20, 15));
    QCOMPARE(result->channels(), 4);
    QVERIFY(u.button("save")->isEnabled());
    QCOMPARE(u.button("after")->background_color(), C_ACCENT);

    // Both buttons are pressed in turn because the result is already on screen after a conversion;
    // going to the source and back shows that each button really changes the texture.
    QTest::mouseClick(u.button("before"), Qt::LeftButton);
    QCOMPARE(u.window->preview_pane().shown_texture().size(), QSize(40, 30));
    QCOMPARE(u.button("before")->background_color(), C_ACCENT);
    QTest::mouseClick(u.button("after"), Qt::LeftButton);
    QCOMPARE(u.window->preview_pane().shown_texture().size(), QSize(20, 15));
    grab(u.window.get(), "still_after");

    // Save twice: the second takes the next free name; alpha is kept.
    QCOMPARE(u.save(), str(tilvane::testing::downloads() / "cat_dot.png"));
    QVERIFY(u.popup("saved"));
    QCOMPARE(u.popup("saved")->findChild<QLabel*>("saved_path")->text(),
             str(tilvane::testing::downloads() / "cat_dot.png"));
    u.dismiss_dialogs();
    QCOMPARE(u.save(), str(tilvane::testing::downloads() / "cat_dot(2).png"));
    grab(u.window.get(), "saved_popup");
    const auto saved = load_image(tilvane::testing::downloads() / "cat_dot.png");
    QVERIFY(saved);
    QCOMPARE(saved->channels(), 4);
    // NORM_INF is the largest difference in any channel of any pixel, so zero means that the saved
    // file matches the result exactly, alpha included.
    QCOMPARE(cv::norm(*saved, *result, cv::NORM_INF), 0.0);
}

void TestRoad::stillWithAPalette() {
    AppUnderTest u;
    cv::Mat img(32, 48, CV_8UC3);
    // The upper bound of randu is exclusive, so the channels cover 0 to 255. Noise brings in many
    // colours outside the palette, which a picture of few flat colours might not.
    cv::randu(img, 0, 256);
    tilvane::testing::write_bytes(u.dir / "noise.png", encode_png(img));
    QVERIFY(u.open(u.dir / "noise.png"));
    u.model().choose_palette("pico-8");
    u.model().choose_dither("bayer4");
    u.convert();
    const auto result = still_result(u);
    QVERIFY(result);
    const auto& colors = find_builtin_palette("pico-8")->colors;
    // Reading the pixels as Vec3b needs a result of three channels, which the opaque source gives.
    // Each pixel has to equal a palette entry exactly; a blended colour from the dithering would
    // fail here.
    for (auto it = result->begin<cv::Vec3b>(); it != result->end<cv::Vec3b>(); ++it)
        QVERIFY(std::find(colors.begin(), colors.end(), *it) != colors.end());
    // Saved as an indexed PNG that keeps the palette's colours exactly.
    const QString saved = u.save();
    QVERIFY(!saved.isEmpty());
    const auto bytes = read_file_bytes(saved.toStdString());
    // The length is checked before byte 25 is read. In a PNG that offset follows 8 bytes of
    // signature, 4 of chunk length, 4 of chunk type, 4 each of width and height, and 1 of bit
    // depth: 8 + 4 + 4 + 4 + 4 + 1 = 25.
    QVERIFY(bytes && bytes->size() > 25);
    QCOMPARE(int((*bytes)[25]), 3);  // IHDR colour type: palette
    const auto back = load_image(saved.toStdString());
    QCOMPARE(cv::norm(*back, *result, cv::NORM_INF), 0.0);
}

void TestRoad::animatedGif() {
    AppUnderTest u;
    QVERIFY(u.open(three_frame_gif(u.dir.path())));
    QCOMPARE(u.player().mode(), MediaPlayer::Mode::frames);
    QCOMPARE(u.label_text("time"), QString("1 / 3"));
    QVERIFY(u.find("seek")->isVisible());
    QVERIFY(!u.button("export_gif")->isEnabled());
    // A GIF plays at its own times: frame rate and length do not apply.
    QVERIFY(!u.selector("frame_rate")->isEnabled());
    QVERIFY(!u.selector("duration")->isEnabled());

    // Playback follows each frame's own time: 50 ms, 200 ms, 100 ms.
    QTest::mouseClick(u.button("play"), Qt::LeftButton);
    QCOMPARE(u.button("play")->text(), QString::fromUtf8("■"));
    // Only lower bounds: a busy machine can lengthen a frame, never shorten it.
    QElapsedTimer clock;
    // The clock starts after the click, when frame 0 is already running, so the time up to t1 says
    // little about its 50 ms and is not checked. The two later intervals are measured from one
    // observed frame change to the next.
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(u.player().frame_index(), 1, 2000);
    const qint64 t1 = clock.elapsed();
    QTRY_COMPARE_WITH_TIMEOUT(u.player().frame_index(), 2, 2000);
    const qint64 t2 = clock.elapsed();
    // Frame 0 coming up again after frame 2 also shows that playback loops.
    QTRY_COMPARE_WITH_TIMEOUT(u.player().frame_index(), 0, 2000);
    const qint64 t3 = clock.elapsed();
    // The frame index is polled, so t1 may be noted a little after frame 1 appeared, which makes
    // the measured interval shorter than the real one. The limits leave 60 ms for that: 140 for
    // the 200 ms frame and 40 for the 100 ms frame.
    QVERIFY2(t2 - t1 >= 140, qPrintable(QString::number(t2 - t1)));  // 200 ms frame
    QVERIFY2(t3 - t2 >= 40, qPrintable(QString::number(t3 - t2)));   // 100 ms frame
    QTest::mouseClick(u.button("play"), Qt::LeftButton);
    QVERIFY(!u.player().playing());

    // Connected before the click, so the first value of the run is recorded too.
    std::vector<int> progress;
    connect(u.find<QProgressBar>("progress"), &QProgressBar::valueChanged,
            [&](int v) { progress.push_back(v); });
    QTest::mouseClick(u.button("convert"), Qt::LeftButton);
    // Has to be checked before wait_idle(), since the button reads Convert again once the run is
    // over.
    QCOMPARE(u.button("convert")->text(), QString("Cancel"));  // the run can be stopped
    u.wait_idle();
    // Frames finish in any order; the bar only moves forward and ends full.
    QVERIFY(!progress.empty());
    // is_sorted accepts equal neighbours, so a repeated value is fine and only a step backwards
    // fails.
    QVERIFY(std::is_sorted(progress.begin(), progress.end()));
    QCOMPARE(progress.back(), 100);
    QCOMPARE(u.button("convert")->text(), QString("Convert"));
    // The result is a working file played from disk, with the source's times.
    const auto& result = *u.session().result();
    QVERIFY(result.is_gif());
    QCOMPARE(result.durations, (std::vector<double>{0.05, 0.2, 0.1}));
    QCOMPARE(decode_gif_frames(std::get<fs::path>(result.content)).frames.size(), size_t{3});
    QCOMPARE(u.player().mode(), MediaPlayer::Mode::frames);
    QCOMPARE(u.label_text("time"), QString("1 / 3"));

    // The saved file is decoded again instead of trusting the result's own list of times, so the
    // delays are proved to be in the file itself.
    QVERIFY(!u.save().isEmpty());
    const auto saved = decode_gif_frames(tilvane::testing::downloads() / "anim_dot.gif");
    QCOMPARE(saved.frames.size(), size_t{3});
    QCOMPARE(saved.durations, (std::vector<double>{0.05, 0.2, 0.1}));
}

void TestRoad::videoWithAndWithoutSound() {
    for (const char* name : {"s30.mp4", "silent.mp4"}) {
        AppUnderTest u;
        QVERIFY(u.open(media(name)));
        // The name decides what is expected: s30.mp4 carries sound and silent.mp4 does not, and
        // the flag must hold for the document as well as for the converted result.
        const bool sound = std::string(name) == "s30.mp4";
        QCOMPARE(u.session().document()->has_sound, sound);
        QVERIFY(!u.window->preview_pane().shown_texture().isNull());  // the first frame
        QVERIFY(u.button("export_gif")->isEnabled());
        QVERIFY(u.selector("frame_rate")->isEnabled());
        QCOMPARE(u.model().source_width(), 160);

        std::vector<int> progress;
        connect(u.find<QProgressBar>("progress"), &QProgressBar::valueChanged,
                [&](int v) { progress.push_back(v); });
        u.selector("duration")->choose("custom");
        u.field("custom_duration")->setText("2");
        u.convert();
        QVERIFY(!progress.empty());
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        QCOMPARE(progress.back(), 100);
        QVERIFY2(u.session().result(), name);
        const auto* out = std::get_if<fs::path>(&u.session().result()->content);
        QVERIFY2(out, name);
        QCOMPARE(out->extension().string(), std::string(".mp4"));
        QCOMPARE(u.player().media_path(), str(*out));  // the result's preview is on
        QCOMPARE(u.session().result()->has_sound, sound);
        cv::VideoCapture cap(out->string());
        // Two seconds give 20 frames, which is 10 frames per second. The frame rate is not chosen
        // in this test, so a changed default rate would fail here.
        QCOMPARE(static_cast<int>(cap.get(cv::CAP_PROP_FRAME_COUNT)), 20);

        if (!sound) {
            // Silent playback runs on the picture surface.
            QTest::mouseClick(u.button("play"), Qt::LeftButton);
            QVERIFY(u.player().playing());
            // The result lasts two seconds, so the label reads 0:01 for the whole second half of
            // it; the wait must catch that stretch before the clip ends.
            QTRY_VERIFY_WITH_TIMEOUT(u.player().time_text().startsWith("0:01"), 3000);
            QTest::mouseClick(u.button("play"), Qt::LeftButton);
            QVERIFY(!u.player().playing());
        }
        QVERIFY(!u.save().isEmpty());
        const fs::path stem = fs::path(name).stem();
        QVERIFY(fs::exists(tilvane::testing::downloads() / (stem.string() + "_dot.mp4")));
    }
}

void TestRoad::exportDialog() {
    AppUnderTest u;
    QVERIFY(u.open(media("s30.mp4")));
    QTest::mouseClick(u.button("export_gif"), Qt::LeftButton);
    auto* dialog = u.popup<GifExportDialog>("gif_export_dialog");
    QVERIFY(dialog);
    QCOMPARE(u.selector("export_duration")->text(), QString("5sec"));
    QCOMPARE(u.selector("export_fps")->text(), QString("10fps"));
    QVERIFY(!u.field("export_custom_duration")->isVisible());

    // The length field appears with the custom choice. Going back to a preset must disable it, so
    // a number left in it cannot look as if it still counted.
    u.selector("export_duration")->choose("custom");
    QVERIFY(u.field("export_custom_duration")->isVisible());
    QVERIFY(u.field("export_custom_duration")->isEnabled());
    u.selector("export_duration")->choose("sec:10");
    QVERIFY(!u.field("export_custom_duration")->isEnabled());

    // Custom 45 s is clamped to 30; the source is 12 s long, so 12 s at 5 fps.
    u.selector("export_duration")->choose("custom");
    u.field("export_custom_duration")->setText("45");
    u.selector("export_fps")->choose("fps:5");
    // duration() already gives the clamped value, 30 for the 45 typed, while the source's own
    // length is applied later by the export.
    QCOMPARE(dialog->duration(), 30);
    grab(u.window.get(), "export_dialog");
    QTest::mouseClick(dialog->findChild<StyledButton*>("start"), Qt::LeftButton);
    // The dialog stays open while the export runs and goes when it is done, so its absence marks
    // the end. It is looked up anew each time, because the earlier pointer may refer to a dialog
    // that has been deleted.
    QTRY_VERIFY_WITH_TIMEOUT(!u.popup<GifExportDialog>("gif_export_dialog"), 60000);
    const auto* out = std::get_if<fs::path>(&u.session().result()->content);
    QVERIFY(out);
    QCOMPARE(out->extension().string(), std::string(".gif"));
    QCOMPARE(u.player().mode(), MediaPlayer::Mode::frames);
    // 12 s at 5 frames per second make 60 frames. A count of 150 would mean that the 30 s asked
    // for had been taken without regard to the source.
    QCOMPARE(u.label_text("time"), QString("1 / 60"));
    QVERIFY(u.button("save")->isEnabled());
    QVERIFY(!u.save().isEmpty());
    QVERIFY(fs::exists(tilvane::testing::downloads() / "s30_dot.gif"));
    u.dismiss_dialogs();

    // Cancel before Start changes nothing.
    const fs::path kept = *out;
    QTest::mouseClick(u.button("export_gif"), Qt::LeftButton);
    QTest::mouseClick(
        u.popup<GifExportDialog>("gif_export_dialog")->findChild<StyledButton*>("cancel"),
        Qt::LeftButton);
    QTRY_VERIFY(!u.popup<GifExportDialog>("gif_export_dialog"));
    QCOMPARE(std::get<fs::path>(u.session().result()->content), kept);
}

void TestRoad::exportCancelStopsTheExport() {
    AppUnderTest u;
    QVERIFY(u.open(media("s30.mp4")));
    u.window->open_export_dialog();
    auto* dialog = u.popup<GifExportDialog>("gif_export_dialog");
    // A long export, so that it is still running when Escape arrives.
    u.selector("export_duration")->choose("sec:20");
    // Set up before Start so that an early end is counted too. The count of one below means that a
    // cancelled export also reports its end, and does so once.
    QSignalSpy ended(&u.session(), &Session::exportEnded);
    QTest::mouseClick(dialog->findChild<StyledButton*>("start"), Qt::LeftButton);
    QVERIFY(u.session().exporting());
    QTest::keyClick(u.window.get(), Qt::Key_Escape);  // as Cancel
    // The cancel is not instant: exporting() stays true until the running work has stopped, so the
    // checks that follow have to wait for it.
    QTRY_VERIFY_WITH_TIMEOUT(!u.session().exporting(), 10000);
    QCOMPARE(ended.count(), 1);
    QVERIFY(!u.popup<GifExportDialog>("gif_export_dialog"));
    QVERIFY(!u.session().result());
    QVERIFY(!u.popup("message"));  // a cancel is no failure
}

void TestRoad::rejectedFileChangesNothing() {
    AppUnderTest u;
    const fs::path png = transparent_png(u.dir.path(), "keep.png");
    QVERIFY(u.open(png));
    u.convert();
    tilvane::testing::write_bytes(u.dir / "notes.txt", {'h', 'i'});
    QVERIFY(!u.open(u.dir / "notes.txt"));
    // The row still names the file taken in; a dialog names the refused one.
    QCOMPARE(u.label_text("file_name"), QString("keep.png"));
    auto* message = u.popup<MessageDialog>("message");
    QVERIFY(message);
    QCOMPARE(message->heading(), QString("Could not open the file"));
    // The detail is the bare file name, a line break and then the reason in the window's language,
    // which is English here.
    QCOMPARE(message->detail(), QString("notes.txt\nUnsupported file type"));
    u.dismiss_dialogs();
    QCOMPARE(u.session().document()->path, png);
    QVERIFY(u.button("save")->isEnabled());
    // Saving after the refusal shows that the kept result is still usable and still takes its name
    // from keep.png, not from the refused file.
    QVERIFY(!u.save().isEmpty());
    QVERIFY(fs::exists(tilvane::testing::downloads() / "keep_dot.png"));
    QVERIFY(!fs::exists(tilvane::testing::downloads() / "notes_dot.png"));
}

// A GIF no conversion could hold (its screen's pictures alone pass the
// memory a conversion may take) is refused from its header, in the window
// as on the command line, and what was open stays. A wide GIF that fits is
// taken in and shown at the size pictures are shown.
void TestRoad::gifsTakeTheCommandLinesLimits() {
    AppUnderTest u;
    const fs::path png = transparent_png(u.dir.path(), "keep.png");
    QVERIFY(u.open(png));
    struct Case {
        const char* name;
        int width, height;
        bool taken;
    };
    // The refused file has to come first: the check that keep.png is still open would fail once
    // wide.gif had been taken in.
    const Case cases[] = {{"huge.gif", 12000, 12000, false}, {"wide.gif", 5000, 300, true}};
    for (const Case& c : cases) {
        tilvane::testing::GifSpec layout{c.width, c.height, {{0, 0, 0}, {255, 255, 255}}, {}};
        // The frames are patches of 2 x 2 pixels, so both files stay tiny on disk and a refusal
        // can only come from the size of the screen. The index i % 2 makes even frames black and
        // odd ones white in the corner.
        for (int i = 0; i < 20; ++i)
            layout.frames.push_back({0, 0, 2, 2, std::vector<unsigned char>(4, i % 2), {}, 1});
        tilvane::testing::write_bytes(u.dir / c.name, tilvane::testing::make_gif(layout));
        const auto cli = tilvane::testing::run_process(
            TILVANE_CLI_PATH,
            {"convert", (u.dir / c.name).string(), "-o", (u.dir / "cli_out.gif").string()});
        QCOMPARE(cli.exit_code == 0, c.taken);
        // Removes what the command line wrote, so the next case starts without an output file. For
        // the refused GIF there may be none, and fs::remove does not mind a missing file.
        fs::remove(u.dir / "cli_out.gif");

        QCOMPARE(u.open(u.dir / c.name), c.taken);
        if (!c.taken) {
            auto* message = u.popup<MessageDialog>("message");
            QVERIFY(message);
            QCOMPARE(message->detail(), QString(c.name) + "\nThe file is too large");
            u.dismiss_dialogs();
            QCOMPARE(u.session().document()->path, png);
            QCOMPARE(u.label_text("file_name"), QString("keep.png"));
            continue;
        }
        // The document keeps the true width of 5000, though the picture on screen is reduced to
        // 4096. Conversions must not pick up the reduced size.
        QCOMPARE(u.session().document()->width, c.width);
        QCOMPARE(u.label_text("time"), QString("1 / 20"));
        // Frame 7 is white where frame 0 is black.
        u.player().seek(7);
        // The picture of a frame arrives some time after the seek, so it is waited for. Once it is
        // there, its width can be checked directly.
        QTRY_COMPARE(u.window->preview_pane().shown_texture().pixelColor(0, 0),
                     QColor(255, 255, 255));
        QCOMPARE(u.window->preview_pane().shown_texture().width(), 4096);
    }
}

void TestRoad::damagedStillIsRefused_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    // The length is given because the data holds zero bytes: without it QByteArray would stop at
    // the first one, right after the eight-byte signature, and the row would test a much shorter
    // file.
    QByteArray png_head("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x02\0\0\0garbage",
                        37);
    QByteArray noise(4000, '\0');
    // Computed instead of random, so each run sees the same bytes. The remainder is at most 250,
    // so the byte 0xFF, with which a JPEG and its markers begin, does not occur anywhere.
    for (int i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919) % 251);
    QTest::newRow("corrupt png") << "broken.png" << png_head;
    QTest::newRow("random jpeg") << "noise.jpg" << noise;
    QTest::newRow("empty gif") << "empty.gif" << QByteArray();
}

void TestRoad::damagedStillIsRefused() {
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    AppUnderTest u;
    const fs::path png = transparent_png(u.dir.path(), "good.png");
    QVERIFY(u.open(png));
    // A choice other than the plain one and a finished result give the refusal something to
    // disturb. On an untouched window the checks below would prove less.
    u.selector("output_size")->choose("percent:50");
    u.convert();
    const fs::path bad = u.dir / name.toStdString();
    tilvane::testing::write_bytes(bad, std::vector<unsigned char>(bytes.begin(), bytes.end()));
    QVERIFY(!u.open(bad));
    // Refused with a visible reason; the previous file, sizes and result stay.
    QCOMPARE(u.label_text("file_name"), QString("good.png"));
    auto* message = u.popup<MessageDialog>("message");
    QVERIFY(message);
    QCOMPARE(message->heading(), QString("Could not open the file"));
    // Only the name and the line break are compared, as the reason that follows may differ from
    // row to row.
    QVERIFY(message->detail().startsWith(name + "\n"));
    QCOMPARE(u.session().document()->path, png);
    QCOMPARE(u.model().source_width(), 40);
    QVERIFY(u.session().result());
    QVERIFY(u.button("save")->isEnabled());
    QVERIFY(!u.window->preview_pane().shown_texture().isNull());
}

void TestRoad::failedVideoRunSaysWhy() {
    AppUnderTest u;
    QVERIFY(u.open(media("silent.mp4")));
    u.selector("duration")->choose("custom");
    u.field("custom_duration")->setText("1");
    u.convert();
    QVERIFY(u.session().result());
    // The source vanishes: the next run fails, says why, and the earlier
    // result does not stay as if it were the new one.
    const fs::path moved = u.dir / "moved.mp4";
    // Works on a copy in the test's own folder, because the source is deleted below and the shared
    // media file must stay for the other tests.
    fs::copy_file(media("silent.mp4").toStdString(), moved);
    QVERIFY(u.open(moved));
    // This run has to come before the file is removed: it puts a result in place, whose
    // disappearance is then checked after the failed run.
    u.convert();
    fs::remove(moved);
    u.convert();
    auto* message = u.popup<MessageDialog>("message");
    QVERIFY(message);
    QCOMPARE(message->heading(), QString("Conversion failed"));
    QVERIFY(!message->detail().isEmpty());
    QVERIFY(!u.session().result());
    QVERIFY(!u.button("save")->isEnabled());
    QVERIFY(u.button("convert")->isEnabled());
}

void TestRoad::tinyVideoSizeIsRaised() {
    AppUnderTest u;
    QVERIFY(u.open(media("silent.mp4")));
    u.selector("duration")->choose("custom");
    u.field("custom_duration")->setText("1");
    u.selector("output_size")->choose("custom_size");
    u.field("custom_width")->setText("1");
    u.field("custom_height")->setText("1");
    // The settings hold the raised size as soon as the text changes, while the field itself still
    // shows the 1 that was typed.
    const OutputSize raised = *u.model().settings().filter.output_size;
    QCOMPARE(raised.width, MIN_VIDEO_SIDE);
    QCOMPARE(raised.height, MIN_VIDEO_SIDE);
    QVERIFY(u.field("custom_width")->toolTip().contains(QString::number(MIN_VIDEO_SIDE)));
    // setText() does not emit editingFinished, so the signal is sent by hand to stand for leaving
    // the field. At that point the field takes over the value that is really used.
    Q_EMIT u.field("custom_width")->editingFinished();
    QCOMPARE(u.field("custom_width")->text(), QString::number(MIN_VIDEO_SIDE));
    u.convert();
    QVERIFY(!u.popup("message"));
    const auto* out = std::get_if<fs::path>(&u.session().result()->content);
    QVERIFY(out);
    cv::VideoCapture cap(out->string());
    QVERIFY(cap.isOpened());
    // One pixel of slack: the width stored in the file may be one below the limit.
    QVERIFY(cap.get(cv::CAP_PROP_FRAME_WIDTH) >= MIN_VIDEO_SIDE - 1);
}

void TestRoad::staleResultIsDropped() {
    AppUnderTest u;
    QVERIFY(u.open(media("s30.mp4")));
    // The whole length makes the run long enough to be still going when the other file is opened.
    u.selector("duration")->choose("original_length");
    QTest::mouseClick(u.button("convert"), Qt::LeftButton);
    QVERIFY(u.session().converting());
    // Opening a file during a run has to succeed. The run belongs to the old document, so its
    // outcome must neither become the new document's result nor be reported as a failure.
    QVERIFY(u.open(transparent_png(u.dir.path(), "other.png")));
    u.wait_idle();
    QVERIFY(!u.session().result());
    QVERIFY(!u.button("save")->isEnabled());
    QVERIFY(u.button("convert")->isEnabled());
    QVERIFY(!u.popup("message"));
}

void TestRoad::failedSaveSaysWhyAndKeepsResult() {
    AppUnderTest u;
    QVERIFY(u.open(transparent_png(u.dir.path(), "ro.png")));
    u.convert();
    // Downloads is a file here, so nothing can be written into it.
    tilvane::testing::write_bytes(tilvane::testing::downloads(), {'x'});
    QVERIFY(u.save().isEmpty());
    QVERIFY(!u.popup("saved"));
    auto* message = u.popup<MessageDialog>("message");
    QVERIFY(message);
    QCOMPARE(message->heading(), QString("Could not save"));
    QVERIFY(!message->detail().isEmpty());
    QVERIFY(still_result(u));
    // Takes the file out of the way of the folder. If a check above fails, the function returns
    // before this line, and init() clears the path before the next test.
    fs::remove(tilvane::testing::downloads());
}

void TestRoad::seekByDragging() {
    AppUnderTest u;
    tilvane::testing::GifSpec layout{8, 8, {{255, 0, 0}, {0, 255, 0}}, {}};
    for (int i = 0; i < 10; ++i)
        layout.frames.push_back({0, 0, 8, 8, std::vector<unsigned char>(64, i % 2), {}, 1, -1, 10});
    tilvane::testing::write_bytes(u.dir / "ten.gif", tilvane::testing::make_gif(layout));
    QVERIFY(u.open(u.dir / "ten.gif"));
    auto* seek = u.find<FlatSlider>("seek");
    QVERIFY(seek->isEnabled());
    const int y = seek->height() / 2;
    // The press lands at a quarter of the width and the move ends on the last pixel inside the
    // slider, so the final frame is reached by the drag and not by the click. The index counts
    // from 0 and the label from 1, hence 9 and 10 / 10.
    QTest::mousePress(seek, Qt::LeftButton, {}, QPoint(seek->width() / 4, y));
    QTest::mouseMove(seek, QPoint(seek->width() - 1, y));
    QTest::mouseRelease(seek, Qt::LeftButton, {}, QPoint(seek->width() - 1, y));
    QCOMPARE(u.player().frame_index(), 9);
    QCOMPARE(u.label_text("time"), QString("10 / 10"));
}

// The live preview of a paused video filters the frame at the player's
// position with the settings of the moment: a later change at the same place
// and a change after seeking elsewhere must each show their own picture.
void TestRoad::liveVideoFrameFollowsSettingsAndPosition() {
    AppUnderTest u;
    QVERIFY(u.open(media("silent.mp4")));
    QSignalSpy previewed(&u.session(), &Session::framePreviewed);
    // The steps change one thing at a time: the size at second 1 goes from 4 to 8, then the
    // position moves to second 2 with size 8, then the size changes there to 5. A preview that
    // reuses an old frame or old settings fails at one of them.
    const struct {
        int seconds;
        int dot_size;
    } steps[] = {{1, 4}, {1, 8}, {2, 8}, {2, 5}};
    for (const auto& step : steps) {
        // The player is moved only when it is not yet at that second, so the second and fourth
        // steps change the setting without any seek.
        if (std::lround(u.player().position()) != step.seconds) u.player().seek(step.seconds);
        QTRY_COMPARE(std::lround(u.player().position()), long(step.seconds));
        // Forgets the previews caused by the seek, so that the picture taken from the spy below
        // comes after the setting was changed.
        previewed.clear();
        u.model().set_dot_size(step.dot_size);
        QVERIFY(previewed.wait(20000));
        cv::VideoCapture cap(media("silent.mp4").toStdString(), cv::CAP_FFMPEG);
        // The reference frame is read at the player's actual position and not at the whole second,
        // because the check above accepts any position that rounds to it.
        cap.set(cv::CAP_PROP_POS_MSEC, u.player().position() * 1000.0);
        cv::Mat frame;
        QVERIFY(cap.read(frame));
        const FilterSettings filter = u.model().settings().filter;
        QCOMPARE(filter.dot_size, step.dot_size);
        const QImage want = make_display_texture(process_frame(FrameJob{frame, filter}));
        const QImage got = previewed.last().first().value<QImage>();
        // Two QImages of different formats do not compare equal even when they look the same, so
        // one is converted first.
        QCOMPARE(got.convertToFormat(want.format()), want);
    }
}

namespace {

// Frame i of the long GIF: its own colour in the corner, a white square that
// moves, so frames after the first are written as changed rectangles and
// playback has to compose them.
cv::Vec3b long_gif_colour(int i) {
    // Blue, green, red. For the 120 frames used, the first two stay in range: frame 119 gives 238
    // and 12. Beyond frame 125 the green value would drop below zero and wrap around.
    return {static_cast<unsigned char>(2 * i), static_cast<unsigned char>(250 - 2 * i), 100};
}

// Cycles through 20, 30 and 40 ms. These are whole hundredths of a second, the unit in which a GIF
// stores its delays, so the times read back can be compared exactly.
int long_gif_ms(int i) {
    return 20 + 10 * (i % 3);
}

}  // namespace

void TestRoad::longGifPlaysFromItsFile() {
    AppUnderTest u;
    const int count = 120;
    std::vector<double> durations;
    {
        // The inner block destroys the writer before the file is opened for reading.
        GifStreamWriter writer(u.dir / "long.gif", WriteMode::keep_existing);
        for (int i = 0; i < count; ++i) {
            cv::Mat frame(360, 640, CV_8UC3, long_gif_colour(i));
            // The square moves 4 pixels per frame and ends at x = 40 + 4 * 119 = 516, which with
            // its width of 40 still fits into 640. It stays clear of the corner, where the frame's
            // own colour is read.
            frame(cv::Rect(40 + 4 * i, 200, 40, 40)).setTo(cv::Scalar::all(255));
            writer.add_frame(frame, long_gif_ms(i));
            durations.push_back(long_gif_ms(i) / 1000.0);
        }
        writer.finish();
    }
    // The colour at the corner of what the preview shows.
    const auto shown_corner = [&u] {
        const QColor c = u.window->preview_pane().shown_texture().pixelColor(4, 4);
        // QColor gives red, green and blue, while the frame colours are in OpenCV's order, so the
        // channels are swapped here for a direct comparison.
        return cv::Vec3b(c.blue(), c.green(), c.red());
    };
    QVERIFY(u.open(u.dir / "long.gif"));
    QCOMPARE(u.session().document()->durations, durations);
    QCOMPARE(u.label_text("time"), QString("1 / 120"));
    QCOMPARE(shown_corner(), long_gif_colour(0));

    // A frame still on its way after a seek does not replace a picture put
    // up meanwhile (the live preview of a setting changed at once).
    u.player().seek(60);
    u.player().hold();
    QImage live(640, 360, QImage::Format_RGB32);
    live.fill(QColor(255, 0, 255));
    u.window->preview_pane().show_texture(live);
    // Long enough for the frame of the seek to arrive if it were still going to be shown. The
    // position stays at 60 although the picture on screen is another one.
    QTest::qWait(400);
    QCOMPARE(shown_corner(), cv::Vec3b(255, 0, 255));
    QCOMPARE(u.player().frame_index(), 60);

    // Paused, a seek forward, back (the file read again) and to the end.
    for (int target : {77, 10, 119}) {
        u.player().seek(target);
        // The index and the label change at once with the seek, and only the picture is waited
        // for. Moving these checks behind the wait would no longer show that.
        QCOMPARE(u.player().frame_index(), target);
        QCOMPARE(u.label_text("time"), QString("%1 / 120").arg(target + 1));
        QTRY_COMPARE(shown_corner(), long_gif_colour(target));
        QVERIFY(!u.player().playing());
    }
    // From the last frame playback loops to the start and runs on.
    QTest::mouseClick(u.button("play"), Qt::LeftButton);
    // Playback starts on frame 119, so a plain lower bound would hold before anything had moved.
    // The upper bound of 100 makes the condition true only after the loop back to the start.
    QTRY_VERIFY_WITH_TIMEOUT(u.player().frame_index() >= 5 && u.player().frame_index() < 100, 5000);
    QTest::mouseClick(u.button("play"), Qt::LeftButton);
    QVERIFY(!u.player().playing());
    QTRY_COMPARE(shown_corner(), long_gif_colour(u.player().frame_index()));

    u.convert();
    const auto& result = *u.session().result();
    QVERIFY(result.is_gif());
    QCOMPARE(result.durations, durations);
    QCOMPARE(u.label_text("time"), QString("1 / 120"));
    // The converted frame on screen after a seek is the produced file's.
    u.player().seek(60);
    cv::Mat produced;
    {
        GifStreamReader reader(std::get<fs::path>(result.content));
        // The reader only goes forward, so frame 60 is reached by reading 61 frames from the
        // beginning.
        for (int i = 0; i <= 60; ++i) produced = reader.next_frame()->image;
    }
    // The reader's picture has four channels; the alpha is dropped for the comparison. The filter
    // may change the colour, so the expected value comes from the produced file and not from
    // long_gif_colour().
    const cv::Vec4b corner = produced.at<cv::Vec4b>(4, 4);
    QTRY_COMPARE(shown_corner(), cv::Vec3b(corner[0], corner[1], corner[2]));

    QVERIFY(!u.save().isEmpty());
    GifStreamReader saved(tilvane::testing::downloads() / "long_dot.gif");
    std::vector<double> saved_durations;
    while (auto frame = saved.next_frame()) saved_durations.push_back(frame->duration);
    QCOMPARE(saved_durations, durations);
}

// The frames a GIF's player holds ahead are counted in bytes: four for a
// small screen, one for the largest screen a GIF taken in may have or when
// there is no room at all. With one ahead the player still shows each frame
// it is sent to, and playback passes through every frame in order.
void TestRoad::gifPlaysWithRoomForOneFrameAhead() {
    QCOMPARE(gif_frames_ahead({640, 360}), 4);
    // Shows that a screen of 11000 x 11000 still fits the budget of a conversion, so such a GIF
    // can really be taken in and the next line is no made-up case.
    QVERIFY(gif_conversion_memory({11000, 11000}, {1, 1}, 1) <= DEFAULT_GIF_MEMORY_BUDGET);
    QCOMPARE(gif_frames_ahead({11000, 11000}), 1);
    // With no room at all the count is still one, since a player that could hold nothing ahead
    // would have no next frame to show.
    QCOMPARE(gif_frames_ahead({640, 360}, 0), 1);

    AppUnderTest u;
    const int count = 12;
    const fs::path path = u.dir / "tight.gif";
    {
        GifStreamWriter writer(path, WriteMode::keep_existing);
        for (int i = 0; i < count; ++i)
            writer.add_frame(cv::Mat(48, 64, CV_8UC3, long_gif_colour(i)), 40);
        writer.finish();
    }
    const cv::Mat first = GifStreamReader(path).next_frame()->image;
    // The file goes straight to the player instead of through open(), so that the room for frames
    // can be set: the 0 at the end leaves none, and the player works with one frame ahead.
    u.player().show_gif(str(path), std::vector<double>(count, 0.04), first, 0);
    const auto shown_corner = [&u] {
        const QColor c = u.window->preview_pane().shown_texture().pixelColor(4, 4);
        return cv::Vec3b(c.blue(), c.green(), c.red());
    };
    // The targets mix a jump forward, a step back, the last frame, a return to the first and the
    // frame right after it. Going back means that frames already passed must be found again.
    for (int target : {9, 2, 11, 0, 1}) {
        u.player().seek(target);
        QTRY_COMPARE(shown_corner(), long_gif_colour(target));
    }
    QSignalSpy moved(&u.player(), &MediaPlayer::positionChanged);
    u.player().play();
    std::vector<int> seen;
    // The condition is a lambda so that each poll first empties the spy into seen and then looks
    // at the length. It collects 15 entries for 12 frames, so the run passes the loop from frame
    // 11 to frame 0 at least once.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (; !moved.isEmpty(); moved.removeFirst()) {
                const int index = moved.first().first().toInt();
                // The signal may come more than once for the same frame; repeats in a row are
                // folded into one entry, or the order check below would take them for a fault.
                if (seen.empty() || seen.back() != index) seen.push_back(index);
            }
            return seen.size() > size_t(count) + 2;
        }(),
        20000);
    u.player().pause();
    // The remainder makes the step from 11 to 0 valid: (11 + 1) % 12 = 0. A skipped frame or a
    // step backwards breaks the chain.
    for (size_t k = 1; k < seen.size(); ++k) QCOMPARE(seen[k], (seen[k - 1] + 1) % count);
    QTRY_COMPARE(shown_corner(), long_gif_colour(u.player().frame_index()));
}

void TestRoad::timeLabelFollowsTheMedia() {
    AppUnderTest u;
    QVERIFY(u.open(three_frame_gif(u.dir.path())));
    QCOMPARE(u.label_text("time"), QString("1 / 3"));
    // A video shows its length before it plays, its result too.
    QVERIFY(u.open(media("silent.mp4")));
    // A GIF is counted in frames and a video in time, so opening a video after a GIF has to change
    // the form of the label and not just its numbers.
    QCOMPARE(u.label_text("time"), QString("0:00 / 0:03"));
    u.convert();
    QCOMPARE(u.label_text("time"), QString("0:00 / 0:03"));
}

void TestRoad::closeDuringRun() {
    // Held by pointer so that the window can be closed, the folder inspected and the rest
    // destroyed in that order. The folder is read before reset(), so closing alone must have
    // cleaned up.
    auto u = std::make_unique<AppUnderTest>();
    QVERIFY(u->open(media("s30.mp4")));
    u->selector("duration")->choose("original_length");
    u->selector("frame_rate")->choose("original_fps");
    QTest::mouseClick(u->button("convert"), Qt::LeftButton);
    QVERIFY(u->session().converting());
    u->window->close();  // cancels the run and waits for it
    bool leftovers = false;
    // rfind with position 0 looks for the prefix at the very start of the name only. The flag
    // gathers the whole folder before the single check after the loop.
    for (const auto& e : fs::directory_iterator(OUTPUT_DIR))
        leftovers = leftovers || e.path().filename().string().rfind("_converting_", 0) == 0;
    QVERIFY(!leftovers);
    u.reset();
}

namespace {

// A GIF long enough that a run on it is still going when it is stopped.
fs::path long_gif(const fs::path& dir) {
    std::vector<cv::Mat> frames;
    std::vector<int> delays;
    for (int i = 0; i < 150; ++i) {
        cv::Mat frame(240, 320, CV_8UC4);
        // Noise compresses badly and changes in the whole picture from one frame to the next, so
        // the 150 frames keep a run busy for a while.
        cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
        frame.col(0).setTo(cv::Scalar(0, 0, 0, 255));
        frames.push_back(frame);
        delays.push_back(40);
    }
    write_animated_gif(dir / "long.gif", frames, delays, WriteMode::keep_existing, {});
    return dir / "long.gif";
}

// The working files of the window's runs.
std::set<fs::path> working_files() {
    // A set, because a directory is listed in no fixed order and the contents before and after a
    // run are compared as a whole.
    std::set<fs::path> out;
    for (const auto& e : fs::directory_iterator(OUTPUT_DIR))
        if (e.path().filename().string().starts_with("_preview_")) out.insert(e.path());
    return out;
}

}  // namespace

void TestRoad::runCanBeCancelled_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("by_escape");
    QTest::newRow("video, Cancel button") << "s30.mp4" << false;
    QTest::newRow("video, Escape") << "s30.mp4" << true;
    // An empty source stands for a GIF that the test generates itself in its own folder.
    QTest::newRow("animated GIF, Escape") << "" << true;
}

void TestRoad::runCanBeCancelled() {
    QFETCH(QString, source);
    QFETCH(bool, by_escape);
    AppUnderTest u;
    QVERIFY(u.open(source.isEmpty() ? str(long_gif(u.dir.path())) : media(source.toUtf8())));
    const bool video = !source.isEmpty();
    // The first run is cut to one second so that an earlier result is there quickly; the run to be
    // cancelled gets the full length below.
    if (video) {
        u.selector("duration")->choose("custom");
        u.field("custom_duration")->setText("1");
    }
    u.convert();
    QVERIFY(u.session().result());
    // Copies of the result's content and of the list of working files, taken before the second
    // run, since the session may replace its own.
    const auto earlier = u.session().result()->content;
    const auto files = working_files();

    // A long run: Convert turns into Cancel, the bar says how far it is.
    if (video) u.selector("duration")->choose("original_length");
    QSignalSpy progress(&u.session(), &Session::conversionProgress);
    QTest::mouseClick(u.button("convert"), Qt::LeftButton);
    QVERIFY(u.session().converting());
    QCOMPARE(u.button("convert")->text(), QString("Cancel"));
    QVERIFY(u.button("convert")->isEnabled());
    if (video) {
        // The video is stopped only after progress has been reported, in the middle of the run.
        // The GIF row skips this and is stopped right after the start, so both moments are
        // covered.
        QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty(), 30000);
        QTRY_VERIFY(u.find<QLabel>("progress_note")->isVisible());
        // The note ends with the percentage alone or goes on with an estimate of the time left.
        // Which one is up depends on how far the run has come, so both forms pass.
        QVERIFY(u.label_text("progress_note").endsWith(" %") ||
                u.label_text("progress_note").contains(" % – about "));
    }
    if (by_escape) {
        QTest::keyClick(u.window.get(), Qt::Key_Escape);
    } else {
        QTest::mouseClick(u.button("convert"), Qt::LeftButton);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!u.session().converting(), 10000);
    // Lets signals that are still queued from the stopped run be delivered, so a late result or
    // message would show up in the checks below.
    QTest::qWait(50);
    // The earlier result stays, on screen and in the working folder, alone.
    QVERIFY(u.session().result());
    QCOMPARE(std::get<fs::path>(u.session().result()->content), std::get<fs::path>(earlier));
    QVERIFY(u.window->after_shown());
    // Equal sets mean two things: the cancelled run left no file of its own behind, and it did not
    // remove the one that the earlier result still plays from.
    QCOMPARE(working_files(), files);
    QCOMPARE(u.button("convert")->text(), QString("Convert"));
    QVERIFY(!u.find<QLabel>("progress_note")->isVisible());
    QVERIFY(!u.popup("message"));  // a cancel is no failure
}

void TestRoad::outdatedResultIsMarkedAndSaveConvertsFirst_data() {
    QTest::addColumn<QString>("source");
    QTest::newRow("video") << "silent.mp4";
    QTest::newRow("animated GIF") << "";
}

void TestRoad::outdatedResultIsMarkedAndSaveConvertsFirst() {
    QFETCH(QString, source);
    AppUnderTest u;
    QVERIFY(u.open(source.isEmpty() ? str(three_frame_gif(u.dir.path())) : media(source.toUtf8())));
    if (!source.isEmpty()) {
        u.selector("duration")->choose("custom");
        u.field("custom_duration")->setText("1");
    }
    // The size is set before the first run too, so the later change from 2 to 4 is a real one
    // whatever the default is.
    u.model().set_dot_size(2);
    u.convert();
    QCOMPARE(u.button("after")->text(), QString("After"));
    QCOMPARE(u.button("save")->text(), QString("Save"));
    const fs::path earlier = std::get<fs::path>(u.session().result()->content);

    // New settings: the live frame shows as After, the result says it is old.
    QSignalSpy previewed(&u.session(), &Session::framePreviewed);
    u.model().set_dot_size(4);
    QVERIFY(previewed.wait(20000));
    QVERIFY(u.window->after_shown());
    QCOMPARE(u.button("after")->background_color(), C_ACCENT);
    QVERIFY(u.session().result_outdated());
    QCOMPARE(u.button("after")->text(), QString("After (old)"));
    QCOMPARE(u.button("save")->text(), QString("Save (new)"));
    QVERIFY(!u.button("after")->toolTip().isEmpty());
    QVERIFY(!u.button("save")->toolTip().isEmpty());

    // Save converts first, and a cancelled Save writes nothing.
    QSignalSpy started(&u.session(), &Session::conversionStarted);
    QSignalSpy saved(&u.session(), &Session::saved);
    QTest::keyClick(u.window.get(), Qt::Key_S, Qt::ControlModifier);
    // Counted right after the key press: Save on an outdated result has to start a conversion at
    // once. The later save brings the count to 2.
    QCOMPARE(started.count(), 1);
    QTest::keyClick(u.window.get(), Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!u.session().converting(), 10000);
    QTest::qWait(50);
    // The sources are short, so the run may finish before Escape takes effect. Then the result is
    // up to date and the save has gone through, and the rest of the test has nothing to check.
    if (!u.session().result_outdated()) QSKIP("the run ended before the cancel reached it");
    QCOMPARE(saved.count(), 0);
    // init() has removed the folder, so after a cancelled save it is normally missing; an empty
    // one is accepted too.
    QVERIFY(!fs::exists(tilvane::testing::downloads()) ||
            fs::is_empty(tilvane::testing::downloads()));

    const QString path = u.save();
    QCOMPARE(started.count(), 2);
    QVERIFY(!path.isEmpty());
    const fs::path fresh = std::get<fs::path>(u.session().result()->content);
    // The new conversion has a file of its own, so the path must differ from the earlier one even
    // though the source is the same.
    QVERIFY(fresh != earlier);
    QVERIFY(!u.session().result_outdated());
    QCOMPARE(u.button("after")->text(), QString("After"));
    QCOMPARE(u.button("save")->text(), QString("Save"));
    // What was written is the new conversion, byte for byte.
    QCOMPARE(read_file_bytes(path.toStdString()), read_file_bytes(fresh));
}

void TestRoad::stillSaveWritesTheSettingsOnScreen() {
    AppUnderTest u;
    const cv::Mat photo = tilvane::testing::photo_like(320, 240);
    cv::imwrite((u.dir / "photo.png").string(), photo);
    QVERIFY(u.open(u.dir / "photo.png"));
    u.model().set_dot_size(3);
    // Waits for the live run with size 3 to finish, so that a complete but outdated picture is
    // there. A save that took whatever result was at hand would write that one and fail below.
    QTRY_VERIFY_WITH_TIMEOUT(u.session().result() && !u.session().previewing(), 20000);
    // Saved at once after a change, before its live run has ended.
    u.model().set_dot_size(7);
    const QString path = u.save();
    QVERIFY(!path.isEmpty());
    const auto written = load_image(path.toStdString());
    QVERIFY(written);
    // The expected picture is computed directly from the photo and the settings now in the model.
    // PNG is lossless, so the window worked on the same pixels and the match can be exact.
    const cv::Mat expect = process_frame({photo, u.model().settings().filter});
    QCOMPARE(cv::norm(*written, expect, cv::NORM_INF), 0.0);
}

int main(int argc, char** argv) {
    return tilvane::testing::run_app_test<TestRoad>(argc, argv);
}
#include "test_road.moc"
