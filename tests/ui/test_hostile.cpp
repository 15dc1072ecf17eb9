// SPDX-License-Identifier: GPL-3.0-or-later
// Damaged input and faults through the real window: every file of the
// hostile corpus taken in, converted and saved; a full disk on save; the
// window closed during each kind of run.
#include <sys/resource.h>
#include <csignal>

#include <QTest>

#include "app_fixture.hpp"
#include "engine/png_io.hpp"

using namespace tilvane;
using tilvane::testing::AppUnderTest;
namespace fs = std::filesystem;

namespace {

QString str(const fs::path& p) {
    return QString::fromStdString(p.string());
}
QString media(const char* name) {
    return QString(TILVANE_MEDIA_DIR "/") + name;
}

void clear_downloads() {
    std::error_code ec;
    fs::remove_all(tilvane::testing::downloads(), ec);
}

}  // namespace

class TestHostile : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void init() { clear_downloads(); }
    void everyHostileFile();
    void fullDiskOnSave();
    void vanishedDownloadsIsMadeAgain();
    void closeDuringEachRun();
};

void TestHostile::everyHostileFile() {
    AppUnderTest u;
    u.app->max_duration = 1;
    int taken = 0;
    for (const auto& entry : fs::directory_iterator(TILVANE_HOSTILE_DIR "/hostile")) {
        const QString path = str(entry.path());
        const QByteArray name = path.toUtf8();
        u.app->_on_file_selected(path);
        QVERIFY2(u.app->current_file == path, name.constData());
        ++taken;
        u.app->max_duration = 1;
        u.app->_convert();
        QTRY_VERIFY_WITH_TIMEOUT(!u.app->run_in_progress(), 60000);
        QVERIFY2(u.app->convert_btn->isEnabled(), name.constData());
        QVERIFY2(!u.app->progress_bar->isVisible(), name.constData());
        if (u.app->save_btn->isEnabled()) {
            QVERIFY2(u.app->_save(), qPrintable(u.app->save_error));
            if (u.app->save_popup) u.app->save_popup->dismiss();
        }
        u.app->_show_before_preview();
        u.app->_show_after_preview();
        u.app->_toggle_video_playback();
        u.app->_stop_video_preview();
    }
    QVERIFY(taken > 20);
    // Unreadable files produce nothing to save; readable ones saved under
    // their own names only.
    for (const auto& e : fs::directory_iterator(tilvane::testing::downloads()))
        QVERIFY2(e.path().filename().string().find("_dot") != std::string::npos, e.path().c_str());
}

void TestHostile::fullDiskOnSave() {
    AppUnderTest u;
    cv::Mat big(400, 400, CV_8UC3);
    cv::randu(big, 0, 256);
    tilvane::testing::write_bytes(u.dir / "noise.png", encode_png(big));
    u.app->_on_file_selected(str(u.dir / "noise.png"));
    u.app->dot_slider->setValue(2);
    u.app->_convert();
    fs::create_directories(tilvane::testing::downloads());

    // Files may grow to 4 KiB only: the PNG cannot be written in full.
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    const bool ok = u.app->_save();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    QVERIFY(!ok);
    QVERIFY(!u.app->save_error.isEmpty());
    QVERIFY(std::holds_alternative<cv::Mat>(u.app->processed_image));
    QVERIFY(fs::is_empty(tilvane::testing::downloads()));  // no partial file left
    QVERIFY(u.app->_save());                               // room again: the held result is saved
}

void TestHostile::vanishedDownloadsIsMadeAgain() {
    AppUnderTest u;
    cv::Mat img(8, 8, CV_8UC3, cv::Scalar::all(90));
    tilvane::testing::write_bytes(u.dir / "v.png", encode_png(img));
    u.app->_on_file_selected(str(u.dir / "v.png"));
    u.app->_convert();
    QVERIFY(!fs::exists(tilvane::testing::downloads()));
    QVERIFY(u.app->_save());
    QVERIFY(fs::exists(tilvane::testing::downloads() / "v_dot.png"));
}

void TestHostile::closeDuringEachRun() {
    // An animated GIF run over many frames, a whole-length video run and a
    // GIF export: closing the window stops each and leaves no working files.
    struct Case {
        QString file;
        bool export_gif;
    };
    const Case cases[] = {
        {str(fs::path(TILVANE_HOSTILE_DIR) / "hostile" / "thousands-of-frames.gif"), false},
        {media("s30.mp4"), false},
        {media("s30.mp4"), true},
    };
    for (const auto& c : cases) {
        auto u = std::make_unique<AppUnderTest>();
        u->app->_on_file_selected(c.file);
        u->app->max_duration.reset();
        if (c.export_gif) {
            u->app->_open_gif_convert_popup();
            u->app->start_convert();
        } else {
            u->app->_convert();
            QVERIFY(u->app->run_in_progress());
        }
        u->window->close();
        QVERIFY(!u->app->video_processor.is_processing);
        for (const auto& e : fs::directory_iterator(OUTPUT_DIR))
            QVERIFY2(e.path().filename().string().rfind("_converting_", 0) != 0, e.path().c_str());
        u.reset();
    }
}

int main(int argc, char** argv) {
    return tilvane::testing::run_app_test<TestHostile>(argc, argv);
}
#include "test_hostile.moc"
