// SPDX-License-Identifier: GPL-3.0-or-later
// The whole road through the real window: take a file in, convert it,
// compare, play, save, and export a video as a GIF.
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "app_fixture.hpp"
#include "engine/png_io.hpp"

using namespace tilvane;
using tilvane::testing::AppUnderTest;
namespace fs = std::filesystem;

namespace {

QString media(const char* name) {
    return QString(TILVANE_MEDIA_DIR "/") + name;
}
QString str(const fs::path& p) {
    return QString::fromStdString(p.string());
}

// The error code overload keeps a missing folder from throwing. It also removes the path when it
// is a plain file, which failedSaveSaysWhyAndKeepsResult makes of it.
void clear_downloads() {
    std::error_code ec;
    fs::remove_all(tilvane::testing::downloads(), ec);
}

// A 40x30 picture with a transparent quarter, written as PNG.
fs::path transparent_png(const fs::path& dir, const char* name) {
    // OpenCV takes rows before columns, so (30, 40) is 40 wide and 30 high. Channels are in BGRA
    // order; the cleared 20x15 block is the top left quarter, with alpha 0.
    cv::Mat img(30, 40, CV_8UC4, cv::Scalar(40, 90, 200, 255));
    img(cv::Rect(0, 0, 20, 15)).setTo(cv::Scalar::all(0));
    tilvane::testing::write_bytes(dir / name, encode_png(img));
    return dir / name;
}

// Builds an 8x8 animation whose frames each show one palette entry. GIF delays count hundredths of
// a second, so 5, 20 and 10 mean 50, 200 and 100 ms; animatedGif relies on these values both for
// playback and for the saved file.
fs::path three_frame_gif(const fs::path& dir) {
    tilvane::testing::GifSpec layout{8, 8, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, {}};
    const int delays[] = {5, 20, 10};
    // Each frame is 64 pixels of palette index i, so the frames are plain red, green and blue in
    // turn.
    for (int i = 0; i < 3; ++i)
        layout.frames.push_back(
            {0, 0, 8, 8, std::vector<unsigned char>(64, i), {}, 1, -1, delays[i]});
    tilvane::testing::write_bytes(dir / "anim.gif", tilvane::testing::make_gif(layout));
    return dir / "anim.gif";
}

// The short wait runs the event loop so that pending layout and paint events are handled before
// the picture is taken. The result of save() is ignored, so a picture that can't be written does
// not fail a test.
void grab(QWidget* window, const char* name) {
    QTest::qWait(20);
    window->grab().save(QStringLiteral(TILVANE_GRAB_DIR "/road_") + name + ".png");
}

// Polls while the event loop keeps running, so signals and timers in the window still work during
// the wait. A blocking sleep here would hold up whatever the run has to deliver to the GUI thread.
void wait_for_run(TilvaneApp& app) {
    QTRY_VERIFY_WITH_TIMEOUT(!app.run_in_progress(), 60000);
}

}  // namespace

// Qt Test calls each private slot as a test, with init() before each one. Each test builds its own
// AppUnderTest, so the window state is not carried over; the Downloads folder is shared, which is
// why init() empties it.
class TestRoad : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    // Saved names depend on what is already there: with an old cat_dot.png in place, the first
    // save would take another name and the name checks would fail.
    void init() { clear_downloads(); }
    void stillImageConvertCompareSave();
    void animatedGif();
    void videoWithAndWithoutSound();
    void exportDialog();
    void rejectedFileChangesNothing();
    void staleResultIsDropped();
    void failedSaveSaysWhyAndKeepsResult();
    void closeDuringRun();
};

