// SPDX-License-Identifier: GPL-3.0-or-later
// How long the window's event loop stands still while the real window
// (offscreen) takes in and converts a 12-megapixel still, a 200-frame
// animated GIF and a 1080p video with sound. A 1 ms timer on the UI thread
// notes the gap between its ticks from the moment of the open until the
// converted result is on screen; a gap beyond the interval is a stall. Each
// gap is split by the kernel's account of the UI thread into time it ran
// ("busy": the window's own work) and time it was ready but had no
// processor ("queued": the machine's load); the rest it was blocked.
//
// Each kind of media runs in a process of its own, so its first run meets
// the cold start a user's first file meets (thread pools, codecs and
// GStreamer plugins not loaded yet).
//
// Run: make bench-ui, or
//   QT_QPA_PLATFORM=offscreen build/bench/bench_ui_stall [options]
//     --runs N           runs per media (5)
//     --only KIND        still, gif, video or live
// "live" takes the still in and moves the dot size 12 times, one change at a
// time; its "convert" figure is the median time from a change to the new
// picture painted.
//     --media DIR        where the generated media are kept (made when missing)
//     --video-seconds N  how much of the video is converted (10, the default)
//     --slow-events MS   also list every stall and every event delivery of MS
//                        or longer, stalls with their start on the monotonic
//                        clock (to match perf record -k CLOCK_MONOTONIC)
//
// The waits never sleep on the UI thread (QTest::qWait does, 10 ms at a
// time): they run an event loop that blocks in the dispatcher until the
// next event or timer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <opencv2/imgcodecs.hpp>

#include "app/app_fixture.hpp"
#include "support/run_process.hpp"

using namespace tilvane;
namespace fs = std::filesystem;

namespace {

constexpr int TICK_MS = 1;

// ---- media ----------------------------------------------------------------------

bool run_ffmpeg(const std::vector<std::string>& args, const fs::path& out) {
    const fs::path part = out.parent_path() / ("part_" + out.filename().string());
    std::vector<std::string> all{"-v", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(part.string());
    const testing::ProcessResult r = testing::run_process("/usr/bin/ffmpeg", all);
    if (r.exit_code != 0) {
        std::fprintf(stderr, "ffmpeg could not make %s\n", out.c_str());
        return false;
    }
    fs::rename(part, out);
    return true;
}

// A 4000 x 3000 photo-like JPEG: gradients with noise, as a camera gives.
bool make_still(const fs::path& out) {
    const cv::Mat picture = testing::photo_like(4000, 3000, 7);
    const fs::path part = out.parent_path() / ("part_" + out.filename().string());
    if (!cv::imwrite(part.string(), picture, {cv::IMWRITE_JPEG_QUALITY, 92})) return false;
    fs::rename(part, out);
    return true;
}

// 200 frames of 480 x 270 at 20 frames a second with a palette of their own.
bool make_gif(const fs::path& out) {
    return run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=480x270:rate=20:duration=10",
                       "-filter_complex", "split[a][b];[a]palettegen[p];[b][p]paletteuse"},
                      out);
}

// Ten seconds of 1920 x 1080 at 30 frames a second, H.264 with an AAC tone.
bool make_video(const fs::path& out) {
    return run_ffmpeg(
        {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=10", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "libx264", "-preset", "fast",
         "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-movflags", "+faststart"},
        out);
}

struct Media {
    std::string kind;
    std::string label;
    fs::path path;
    bool (*make)(const fs::path&);
};

// ---- the UI thread's ticks ----------------------------------------------------------

// Ticks every TICK_MS on the UI thread and keeps each gap beyond the
// interval, in milliseconds, with how the UI thread spent it: working, or
// ready but waiting for a processor (the rest it was blocked, on a lock or
// in a system call). A stall spent working is the window's own code; one
// spent waiting for a processor is the machine's load. Gaps of `note_ms` or
// more are also kept with their start on the monotonic clock, to be matched
// with a profiler's samples (perf record -k CLOCK_MONOTONIC).
class StallMeter {
  public:
    using Clock = std::chrono::steady_clock;
    struct Gap {
        double ms;
        double busy_ms;    // running
        double queued_ms;  // ready to run, no processor free; -1: unknown
    };
    struct Stall {
        double start_s;  // monotonic clock, seconds
        Gap gap;
    };
    double note_ms = -1;

