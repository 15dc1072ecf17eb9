// SPDX-License-Identifier: GPL-3.0-or-later
// Damaged input and faults through the real window: every file of the
// hostile corpus taken in or refused, converted and saved; a full disk on
// save; the window closed during each kind of run.
#include <sys/resource.h>
#include <csignal>
#include <set>

#include <QTest>

#include <sys/stat.h>

#include "app/views/gif_export_dialog.hpp"
#include "app_fixture.hpp"
#include "engine/formats/png.hpp"

using namespace tilvane;
using tilvane::testing::AppUnderTest;
using tilvane::testing::str;
namespace fs = std::filesystem;

namespace {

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
    void fifoNamedLikeMediaIsRefused();
};

void TestHostile::everyHostileFile() {
    AppUnderTest u;
    std::set<std::string> taken;
    int refused = 0;
    for (const auto& entry : fs::directory_iterator(TILVANE_HOSTILE_DIR "/hostile")) {
        const QByteArray name = QByteArray::fromStdString(entry.path().filename().string());
        const SourceDocument* before = u.session().document();
        const fs::path previous = before ? before->path : fs::path();
        if (u.open(entry.path())) {
            QVERIFY2(u.session().document()->path == entry.path(), name.constData());
            taken.insert(entry.path().filename().string());
        } else {
            // Refused: said so, and whatever was there before stays.
            ++refused;
            QVERIFY2(!u.label_text("file_name").isEmpty(), name.constData());
            const SourceDocument* now = u.session().document();
            QVERIFY2((now ? now->path : fs::path()) == previous, name.constData());
            u.dismiss_dialogs();
        }
        if (u.session().document() && u.session().document()->kind == MediaKind::video) {
            u.selector("duration")->choose("custom");
            u.field("custom_duration")->setText("1");
        }
        u.convert();
        u.dismiss_dialogs();  // a failed run says why
        QVERIFY2(u.button("convert")->isEnabled(), name.constData());
        QVERIFY2(!u.find("progress")->isVisible(), name.constData());
        if (u.button("save")->isEnabled()) {
            QVERIFY2(!u.save().isEmpty(), name.constData());
            u.dismiss_dialogs();
        }
        u.window->show_before();
        u.window->show_after();
        u.player().toggle();
        u.player().clear();
    }
    // Only what can be read is taken in: lying names that hold a readable
    // picture, a picture cut short after its first rows, and odd names.
    const std::set<std::string> readable = {"thousands-of-frames.gif",
                                            "png-named.gif",
                                            "png-named.jpg",
                                            "truncated.jpg",
                                            "ねこ 'single' \"double\" $(x).png",
                                            "動画 with spaces.mp4"};
    QCOMPARE(taken, readable);
    QVERIFY(refused > 20);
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
    QVERIFY(u.open(u.dir / "noise.png"));
    u.model().set_dot_size(2);
    u.convert();
    fs::create_directories(tilvane::testing::downloads());

    // Files may grow to 4 KiB only: the PNG cannot be written in full.
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    const QString written = u.save();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    QVERIFY(written.isEmpty());
    QVERIFY(u.popup("message"));
    QVERIFY(u.session().result());
    QVERIFY(fs::is_empty(tilvane::testing::downloads()));  // no partial file left
    u.dismiss_dialogs();
    QVERIFY(!u.save().isEmpty());  // room again: the held result is saved
}

void TestHostile::vanishedDownloadsIsMadeAgain() {
    AppUnderTest u;
    cv::Mat img(8, 8, CV_8UC3, cv::Scalar::all(90));
    tilvane::testing::write_bytes(u.dir / "v.png", encode_png(img));
    QVERIFY(u.open(u.dir / "v.png"));
    u.convert();
    QVERIFY(!fs::exists(tilvane::testing::downloads()));
    QVERIFY(!u.save().isEmpty());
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
        QVERIFY(u->open(c.file));
        if (u->session().document()->kind == MediaKind::video)
            u->selector("duration")->choose("original_length");
        if (c.export_gif) {
            u->window->open_export_dialog();
            QTest::mouseClick(
                u->popup<GifExportDialog>("gif_export_dialog")->findChild<StyledButton*>("start"),
                Qt::LeftButton);
            QVERIFY(u->session().exporting());
        } else {
            QTest::mouseClick(u->button("convert"), Qt::LeftButton);
            QVERIFY(u->session().converting());
        }
        u->window->close();
        for (const auto& e : fs::directory_iterator(OUTPUT_DIR))
            QVERIFY2(e.path().filename().string().rfind("_converting_", 0) != 0, e.path().c_str());
        u.reset();
    }
}

// A FIFO is never read: opening one named like a video, a GIF or a picture
// is refused at once instead of waiting for a writer that never comes.
void TestHostile::fifoNamedLikeMediaIsRefused() {
    AppUnderTest u;
    for (const char* name : {"clip.mp4", "moving.gif", "photo.png"}) {
        const fs::path fifo = u.dir / name;
        QVERIFY(mkfifo(fifo.c_str(), 0600) == 0);
        QElapsedTimer clock;
        clock.start();
        QVERIFY2(!u.open(fifo), name);
        QVERIFY2(clock.elapsed() < 10000, name);
        QVERIFY2(!u.session().document(), name);
        u.dismiss_dialogs();
    }
}

int main(int argc, char** argv) {
    return tilvane::testing::run_app_test<TestHostile>(argc, argv);
}
#include "test_hostile.moc"