// A still picture is converted within the click itself, so the result is read straight afterwards
// with no wait, unlike the GIF and video tests.
void TestRoad::stillImageConvertCompareSave() {
    AppUnderTest u;
    const fs::path png = transparent_png(u.dir.path(), "cat.png");
    u.app->_on_file_selected(str(png));
    QCOMPARE(u.app->file_name_label->text(), QString("cat.png"));
    QVERIFY(u.app->original_image);
    QCOMPARE(u.app->original_image->channels(), 4);
    QVERIFY(u.app->preview->has_texture());
    QVERIFY(u.app->preview_before_btn->isEnabled());
    QVERIFY(!u.app->save_btn->isEnabled());
    QCOMPARE(u.app->original_width, 40);

    // 50% of 40x30 gives the 20x15 checked below; the four channels show that transparency
    // survives the conversion.
    u.app->_on_output_size_change("50%");
    QTest::mouseClick(u.app->convert_btn, Qt::LeftButton);
    // This points into the app's own variant and is used again at the end of the test, so nothing
    // in between may convert again or load another file.
    const cv::Mat* result = std::get_if<cv::Mat>(&u.app->processed_image);
    QVERIFY(result);
    QCOMPARE(result->size(), cv::Size(20, 15));
    QCOMPARE(result->channels(), 4);
    QVERIFY(u.app->save_btn->isEnabled());
    QCOMPARE(u.app->preview_after_btn->background_color(), C_ACCENT);

    // The texture size tells the two pictures apart: 40x30 is the source, 20x15 the result. The
    // accent colour marks the button whose picture is on show.
    QTest::mouseClick(u.app->preview_before_btn, Qt::LeftButton);
    QCOMPARE(u.app->preview->texture().size(), QSize(40, 30));
    QCOMPARE(u.app->preview_before_btn->background_color(), C_ACCENT);
    QTest::mouseClick(u.app->preview_after_btn, Qt::LeftButton);
    QCOMPARE(u.app->preview->texture().size(), QSize(20, 15));
    grab(u.window, "still_after");

    // Save twice: the second takes the next free name; alpha is kept.
    QTest::mouseClick(u.app->save_btn, Qt::LeftButton);
    QVERIFY(u.app->save_popup);
    QCOMPARE(u.app->save_popup->findChild<QLabel*>("saved_path")->text(),
             str(tilvane::testing::downloads() / "cat_dot.png"));
    u.app->save_popup->dismiss();
    QTest::mouseClick(u.app->save_btn, Qt::LeftButton);
    QVERIFY(fs::exists(tilvane::testing::downloads() / "cat_dot(2).png"));
    grab(u.window, "saved_popup");
    // Reading the file back checks what was really written. The infinity norm is the largest
    // difference in any channel, so 0 means every pixel, alpha included, equals the result in
    // memory.
    const auto saved = _load_image_with_alpha(tilvane::testing::downloads() / "cat_dot.png");
    QVERIFY(saved);
    QCOMPARE(saved->channels(), 4);
    QCOMPARE(cv::norm(*saved, *result, cv::NORM_INF), 0.0);
}