    StallMeter() {
        // The kernel's account of this thread: time run and time waited in
        // the run queue, in nanoseconds.
        schedstat_ = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(TICK_MS);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }
    ~StallMeter() {
        if (schedstat_ >= 0) ::close(schedstat_);
    }
    StallMeter(const StallMeter&) = delete;
    StallMeter& operator=(const StallMeter&) = delete;

    void start() {
        gaps_.clear();
        stalls_.clear();
        start_ = last_ = Clock::now();
        last_account_ = account();
        timer_.start();
    }
    // The time since the last tick counts too: a stall may reach the end.
    void stop() {
        tick();
        timer_.stop();
    }
    const std::vector<Gap>& gaps() const { return gaps_; }
    const std::vector<Stall>& stalls() const { return stalls_; }
    double now_ms() const { return ms_between(start_, Clock::now()); }

  private:
    struct Account {
        double run_ms = 0;
        double queue_ms = -1;
    };
    static double ms_between(Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    }
    Account account() const {
        char text[128];
        const ssize_t n = schedstat_ >= 0 ? ::pread(schedstat_, text, sizeof text - 1, 0) : -1;
        unsigned long long run = 0, queue = 0;
        if (n > 0) {
            text[n] = '\0';
            if (std::sscanf(text, "%llu %llu", &run, &queue) == 2)
                return {static_cast<double>(run) / 1e6, static_cast<double>(queue) / 1e6};
        }
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return {static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6, -1};
    }
    void tick() {
        const auto now = Clock::now();
        const Account a = account();
        const double span = ms_between(last_, now);
        const Gap gap{std::max(0.0, span - TICK_MS),
                      std::min(span, a.run_ms - last_account_.run_ms),
                      a.queue_ms < 0 ? -1 : std::min(span, a.queue_ms - last_account_.queue_ms)};
        gaps_.push_back(gap);
        if (note_ms >= 0 && gap.ms >= note_ms)
            stalls_.push_back(
                {std::chrono::duration<double>(last_.time_since_epoch()).count(), gap});
        last_ = now;
        last_account_ = a;
    }

    int schedstat_ = -1;
    QTimer timer_;
    Clock::time_point start_, last_;
    Account last_account_;
    std::vector<Gap> gaps_;
    std::vector<Stall> stalls_;
};

// Times every event handed out from the event loop (not those sent from
// within a handler), keeping those that take `threshold_ms` or longer.
class TimedApplication : public QApplication {
  public:
    using QApplication::QApplication;

    struct Slow {
        double at_ms;
        double ms;
        QString receiver;
        int type;
    };
    double threshold_ms = -1;
    const StallMeter* meter = nullptr;
    std::vector<Slow> slow;

    bool notify(QObject* receiver, QEvent* e) override {
        if (threshold_ms < 0 || depth_ > 0) return QApplication::notify(receiver, e);
        const int type = e->type();  // the event may be gone after delivery
        QString who = QString::fromLatin1(receiver->metaObject()->className());
        if (!receiver->objectName().isEmpty()) who += " \"" + receiver->objectName() + "\"";
        QElapsedTimer clock;
        clock.start();
        const double at = meter ? meter->now_ms() : 0;
        ++depth_;
        const bool handled = QApplication::notify(receiver, e);
        --depth_;
        const double ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        if (ms >= threshold_ms) slow.push_back({at, ms, who, type});
        return handled;
    }

  private:
    int depth_ = 0;
};

// Runs the event loop until `done` holds or `timeout_ms` passes.
bool run_until(const std::function<bool()>& done, int timeout_ms) {
    if (done()) return true;
    QEventLoop loop;
    QTimer check;
    check.setInterval(2);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    check.start();
    loop.exec();
    return done();
}

void run_for(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Counts the paints of one widget.
class PaintCounter : public QObject {
  public:
    explicit PaintCounter(QWidget* w) { w->installEventFilter(this); }
    int count = 0;

  protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++count;
        return false;
    }
};

// ---- one run ----------------------------------------------------------------------------

struct RunFigures {
    bool ok = false;
    double longest = 0;         // ms
    double longest_busy = 0;    // ms of it the UI thread was working
    double longest_queued = 0;  // ms of it the UI thread waited for a processor
    double p99 = 0;             // ms
    double take_in = 0;         // ms, open to the document taken in
    double convert = 0;         // ms, Convert to the end of the run
    const char* longest_in = "";
    std::vector<StallMeter::Stall> stalls;
};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    return v[i];
}

