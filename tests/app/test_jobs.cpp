// SPDX-License-Identifier: GPL-3.0-or-later
// The window's conversions take the same road as the command line: the same
// settings give the same files, and a failure reaches the user in their
// language from its kind.
#include <QSignalSpy>
#include <QTest>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/jobs/conversion_jobs.hpp"
#include "app_fixture.hpp"
#include "engine/video/video_frames.hpp"
#include "support/fixtures.hpp"
#include "support/run_process.hpp"

using namespace tilvane;
using namespace tilvane::testing;
namespace fs = std::filesystem;

// Runs an input through the window fixture and, with the same settings, through the command-line
// program as a separate process, then compares the two files: byte for byte for a still or a GIF,
// frame by frame for a video. A second test damages a file between opening and converting it and
// checks the text the session reports in three languages. Both tests get their input from
// make_inputs, and their rows from the slot of the same name ending in _data.
class TestJobs : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void windowAndCommandLineWriteTheSameFiles_data();
    void windowAndCommandLineWriteTheSameFiles();
    void failureIsSaidInTheUsersLanguage_data();
    void failureIsSaidInTheUsersLanguage();
};

namespace {

// The still and the GIF are written fresh into dir, so a test may overwrite them; any other kind
// returns the shared media file, which must stay untouched.
fs::path make_inputs(const fs::path& dir, const QString& kind) {
    if (kind == "still") {
        const fs::path p = dir / "photo.png";
        cv::imwrite(p.string(), photo_like(61, 43));
        return p;
    }
    if (kind == "gif") {
        const fs::path p = dir / "clip.gif";
        const std::vector<Rgb> palette = {
            {250, 10, 10}, {10, 200, 30}, {20, 30, 240}, {255, 255, 255}};
        GifSpec layout{.width = 23, .height = 17, .global_palette = palette};
        for (int f = 0; f < 3; ++f) {
            GifFrameSpec frame{.width = 23, .height = 17, .delay_cs = 7 + f};
            // Colours run in bands of five pixels and move on by one index per frame: pixel 5 has
            // index 1 in frame 0 and index 2 in frame 1. The modulo keeps the index within the
            // four palette entries.
            for (int i = 0; i < 23 * 17; ++i) frame.indices.push_back((i / 5 + f) % 4);
            layout.frames.push_back(frame);
        }
        write_bytes(p, make_gif(layout));
        return p;
    }
    return fs::path(TILVANE_MEDIA_DIR) / "s5.mp4";
}

}  // namespace

void TestJobs::windowAndCommandLineWriteTheSameFiles_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("extension");
    QTest::newRow("still") << "still"
                           << ".png";
    QTest::newRow("animated gif") << "gif"
                                  << ".gif";
    QTest::newRow("video") << "video"
                           << ".mp4";
}

void TestJobs::windowAndCommandLineWriteTheSameFiles() {
    QFETCH(QString, kind);
    QFETCH(QString, extension);
    AppUnderTest u;
    const fs::path in = make_inputs(u.dir.path(), kind);
    QVERIFY(u.open(in));
    u.model().set_dot_size(4);
    u.model().choose_color_level("color_few");
    u.model().set_adjustment(Adjustment::saturation, 30);
    u.convert();
    const QString saved = u.save();
    QVERIFY(!saved.isEmpty());
    QVERIFY(saved.endsWith(extension));

    const fs::path cli_out = u.dir / ("cli" + extension.toStdString());
    std::vector<std::string> args = {
        "convert", in.string(),     "-o",        cli_out.string(), "--dot-size",
        "4",       "--color-level", "color_few", "--saturation",   "30"};
    // The window's frame rate and length are not set above, so these values must match the ones it
    // starts with, or the two videos could hold different frames.
    if (kind == "video")
        for (const char* a : {"--fps", "10", "--max-duration", "10"}) args.push_back(a);
    const auto r = run_process(TILVANE_CLI_PATH, args);
    QVERIFY2(r.exit_code == 0, r.err.c_str());
    const fs::path window_out = saved.toStdString();
    if (kind != "video") {
        QVERIFY(read_bytes(cli_out) == read_bytes(window_out));
        return;
    }
    // libx264's bitstream may differ by a few bits between two runs on a
    // loaded machine; the frames chosen, their size and their pictures may not.
    const auto a = VideoFrames::open(cli_out), b = VideoFrames::open(window_out);
    QVERIFY(a && b);
    QCOMPARE(b->size().width, a->size().width);
    QCOMPARE(b->size().height, a->size().height);
    int frames = 0;
    for (;;) {
        // Both readers advance together. Checking first that both or neither have a frame lets pa
        // alone end the loop and makes pb readable below.
        const auto pa = a->next(), pb = b->next();
        QCOMPARE(bool(pb), bool(pa));
        if (!pa) break;
        ++frames;
        QCOMPARE(pb->seconds, pa->seconds);
        QVERIFY2(cv::PSNR(pa->image, pb->image) > 40, std::to_string(frames).c_str());
    }
    // Two videos without a single readable frame would get through the loop unnoticed.
    QVERIFY(frames > 0);
}

void TestJobs::failureIsSaidInTheUsersLanguage_data() {
    QTest::addColumn<QString>("lang");
    for (const char* lang : {"en", "de", "ja"}) QTest::newRow(lang) << lang;
}

// A GIF whose last frame is cut off by the time it is converted: the job's
// failure is the kind's text, not the engine's English.
void TestJobs::failureIsSaidInTheUsersLanguage() {
    QFETCH(QString, lang);
    AppUnderTest u(lang.toUtf8().constData());
    // Looked up after the fixture is built with the row's language, since t() is given no language
    // itself.
    const QString expected = QString::fromStdString(t("unreadable_file"));
    if (lang == "en") QCOMPARE(expected, QString("This file cannot be read"));
    const fs::path in = make_inputs(u.dir.path(), "gif");
    QVERIFY(u.open(in));
    auto bytes = read_bytes(in);
    bytes.resize(bytes.size() - 20);
    write_bytes(in, bytes);
    QSignalSpy failed(&u.session(), &Session::conversionFailed);
    u.convert();
    // The count is checked without waiting, so convert() must not return before the failure has
    // been signalled.
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().first().toString(), expected);
}

int main(int argc, char** argv) {
    return run_app_test<TestJobs>(argc, argv);
}

#include "test_jobs.moc"