// Follows a GIF through loading, timed playback, a conversion in the background and saving, and
// checks that frame count and frame times come through unchanged.
void TestRoad::animatedGif() {
    AppUnderTest u;
    u.app->_on_file_selected(str(three_frame_gif(u.dir.path())));
    QVERIFY(u.app->_is_gif_mode);
    QCOMPARE(u.app->time_label->text(), QString("1 / 3"));
    QVERIFY(u.app->video_controls->isVisible());
    QVERIFY(!u.app->gif_convert_btn->isEnabled());
    QCOMPARE(opacity_of(u.app->video_section), 1.0);

    // Playback follows each frame's own time: 50 ms, 200 ms, 100 ms.
    QTest::mouseClick(u.app->play_btn, Qt::LeftButton);
    QCOMPARE(u.app->play_btn->text(), QString::fromUtf8("■"));
    // Only lower bounds: a busy machine can lengthen a frame, never shorten it.
    QElapsedTimer clock;
    // The clock starts after playback does, so the first frame's 50 ms can't be measured from it
    // and only the next two frames are checked. The index is polled, so a change may be noticed
    // late and a measured gap can come out short; hence 140 for 200 ms and 40 for 100 ms.
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(u.app->_gif_index, 1, 2000);
    const qint64 t1 = clock.elapsed();
    QTRY_COMPARE_WITH_TIMEOUT(u.app->_gif_index, 2, 2000);
    const qint64 t2 = clock.elapsed();
    // Index 0 after 2 shows that playback loops.
    QTRY_COMPARE_WITH_TIMEOUT(u.app->_gif_index, 0, 2000);
    const qint64 t3 = clock.elapsed();
    QVERIFY2(t2 - t1 >= 140, qPrintable(QString::number(t2 - t1)));  // 200 ms frame
    QVERIFY2(t3 - t2 >= 40, qPrintable(QString::number(t3 - t2)));   // 100 ms frame
    QTest::mouseClick(u.app->play_btn, Qt::LeftButton);
    QVERIFY(!u.app->_gif_playing);

    // Progress is reported per finished frame as a whole percentage: 1, 2 and 3 of 3 give 33, 66
    // and 100. The list must be connected before the click to catch the first value.
    std::vector<int> progress;
    connect(u.app->progress_bar, &QProgressBar::valueChanged,
            [&](int v) { progress.push_back(v); });
    QTest::mouseClick(u.app->convert_btn, Qt::LeftButton);
    // The button stays off while the run is going and must come back on when it ends.
    QVERIFY(!u.app->convert_btn->isEnabled());
    wait_for_run(*u.app);
    QCOMPARE(progress, (std::vector<int>{33, 66, 100}));
    QVERIFY(u.app->convert_btn->isEnabled());
    const auto* frames = std::get_if<GifFrames>(&u.app->processed_image);
    QVERIFY(frames);
    QCOMPARE(frames->frames.size(), size_t{3});

    QTest::mouseClick(u.app->save_btn, Qt::LeftButton);
    const auto saved = decode_gif_frames(tilvane::testing::downloads() / "anim_dot.gif");
    QCOMPARE(saved.frames.size(), size_t{3});
    // Durations are in seconds here, so the delays 5, 20 and 10 read back as 0.05, 0.2 and 0.1.
    QCOMPARE(saved.durations, (std::vector<double>{0.05, 0.2, 0.1}));
}

// Runs the same steps on a clip with sound and one without. Both save into the same Downloads
// folder, but their stems differ, so neither name gets a number added.
void TestRoad::videoWithAndWithoutSound() {
    FFMPEG_AVAILABLE = check_ffmpeg();
    for (const char* name : {"s30.mp4", "silent.mp4"}) {
        AppUnderTest u;
        u.app->_on_file_selected(media(name));
        // The sound flag is optional, so it must be known to hold a value before the next line
        // reads it.
        QVERIFY(u.app->_has_audio);
        QCOMPARE(*u.app->_has_audio, std::string(name) == "s30.mp4");
        QVERIFY(u.app->preview->has_texture());  // the first frame
        QVERIFY(u.app->gif_convert_btn->isEnabled());
        QCOMPARE(u.app->original_width, 160);

        std::vector<int> progress;
        connect(u.app->progress_bar, &QProgressBar::valueChanged,
                [&](int v) { progress.push_back(v); });
        // Two seconds are expected to give 20 frames further down, which is 10 frames a second
        // without the test choosing a rate.
        u.app->_on_duration_change("Custom");
        u.app->custom_duration_input->setText("2");
        QTest::mouseClick(u.app->convert_btn, Qt::LeftButton);
        wait_for_run(*u.app);
        QVERIFY(!progress.empty());
        // The exact steps are left open for video; they must only never go back and must end at
        // 100.
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        QCOMPARE(progress.back(), 100);
        // A video result is held as a path rather than as pixels, so the output can be opened
        // directly to count its frames.
        const QString* out = std::get_if<QString>(&u.app->processed_image);
        QVERIFY2(out, name);
        QVERIFY(out->endsWith(".mp4"));
        QCOMPARE(u.app->current_video_path, *out);  // the result's preview is on
        cv::VideoCapture cap(out->toStdString());
        QCOMPARE(static_cast<int>(cap.get(cv::CAP_PROP_FRAME_COUNT)), 20);

        if (!*u.app->_has_audio) {
            // Silent playback runs on the picture surface.
            QTest::mouseClick(u.app->play_btn, Qt::LeftButton);
            QVERIFY(u.app->video_playing);
            QTRY_VERIFY_WITH_TIMEOUT(
                u.app->seek_slider->value() >= 1 || u.app->time_label->text().startsWith("0:01"),
                3000);
            QTest::mouseClick(u.app->play_btn, Qt::LeftButton);
            QVERIFY(!u.app->video_playing);
        }
        QTest::mouseClick(u.app->save_btn, Qt::LeftButton);
        const fs::path stem = fs::path(name).stem();
        QVERIFY(fs::exists(tilvane::testing::downloads() / (stem.string() + "_dot.mp4")));
    }
}