// After the document or result is set: until the preview has painted, and
// a little longer, for work the toolkit does in the turns that follow.
void settle(PaintCounter& paints, int before) {
    run_until([&] { return paints.count > before; }, 3000);
    run_for(300);
}

RunFigures run_once(const Media& m, std::optional<int> video_seconds, TimedApplication& app) {
    RunFigures f;
    testing::AppUnderTest u;
    PaintCounter paints(u.find("preview"));
    Session& s = u.session();
    bool taken = false, refused = false, ended = false;
    QObject::connect(&s, &Session::documentChanged, [&] { taken = true; });
    QObject::connect(&s, &Session::openFailed, [&] { refused = true; });
    QObject::connect(&s, &Session::conversionEnded, [&] { ended = true; });

    StallMeter meter;
    meter.note_ms = app.threshold_ms;
    app.meter = &meter;
    meter.start();
    const double t_open = meter.now_ms();
    u.window->open_file(testing::str(m.path));
    run_until([&] { return taken || refused; }, 120000);
    const double t_taken = meter.now_ms();
    if (!taken) {
        meter.stop();
        std::fprintf(stderr, "%s was not taken in\n", m.path.c_str());
        return f;
    }
    settle(paints, 0);
    const size_t load_ticks = meter.gaps().size();

    if (m.kind == "live") {
        // Slider moves one at a time, as a user tries dot sizes: from the
        // change to the new picture painted.
        bool changed = false;
        QObject::connect(&s, &Session::resultChanged, [&] { changed = true; });
        std::vector<double> latencies;
        for (int i = 0; i < 12; ++i) {
            changed = false;
            const int painted = paints.count;
            const double t0 = meter.now_ms();
            u.model().set_dot_size(3 + (i % 6) + (i % 2 ? 6 : 0));
            if (!run_until([&] { return changed && !s.previewing() && paints.count > painted; },
                           60000))
                break;
            latencies.push_back(meter.now_ms() - t0);
            run_for(150);
        }
        meter.stop();
        app.meter = nullptr;
        if (latencies.size() < 12) {
            std::fprintf(stderr, "%s: live preview did not finish\n", m.path.c_str());
            return f;
        }
        std::sort(latencies.begin(), latencies.end());
        const auto& gaps = meter.gaps();
        const auto longest = std::max_element(
            gaps.begin(), gaps.end(), [](const auto& a, const auto& b) { return a.ms < b.ms; });
        f.ok = true;
        f.longest = longest->ms;
        f.longest_busy = longest->busy_ms;
        f.longest_queued = longest->queued_ms;
        f.longest_in =
            static_cast<size_t>(longest - gaps.begin()) < load_ticks ? "take in" : "live";
        std::vector<double> ms;
        for (const auto& g : gaps) ms.push_back(g.ms);
        f.p99 = percentile(std::move(ms), 0.99);
        f.take_in = t_taken - t_open;
        f.convert = latencies[latencies.size() / 2];  // the median change to picture
        f.stalls = meter.stalls();
        return f;
    }

    // A new video starts at the default length; a shorter one is asked for
    // as the length field would.
    if (m.kind == "video" && video_seconds) {
        u.model().choose_duration(CUSTOM_KEY);
        u.model().set_custom_duration(*video_seconds);
    }
    const int painted = paints.count;
    const double t_convert = meter.now_ms();
    u.window->convert();
    run_until([&] { return ended; }, 600000);
    const double t_ended = meter.now_ms();
    const bool converted = ended && s.result().has_value();
    settle(paints, painted);
    meter.stop();
    app.meter = nullptr;
    if (!converted) {
        std::fprintf(stderr, "%s was not converted\n", m.path.c_str());
        return f;
    }

    const auto& gaps = meter.gaps();
    const auto longest = std::max_element(gaps.begin(), gaps.end(),
                                          [](const auto& a, const auto& b) { return a.ms < b.ms; });
    f.ok = true;
    f.longest = longest->ms;
    f.longest_busy = longest->busy_ms;
    f.longest_queued = longest->queued_ms;
    f.longest_in = static_cast<size_t>(longest - gaps.begin()) < load_ticks ? "take in" : "convert";
    std::vector<double> ms;
    for (const auto& g : gaps) ms.push_back(g.ms);
    f.p99 = percentile(std::move(ms), 0.99);
    f.take_in = t_taken - t_open;
    f.convert = t_ended - t_convert;
    f.stalls = meter.stalls();
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

const char* event_name(int type) {
    static const std::map<int, const char*> names{
        {QEvent::Timer, "Timer"},
        {QEvent::MetaCall, "MetaCall (queued signal or call)"},
        {QEvent::Paint, "Paint"},
        {QEvent::UpdateRequest, "UpdateRequest (paint of the window)"},
        {QEvent::LayoutRequest, "LayoutRequest"},
        {QEvent::DeferredDelete, "DeferredDelete"},
        {QEvent::Resize, "Resize"},
        {QEvent::Show, "Show"},
        {QEvent::Expose, "Expose"},
        {QEvent::SockAct, "SockAct"},
        {QEvent::PolishRequest, "PolishRequest"},
    };
    const auto it = names.find(type);
    return it != names.end() ? it->second : "";
}

struct Options {
    int runs = 5;
    std::string only;
    fs::path media_dir = TILVANE_BENCH_MEDIA_DIR;
    std::optional<int> video_seconds;
    double slow_ms = -1;
    bool child = false;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_ui_stall [--runs N] [--only still|gif|video|live] [--media DIR]\n"
                 "                      [--video-seconds N] [--slow-events MS]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--child") {
            o.child = true;
            continue;
        }
        if (i + 1 >= argc) usage();
        const char* v = argv[++i];
        if (a == "--runs") {
            o.runs = std::max(1, std::atoi(v));
        } else if (a == "--only") {
            o.only = v;
            if (o.only != "still" && o.only != "gif" && o.only != "video" && o.only != "live")
                usage();
        } else if (a == "--media") {
            o.media_dir = v;
        } else if (a == "--video-seconds") {
            o.video_seconds = std::max(1, std::atoi(v));
        } else if (a == "--slow-events") {
            o.slow_ms = std::atof(v);
        } else {
            usage();
        }
    }
    return o;
}

