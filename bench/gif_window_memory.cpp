// SPDX-License-Identifier: GPL-3.0-or-later
// Peak memory of the real window (offscreen) over a long 1080p animated GIF:
// take it in, play it, seek while paused, convert it, play the result, save
// it. Prints the process's peak resident size after each step and the
// longest gap between the ticks of a 1 ms timer on the UI thread meanwhile
// (a gap is the UI thread not answering).
//
// Run: QT_QPA_PLATFORM=offscreen build/bench/bench_gif_window_memory
//     [--media DIR] [--frames N] [--size WxH]
// The GIF is made once (in a process of its own, so its making does not
// count) as DIR/long_WxH_N.gif.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include "app/app_fixture.hpp"
#include "engine/formats/gif/gif_writer.hpp"

using namespace tilvane;
namespace fs = std::filesystem;

namespace {

struct Options {
    fs::path media_dir = TILVANE_BENCH_MEDIA_DIR;
    int frames = 300;
    int width = 1920, height = 1080;
    bool make = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--media" && more) {
            o.media_dir = argv[++i];
        } else if (a == "--frames" && more) {
            o.frames = std::max(2, std::atoi(argv[++i]));
        } else if (a == "--size" && more) {
            std::sscanf(argv[++i], "%dx%d", &o.width, &o.height);
        } else if (a == "--make") {
            o.make = true;
        }
    }
    return o;
}

fs::path media_path(const Options& o) {
    return o.media_dir / ("long_" + std::to_string(o.width) + "x" + std::to_string(o.height) + "_" +
                          std::to_string(o.frames) + ".gif");
}

// Tiles of a 6x6x6 colour cube that slide a little each frame: every frame
// changes all over, as a panning clip does, in colours one table holds.
int make_gif(const Options& o) {
    GifStreamWriter writer(media_path(o), WriteMode::replace_existing);
    cv::Mat frame(o.height, o.width, CV_8UC3);
    for (int i = 0; i < o.frames; ++i) {
        for (int y = 0; y < o.height; ++y) {
            auto* row = frame.ptr<cv::Vec3b>(y);
            for (int x = 0; x < o.width; ++x) {
                const int t = ((x + 6 * i) / 48) * 7 + ((y + 3 * i) / 48) * 13;
                row[x] = cv::Vec3b(51 * (t % 6), 51 * ((t / 6) % 6), 51 * ((t / 36) % 6));
            }
        }
        writer.add_frame(frame, 40);
    }
    writer.finish();
    return 0;
}

long peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// The longest gap between ticks of a 1 ms timer since the last reset.
class StallMeter {
  public:
    StallMeter() {
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout,
                         [this] { longest_ = std::max(longest_, clock_.restart()); });
        clock_.start();
        timer_.start();
    }
    qint64 take() {
        const qint64 out = std::max(longest_, clock_.elapsed());
        longest_ = 0;
        return out;
    }

  private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 longest_ = 0;
};

// Runs the event loop without sleeping until `done` or the time is up.
template <typename Done>
bool run_until(Done done, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout_ms) return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

void report(const char* step, qint64 ms, StallMeter& stalls, const std::string& note = {}) {
    std::printf("%-22s %8lld ms  peak RSS %5ld MiB  longest UI gap %4lld ms  %s\n", step,
                static_cast<long long>(ms), peak_rss_mib(), static_cast<long long>(stalls.take()),
                note.c_str());
    std::fflush(stdout);
}

// Plays for `ms` and says how many frames were shown.
std::string play_for(tilvane::testing::AppUnderTest& u, int ms) {
    int shown = 0;
    qint64 last = u.window->preview_pane().shown_texture().cacheKey();
    u.player().play();
    QElapsedTimer clock;
    clock.start();
    run_until(
        [&] {
            const qint64 key = u.window->preview_pane().shown_texture().cacheKey();
            if (key != last) ++shown;
            last = key;
            return clock.elapsed() >= ms;
        },
        ms + 1000);
    u.player().pause();
    return std::to_string(shown) + " frames shown (" + std::to_string(shown * 1000 / ms) +
           " per s, the GIF has 25)";
}

std::string seek_paused(tilvane::testing::AppUnderTest& u, int index, qint64& ms) {
    const qint64 before = u.window->preview_pane().shown_texture().cacheKey();
    QElapsedTimer clock;
    clock.start();
    u.player().seek(index);
    const bool shown = run_until(
        [&] { return u.window->preview_pane().shown_texture().cacheKey() != before; }, 60000);
    ms = clock.elapsed();
    return shown ? "frame " + std::to_string(index + 1) + " on screen" : "NOT SHOWN";
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    if (o.make) return make_gif(o);
    const fs::path gif = media_path(o);
    std::error_code ec;
    if (!fs::exists(gif, ec)) {
        fs::create_directories(o.media_dir, ec);
        std::printf("making %s\n", gif.c_str());
        std::fflush(stdout);
        QStringList args{"--make",
                         "--media",
                         QString::fromStdString(o.media_dir.string()),
                         "--frames",
                         QString::number(o.frames),
                         "--size",
                         QString("%1x%2").arg(o.width).arg(o.height)};
        if (QProcess::execute(QString::fromLocal8Bit(argv[0]), args) != 0) return 1;
    }

    tilvane::testing::use_test_home();
    QApplication app(argc, argv);
    install_theme(app);
    tilvane::testing::AppUnderTest u;
    u.window->resize(1280, 800);
    u.window->show();
    StallMeter stalls;
    std::printf("%s (%lld MiB file)\n", gif.c_str(),
                static_cast<long long>(fs::file_size(gif, ec) >> 20));
    report("start", 0, stalls);

    QElapsedTimer clock;
    clock.start();
    if (!u.open(gif)) {
        std::printf("not taken in: %s\n", qPrintable(u.label_text("file_name")));
        return 1;
    }
    report("take in", clock.elapsed(), stalls,
           std::to_string(u.session().document()->durations.size()) + " frames");
    report("play before 4 s", 4000, stalls, play_for(u, 4000));
    qint64 ms = 0;
    std::string note = seek_paused(u, o.frames * 5 / 6, ms);
    report("seek forward, paused", ms, stalls, note);
    note = seek_paused(u, o.frames / 10, ms);
    report("seek back, paused", ms, stalls, note);

    clock.restart();
    QTest::mouseClick(u.button("convert"), Qt::LeftButton);
    run_until([&] { return !u.session().converting(); }, 1800000);
    const auto& result = u.session().result();
    report("convert", clock.elapsed(), stalls,
           result ? std::to_string(result->durations.size()) + " frames" : "FAILED");
    if (!result) return 1;
    report("play after 4 s", 4000, stalls, play_for(u, 4000));
    note = seek_paused(u, o.frames / 2, ms);
    report("seek after, paused", ms, stalls, note);

    clock.restart();
    const QString saved = u.save();
    report("save", clock.elapsed(), stalls, saved.isEmpty() ? "FAILED" : saved.toStdString());
    return saved.isEmpty() ? 1 : 0;
}