// Exports the first seconds of a video as a GIF through the dialog. The duration field appears
// with "Custom" and is disabled again when a fixed length is chosen.
void TestRoad::exportDialog() {
    AppUnderTest u;
    u.app->_on_file_selected(media("s30.mp4"));
    QTest::mouseClick(u.app->gif_convert_btn, Qt::LeftButton);
    QVERIFY(u.app->gif_popup);
    QCOMPARE(u.app->_gif_dur_spinner->text(), QString("5sec"));
    QCOMPARE(u.app->_gif_fps_spinner->text(), QString("10fps"));
    QVERIFY(!u.app->_gif_dur_input->isVisible());

    // The spinner text and the handler are driven separately here, without opening the menu.
    u.app->_gif_dur_spinner->setText("Custom");
    u.app->on_dur_change("Custom");
    QVERIFY(u.app->_gif_dur_input->isVisible());
    QVERIFY(u.app->_gif_dur_input->isEnabled());
    u.app->_gif_dur_spinner->setText("10sec");
    u.app->on_dur_change("10sec");
    QVERIFY(!u.app->_gif_dur_input->isEnabled());

    // Custom 45 s is clamped to 30; the source is 12 s long, so 12 s at 5 fps.
    u.app->_gif_dur_spinner->setText("Custom");
    u.app->on_dur_change("Custom");
    u.app->_gif_dur_input->setText("45");
    u.app->_gif_fps_spinner->setText("5fps");
    grab(u.window, "export_dialog");
    // The popup's buttons are found by object name. The export runs on after the click, and
    // gif_popup turning null is the sign that it has ended.
    QTest::mouseClick(u.app->gif_popup->findChild<StyledButton*>("start"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!u.app->gif_popup, 60000);
    const QString* out = std::get_if<QString>(&u.app->processed_image);
    QVERIFY(out);
    QVERIFY(out->endsWith(".gif"));
    // The exported GIF takes the video's place in the preview: 12 s at 5 frames a second make 60
    // frames, hence "1 / 60".
    QVERIFY(u.app->_is_gif_mode);
    QCOMPARE(u.app->time_label->text(), QString("1 / 60"));
    QVERIFY(u.app->save_btn->isEnabled());
    QTest::mouseClick(u.app->save_btn, Qt::LeftButton);
    QVERIFY(fs::exists(tilvane::testing::downloads() / "s30_dot.gif"));

    // Cancel before Start changes nothing.
    QTest::mouseClick(u.app->gif_convert_btn, Qt::LeftButton);
    QTest::mouseClick(u.app->gif_popup->findChild<StyledButton*>("cancel"), Qt::LeftButton);
    QTRY_VERIFY(!u.app->gif_popup);
    QCOMPARE(*std::get_if<QString>(&u.app->processed_image), *out);
}

// A refused file may only change the label, which then says in Japanese that the format is not
// supported. The earlier file and its result stay, so saving still writes under the name "keep".
void TestRoad::rejectedFileChangesNothing() {
    AppUnderTest u;
    const fs::path png = transparent_png(u.dir.path(), "keep.png");
    u.app->_on_file_selected(str(png));
    QTest::mouseClick(u.app->convert_btn, Qt::LeftButton);
    tilvane::testing::write_bytes(u.dir / "notes.txt", {'h', 'i'});
    u.app->_on_file_selected(str(u.dir / "notes.txt"));
    QCOMPARE(u.app->file_name_label->text(), QString::fromUtf8("非対応のファイル形式です"));
    QCOMPARE(u.app->current_file, str(png));
    QVERIFY(u.app->save_btn->isEnabled());
    QTest::mouseClick(u.app->save_btn, Qt::LeftButton);
    QVERIFY(fs::exists(tilvane::testing::downloads() / "keep_dot.png"));
    QVERIFY(!fs::exists(tilvane::testing::downloads() / "notes_dot.png"));
}

// Picks another file while a run is going. The finished run belongs to the old file, so its result
// must not be stored for the new one, yet the run must still end properly and free the Convert
// button.
void TestRoad::staleResultIsDropped() {
    AppUnderTest u;
    u.app->_on_file_selected(media("s30.mp4"));
    u.app->_on_duration_change("Original");
    QTest::mouseClick(u.app->convert_btn, Qt::LeftButton);
    QVERIFY(u.app->run_in_progress());
    const fs::path png = transparent_png(u.dir.path(), "other.png");
    u.app->_on_file_selected(str(png));
    wait_for_run(*u.app);
    // The monostate alternative stands for "no result", so Save has to be off as well.
    QVERIFY(std::holds_alternative<std::monostate>(u.app->processed_image));
    QVERIFY(!u.app->save_btn->isEnabled());
    QVERIFY(u.app->convert_btn->isEnabled());
}

void TestRoad::failedSaveSaysWhyAndKeepsResult() {
    AppUnderTest u;
    u.app->_on_file_selected(str(transparent_png(u.dir.path(), "ro.png")));
    QTest::mouseClick(u.app->convert_btn, Qt::LeftButton);
    // Downloads is a file here, so nothing can be written into it.
    tilvane::testing::write_bytes(tilvane::testing::downloads(), {'x'});
    // Called directly rather than through the button so that its return value can be checked.
    // init() has removed the folder, which leaves the path free to be written as a file.
    QVERIFY(!u.app->_save());
    QVERIFY(!u.app->save_error.isEmpty());
    QVERIFY(!u.app->save_popup);
    QVERIFY(u.window->findChild<Popup*>("save_error"));
    // The result stays in memory after the failure, so a conversion is not lost with the failed
    // save.
    QVERIFY(std::holds_alternative<cv::Mat>(u.app->processed_image));
    fs::remove(tilvane::testing::downloads());
}

// The fixture is on the heap so that it can be destroyed at a chosen point, after the window has
// been closed in the middle of a run.
void TestRoad::closeDuringRun() {
    auto u = std::make_unique<AppUnderTest>();
    u->app->_on_file_selected(media("s30.mp4"));
    u->app->_on_duration_change("Original");
    u->app->_on_fps_change("Original FPS");
    QTest::mouseClick(u->app->convert_btn, Qt::LeftButton);
    QVERIFY(u->app->run_in_progress());
    u->window->close();  // cancels the run and waits for its thread
    // There is no polling here: the flag must already be off when close() returns.
    QVERIFY(!u->app->video_processor.is_processing);
    // rfind with position 0 is a "starts with" test, so this looks for working files named
    // "_converting_..." that the cancelled run left in the output folder.
    bool leftovers = false;
    for (const auto& e : fs::directory_iterator(OUTPUT_DIR))
        leftovers = leftovers || e.path().filename().string().rfind("_converting_", 0) == 0;
    QVERIFY(!leftovers);
    u.reset();
}

int main(int argc, char** argv) {
    return tilvane::testing::run_app_test<TestRoad>(argc, argv);
}
#include "test_road.moc"