// The figures of one run as a child hands them to its parent.
constexpr const char* FIGURES_TAG = "#figures";

void print_run(const Media& m, int run, const RunFigures& f) {
    std::printf("%-26s %4d %6.1f ms %6.1f ms %6.1f ms %6.1f ms %10s %7.0f ms %7.0f ms\n",
                m.label.c_str(), run, f.longest, f.longest_busy, f.longest_queued, f.p99,
                f.longest_in, f.take_in, f.convert);
}

// Runs one kind of media `o.runs` times in this process, printing a row per
// run and the figures for the parent.
int run_child(int argc, char** argv, const Options& o, const Media& m) {
    testing::use_test_home();
    // The caches (GStreamer's plugin registry, fonts) persist across runs as
    // a user's do; a fresh HOME would rebuild them in every process.
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString((o.media_dir / "cache").string()));
    TimedApplication app(argc, argv);
    install_theme(app);
    app.threshold_ms = o.slow_ms;
    bool all_ok = true;
    for (int r = 0; r < o.runs; ++r) {
        app.slow.clear();
        const RunFigures f = run_once(m, o.video_seconds, app);
        if (!f.ok) {
            all_ok = false;
            continue;
        }
        print_run(m, r + 1, f);
        for (const auto& s : f.stalls)
            std::printf("    stall %6.1f ms (%.1f busy, %.1f queued) from %.6f s (monotonic)\n",
                        s.gap.ms, s.gap.busy_ms, s.gap.queued_ms, s.start_s);
        for (const auto& s : app.slow)
            std::printf(
                "    at %8.1f ms  %6.1f ms  %s to %s\n", s.at_ms, s.ms,
                *event_name(s.type) ? event_name(s.type) : QByteArray::number(s.type).constData(),
                s.receiver.toUtf8().constData());
        std::printf("%s %f %f %f %f %f %f\n", FIGURES_TAG, f.longest, f.longest_busy,
                    f.longest_queued, f.p99, f.take_in, f.convert);
        std::fflush(stdout);
    }
    return all_ok ? 0 : 1;
}

struct Summary {
    std::string label;
    std::vector<double> longest, busy, queued, p99, take_in, convert;
};

// Each kind of media in a process of its own: its first run meets a cold
// toolkit (thread pools, codecs and plugins not loaded yet) as a user's
// first file does; the later runs find them warm.
bool run_in_child(const Options& o, const Media& m, Summary& sum) {
    QStringList args{"--child",
                     "--only",
                     QString::fromStdString(m.kind),
                     "--runs",
                     QString::number(o.runs),
                     "--media",
                     QString::fromStdString(o.media_dir.string())};
    if (o.video_seconds) args << "--video-seconds" << QString::number(*o.video_seconds);
    if (o.slow_ms >= 0) args << "--slow-events" << QString::number(o.slow_ms);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), args);
    if (!child.waitForStarted()) return false;
    auto take_lines = [&] {
        while (child.canReadLine()) {
            const QByteArray line = child.readLine();
            if (!line.startsWith(FIGURES_TAG)) {
                std::fputs(line.constData(), stdout);
                std::fflush(stdout);
                continue;
            }
            double v[6] = {};
            if (std::sscanf(line.constData() + std::strlen(FIGURES_TAG), "%lf %lf %lf %lf %lf %lf",
                            &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
                continue;
            sum.longest.push_back(v[0]);
            sum.busy.push_back(v[1]);
            sum.queued.push_back(v[2]);
            sum.p99.push_back(v[3]);
            sum.take_in.push_back(v[4]);
            sum.convert.push_back(v[5]);
        }
    };
    while (child.state() != QProcess::NotRunning) {
        child.waitForReadyRead(1000);
        take_lines();
    }
    take_lines();
    return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::vector<Media> media{
        {"still", "still 4000x3000 JPEG", o.media_dir / "still_4000x3000.jpg", make_still},
        {"live", "live: slider, 12 MP still", o.media_dir / "still_4000x3000.jpg", make_still},
        {"gif", "GIF 480x270 x 200", o.media_dir / "anim_480x270_200.gif", make_gif},
        {"video", "video 1080p30 10 s + AAC", o.media_dir / "video_1080p30_aac.mp4", make_video},
    };
    std::erase_if(media, [&](const Media& m) { return !o.only.empty() && m.kind != o.only; });
    if (o.child) return run_child(argc, argv, o, media.front());

    std::error_code ec;
    fs::create_directories(o.media_dir, ec);
    for (const Media& m : media) {
        if (fs::exists(m.path, ec)) continue;
        std::printf("making %s\n", m.path.c_str());
        std::fflush(stdout);
        if (!m.make(m.path)) return 1;
    }

    QCoreApplication core(argc, argv);
    std::printf(
        "UI stall from open to converted result on screen; %d ms tick, %d runs per "
        "media, each media in a fresh process\n",
        TICK_MS, o.runs);
    std::printf("%-26s %4s %9s %9s %9s %9s %10s %10s %10s\n", "media", "run", "longest", "busy",
                "queued", "p99 gap", "longest in", "take in", "convert");
    std::fflush(stdout);
    std::vector<Summary> summaries;
    bool all_ok = true;
    for (const Media& m : media) {
        Summary sum{m.label, {}, {}, {}, {}, {}, {}};
        if (!run_in_child(o, m, sum)) all_ok = false;
        summaries.push_back(std::move(sum));
    }

    std::printf("\n%-26s %9s %9s %21s %9s %9s %9s\n", "", "longest", "longest",
                "worst run's longest", "p99 gap", "take in", "convert");
    std::printf("%-26s %9s %9s %10s %10s %9s %9s %9s\n", "media", "median", "worst", "busy",
                "queued", "median", "median", "median");
    for (const Summary& s : summaries) {
        if (s.longest.empty()) continue;
        const size_t w = static_cast<size_t>(std::max_element(s.longest.begin(), s.longest.end()) -
                                             s.longest.begin());
        std::printf("%-26s %6.1f ms %6.1f ms %7.1f ms %7.1f ms %6.1f ms %6.0f ms %6.0f ms%s\n",
                    s.label.c_str(), median(s.longest), s.longest[w], s.busy[w], s.queued[w],
                    median(s.p99), median(s.take_in), median(s.convert),
                    s.longest[w] > 50 ? "  over 50 ms" : "");
    }
    return all_ok ? 0 : 1;
}
