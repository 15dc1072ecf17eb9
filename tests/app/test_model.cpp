// SPDX-License-Identifier: GPL-3.0-or-later
// The settings model's rules, and the job machinery the session runs on:
// cancel tokens, ordered progress, failures with their reasons, and results
// of a document that is no longer current.
#include <atomic>
#include <thread>

#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include "app/jobs/job.hpp"
#include "app/model/settings_model.hpp"
#include "app/session.hpp"
#include "app/views/choice_row.hpp"
#include "app_fixture.hpp"
#include "engine/formats/png.hpp"
#include "engine/runs/video_conversion.hpp"

using namespace tilvane;
namespace fs = std::filesystem;

namespace {

// A job whose work is given by the test.
class ScriptedJob : public Job {
  public:
    explicit ScriptedJob(std::function<void(ScriptedJob&)> work) : work_(std::move(work)) {}
    // Cancelling and waiting must happen here, not in the base class: run() uses work_, and work_
    // is destroyed before the base destructor begins. Without the wait a pool thread could call a
    // function that no longer exists.
    ~ScriptedJob() override {
        cancel();
        wait();
    }
    // Atomic because run() sets it on a pool thread while the test reads it from its own.
    std::atomic<bool> ran{false};
    using Job::report_progress;

  protected:
    // The flag is set before the work starts, so it stays false only if run() was never entered,
    // even when the work throws.
    void run() override {
        ran = true;
        work_(*this);
    }

  private:
    // The work receives the job itself, so a test's lambda can poll for cancellation or report
    // progress from inside run().
    std::function<void(ScriptedJob&)> work_;
};

}  // namespace

// Each test builds its own model, session or thread pool, so the order of the slots does not
// matter to them. The settings tests read their results straight after a call; the job tests, and
// the session tests that load or convert, have to let the event loop deliver signals first.
class TestModel : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void numberFields_data();
    void numberFields();
    void sizeLimits();
    void presetsAndAdjustments();
    void newSourceKeepsTheChosenSizeAndLength();
    void paletteChoices();
    void dotColourChanges();
    void paletteFileThroughTheSession();
    void jobCancelledBeforeStartNeverRuns();
    void jobCancelWhileRunning();
    void jobFailureCarriesTheReason();
    void jobProgressOnlyForward();
    void sessionDropsResultsOfAnOldDocument();
    void sessionRefusesUnsupportedAtOnce();
};

// The expected value is text so that one column serves all four fields: a level key such as
// custom:2, a plain number, or a size such as 600x300.
void TestModel::numberFields_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected");  // the setting after typing
    // Custom colour level: clamped to 2-50; no number keeps the last value.
    QTest::newRow("level 1") << "level"
                             << "1"
                             << "custom:2";
    QTest::newRow("level 99") << "level"
                              << "99"
                              << "custom:50";
    QTest::newRow("level 17") << "level"
                              << " 17 "
                              << "custom:17";
    QTest::newRow("level empty") << "level"
                                 << ""
                                 << "color_standard";
    QTest::newRow("level letters") << "level"
                                   << "x5"
                                   << "color_standard";
    // Thirty digits do not fit an int. Such text has to count as no number at all, neither wrapped
    // round nor clamped to 50, so the level stays as it was.
    QTest::newRow("level 30 digits") << "level" << QString(30, '9') << "color_standard";
    // Frame rate 1-60, length 1-600 seconds.
    QTest::newRow("fps 0") << "fps"
                           << "0"
                           << "1";
    QTest::newRow("fps 75") << "fps"
                            << "75"
                            << "60";
    // A negative number is still a number: it is clamped to the lower end, unlike empty text,
    // which changes nothing.
    QTest::newRow("fps -5") << "fps"
                            << "-5"
                            << "1";
    QTest::newRow("fps empty") << "fps"
                               << ""
                               << "10";
    QTest::newRow("duration 0") << "duration"
                                << "0"
                                << "1";
    QTest::newRow("duration 601") << "duration"
                                  << "601"
                                  << "600";
    QTest::newRow("duration empty") << "duration"
                                    << ""
                                    << "10";
    // Percent of the 400 x 200 source, 1-400.
    QTest::newRow("percent 150") << "percent"
                                 << "150"
                                 << "600x300";
    // 900 is clamped to 400 percent, and four times 400 x 200 is 1600 x 800. In the next row 0 is
    // raised to 1 percent, which gives 4 x 2.
    QTest::newRow("percent 900") << "percent"
                                 << "900"
                                 << "1600x800";
    QTest::newRow("percent 0") << "percent"
                               << "0"
                               << "4x2";
    QTest::newRow("percent empty") << "percent"
                                   << ""
                                   << "original";
}

namespace {

// Text as the settings panel hands it on: numbers only, and a size only when
// both sides are numbers.
void type(SettingsModel& m, void (SettingsModel::*set)(int), const QString& text) {
    // The setter comes as a pointer to member, so one helper serves every field that holds a
    // single number. Without a number it is not called, and the model keeps its value.
    if (const auto n = typed_number(text)) (m.*set)(*n);
}
void type_size(SettingsModel& m, const QString& width, const QString& height) {
    const auto w = typed_number(width);
    const auto h = typed_number(height);
    if (w && h) m.set_custom_size(*w, *h);
}

}  // namespace

void TestModel::numberFields() {
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    SettingsModel m;
    m.set_source(MediaKind::still, 400, 200);
    // Created after set_source, so that announcing the source cannot satisfy the check at the end.
    QSignalSpy changed(&m, &SettingsModel::changed);
    QString actual;
    // A reference to the model's live settings, so the reads below see what the calls in between
    // have changed.
    const auto& s = m.settings();
    if (field == "level") {
        // Choosing the custom key alone leaves the level in force. The rows without a usable
        // number rely on that and still expect color_standard.
        m.choose_color_level(CUSTOM_KEY);
        type(m, &SettingsModel::set_custom_level, typed);
        actual = QString::fromStdString(s.filter.color_level);
    } else if (field == "fps") {
        m.choose_frame_rate(CUSTOM_KEY);
        type(m, &SettingsModel::set_custom_frame_rate, typed);
        actual = QString::number(*s.fps);
    } else if (field == "duration") {
        m.choose_duration(CUSTOM_KEY);
        type(m, &SettingsModel::set_custom_duration, typed);
        actual = QString::number(*s.max_duration);
    } else {
        // With the percent choice made but no number typed, output_size stays unset, which is
        // reported as original.
        m.choose_output_size(CUSTOM_PERCENT_KEY);
        type(m, &SettingsModel::set_custom_percent, typed);
        actual = s.filter.output_size ? QString("%1x%2")
                                            .arg(s.filter.output_size->width)
                                            .arg(s.filter.output_size->height)
                                      : QString("original");
    }
    QCOMPARE(actual, expected);
    QVERIFY(changed.count() >= 1);  // the custom choice itself is a change
}

void TestModel::sizeLimits() {
    SettingsModel m;
    m.set_source(MediaKind::still, 640, 480);
    m.choose_output_size(CUSTOM_SIZE_KEY);
    // Reads the setting afresh on each call, so every check sees the size after the latest change.
    const auto size = [&] { return m.settings().filter.output_size; };
    QVERIFY(!size());  // chosen, nothing typed yet: the size in force stays
    type_size(m, "800", "");
    QVERIFY(!size());
    // Stills go to the loaders' pixel limit, past a video's sizes.
    type_size(m, "3000", "2000");
    QCOMPARE(*size(), (OutputSize{3000, 2000}));
    type_size(m, "0", "99999");
    // Each side is clamped by itself: the width rises from 0 to 1 and the height drops to the
    // upper limit, with no regard for the proportions.
    QCOMPARE(*size(), (OutputSize{1, SIDE_RANGE.hi}));
    // Videos have a smallest side their encoder takes; smaller sizes are
    // raised to it rather than failing.
    m.set_source(MediaKind::video, 640, 480);
    // The still's size of 1 x SIDE_RANGE.hi is clamped again to the video limits as the source
    // changes, without a new call to set the size.
    QCOMPARE(*size(), (OutputSize{MIN_VIDEO_SIDE, 1920}));  // the custom size carries over
    m.choose_output_size(CUSTOM_SIZE_KEY);
    m.set_custom_size(1, 1);
    QCOMPARE(*size(), (OutputSize{MIN_VIDEO_SIDE, MIN_VIDEO_SIDE}));
    QCOMPARE(m.side_range().lo, MIN_VIDEO_SIDE);
    m.set_custom_size(3000, 200);
    QCOMPARE(*size(), (OutputSize{MAX_VIDEO_SIDE, 200}));
    // Named video sizes follow the source's orientation.
    m.set_source(MediaKind::video, 480, 640);
    m.choose_output_size("size_small");
    // The narrow side goes across because the source is taller than wide. Only the orientation
    // counts, not the source's own size: a 360 x 640 source gives the same 480 x 854 in a later
    // test.
    QCOMPARE(*size(), (OutputSize{480, 854}));
    // Keys of another list are ignored.
    m.choose_output_size("percent:80");
    QCOMPARE(*size(), (OutputSize{480, 854}));
}

void TestModel::presetsAndAdjustments() {
    SettingsModel m;
    m.apply_preset("vivid");
    QCOMPARE(m.settings().filter.contrast, 20);
    QCOMPARE(m.preset(), std::string("vivid"));
    // 999 is cut to 180. Changing one adjustment turns the preset's name into custom but leaves
    // its other values alone, so the contrast of 20 from vivid remains.
    m.set_adjustment(Adjustment::hue_shift, 999);
    QCOMPARE(m.settings().filter.hue_shift, 180);
    QCOMPARE(m.preset(), std::string("custom"));
    QCOMPARE(m.settings().filter.contrast, 20);
    m.apply_preset("no-such-preset");
    QCOMPARE(m.preset(), std::string("custom"));
    m.set_dot_size(1);
    QCOMPARE(m.settings().filter.dot_size, 2);
    m.set_volume_percent(150);
    // The percentage is stored as a fraction and capped at full volume, so 150 becomes 1.0 and not
    // 1.5.
    QCOMPARE(m.settings().volume, 1.0);
    // A snapshot is a copy: later changes do not reach a running job.
    const ConversionSettings snap = m.snapshot();
    m.set_dot_size(9);
    QCOMPARE(snap.filter.dot_size, 2);
}

// One model goes through a chain of sources, so each step begins with the choice left by the one
// before. What is kept is the choice, not the pixels it once gave.
void TestModel::newSourceKeepsTheChosenSizeAndLength() {
    SettingsModel m;
    m.set_source(MediaKind::video, 1920, 1080);
    m.choose_output_size("size_small");
    m.choose_duration("sec:60");
    m.choose_color_level("color_few");
    // A named size follows the new source's orientation.
    m.set_source(MediaKind::video, 360, 640);
    QCOMPARE(*m.settings().filter.output_size, (OutputSize{480, 854}));
    QCOMPARE(m.size_choice(), std::string("size_small"));
    QCOMPARE(m.settings().max_duration, std::optional<double>(60));
    QCOMPARE(m.settings().filter.color_level, std::string("color_few"));
    // Stills have no named sizes: back to the original size.
    m.set_source(MediaKind::still, 100, 50);
    QVERIFY(!m.settings().filter.output_size);
    QCOMPARE(m.size_choice(), std::string(ORIGINAL_SIZE_KEY));
    // Percentages and dot grids take the new source's size.
    m.choose_output_size("percent:50");
    m.set_source(MediaKind::still, 400, 300);
    // Half of the new 400 x 300. Keeping the pixels worked out for the earlier 100 x 50 source
    // would have left 50 x 25.
    QCOMPARE(*m.settings().filter.output_size, (OutputSize{200, 150}));
    m.choose_output_size(CUSTOM_PERCENT_KEY);
    m.set_custom_percent(200);
    m.set_source(MediaKind::animated_gif, 30, 20);
    QCOMPARE(*m.settings().filter.output_size, (OutputSize{60, 40}));
    m.choose_output_size("grid:4");
    m.set_source(MediaKind::still, 90, 60);
    // A dot grid is kept as a scale, with output_size unset, so there is no pixel size to work out
    // again when the source changes.
    QCOMPARE(m.settings().filter.grid_scale, 4);
    QVERIFY(!m.settings().filter.output_size);
}

void TestModel::paletteChoices() {
    SettingsModel m;
    // A reference into the model, not a copy, so f follows each choice made below.
    const FilterSettings& f = m.settings().filter;
    QCOMPARE(m.palette_choice(), std::string(LEVELS_KEY));
    QVERIFY(!f.palette);
    QCOMPARE(f.adaptive_colors, 0);

    m.choose_palette("gameboy");
    QVERIFY(f.palette);
    QCOMPARE(f.palette->colors.size(), size_t{4});
    m.choose_palette("no-such-palette");  // ignored
    QCOMPARE(m.palette_choice(), std::string("gameboy"));

    // Adaptive colours: 2-256; the count is kept across other choices.
    m.choose_palette(ADAPTIVE_KEY);
    QVERIFY(!f.palette);
    QCOMPARE(f.adaptive_colors, DEFAULT_ADAPTIVE_COLORS);
    // The order matters: the empty text comes after 999 and expects the 256 that 999 was clamped
    // to, which shows that it leaves the count alone.
    const std::pair<const char*, int> counts[] = {{"1", 2}, {"999", 256}, {"", 256}, {"40", 40}};
    for (const auto& [typed, expected] : counts) {
        type(m, &SettingsModel::set_adaptive_colors, typed);
        QCOMPARE(f.adaptive_colors, expected);
    }
    m.choose_palette(LEVELS_KEY);
    QCOMPARE(f.adaptive_colors, 0);
    // The count is remembered while levels are in force, but adaptive_colors keeps reading 0. It
    // takes effect only when the adaptive choice returns, and then reads 12.
    m.set_adaptive_colors(12);
    QCOMPARE(f.adaptive_colors, 0);  // not in force with levels
    m.choose_palette(ADAPTIVE_KEY);
    QCOMPARE(f.adaptive_colors, 12);

    m.choose_dither("floyd-steinberg");
    QCOMPARE(f.dither, Dither::floyd_steinberg);
    m.choose_dither("sideways");
    QCOMPARE(f.dither, Dither::floyd_steinberg);
}

// A dot colour is a change of the picture, announced as a dot size is.
void TestModel::dotColourChanges() {
    SettingsModel m;
    QCOMPARE(m.settings().filter.dot_color, DotColor::average);
    QSignalSpy changed(&m, &SettingsModel::changed);
    for (const auto& c : DOT_COLORS) {
        m.choose_dot_color(c.key);
        QCOMPARE(m.settings().filter.dot_color, c.mode);
        // takeLast removes the record it reads. The later check for zero records therefore also
        // proves that each known key was announced exactly once, besides showing that unknown keys
        // are silent.
        QCOMPARE(changed.takeLast().first().value<SettingsModel::Area>(),
                 SettingsModel::Area::filter);
    }
    for (const char* unknown : {"Crisp", "", "centre"}) m.choose_dot_color(unknown);
    QCOMPARE(changed.count(), 0);
    // The loop ended on the table's last entry, so that mode must have survived the unknown keys.
    QCOMPARE(m.settings().filter.dot_color, DOT_COLORS[std::size(DOT_COLORS) - 1].mode);
    m.set_dot_size(5);
    QCOMPARE(changed.takeLast().first().value<SettingsModel::Area>(), SettingsModel::Area::filter);
}

void TestModel::paletteFileThroughTheSession() {
    tilvane::testing::TempDir dir;
    tilvane::testing::write_bytes(
        dir / "ok.hex", {'f', 'f', '0', '0', '0', '0', '\n', '0', '0', 'f', 'f', '0', '0', '\n'});
    tilvane::testing::write_bytes(dir / "bad.hex", {'z', 'z', '\n'});
    Session session;
    SettingsModel& m = session.settings();
    // Chosen before the spy exists, so the only change waited for below is the one the file
    // brings.
    m.choose_palette("pico-8");
    QSignalSpy changed(&m, &SettingsModel::changed);
    QSignalSpy failed(&session, &Session::paletteFailed);
    session.load_palette(dir / "bad.hex");
    // A spy's wait() counts only signals that arrive while it runs, so the failure has to come
    // through the event loop after load_palette has returned.
    QVERIFY(failed.wait(10000));
    QVERIFY(failed.first().first().toString().contains("bad.hex"));
    QCOMPARE(m.palette_choice(), std::string("pico-8"));  // the palette in force stays
    session.load_palette(dir / "ok.hex");
    QVERIFY(changed.wait(10000));
    QCOMPARE(m.palette_choice(), std::string(FILE_PALETTE_KEY));
    QCOMPARE(m.palette()->colors.size(), size_t{2});
    QCOMPARE(m.palette()->colors[0], cv::Vec3b(0, 0, 255));  // BGR of ff0000
}

void TestModel::jobCancelledBeforeStartNeverRuns() {
    // Declared before the job so that it is destroyed after it: the job's destructor may still
    // have to wait for a thread of this pool.
    QThreadPool pool;
    ScriptedJob job([](ScriptedJob&) {});
    QSignalSpy cancelled(&job, &Job::cancelled);
    job.cancel();
    job.start(pool);
    // The cancelled signal must arrive during this wait. A job cancelled early thus still has to
    // be started before it reports its end.
    QVERIFY(cancelled.wait(5000));
    QVERIFY(!job.ran);
    QCOMPARE(job.state(), Job::State::cancelled);
}

void TestModel::jobCancelWhileRunning() {
    QThreadPool pool;
    // The work holds a reference to this flag, so it is declared first and outlives the job.
    std::atomic<bool> started{false};
    auto job = std::make_unique<ScriptedJob>([&](ScriptedJob& self) {
        started = true;
        while (!self.cancel_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    job->start(pool);
    // Without this wait the job could be cancelled before its work began, which is the case of the
    // previous test.
    QTRY_VERIFY(started.load());
    // Destroying a running job cancels it and waits for it.
    job.reset();
    QVERIFY(pool.waitForDone(1000));
}

void TestModel::jobFailureCarriesTheReason() {
    QThreadPool pool;
    // The exception is thrown inside run() on a pool thread. It must not escape there but come
    // back as the failed signal, the state and the stored text.
    ScriptedJob job([](ScriptedJob&) { throw JobError("the disk is on fire"); });
    QSignalSpy failed(&job, &Job::failed);
    job.start(pool);
    QVERIFY(failed.wait(5000));
    QCOMPARE(failed.first().first().toString(), QString("the disk is on fire"));
    QCOMPARE(job.state(), Job::State::failed);
    QCOMPARE(job.error(), QString("the disk is on fire"));
}

void TestModel::jobProgressOnlyForward() {
    QThreadPool pool;
    ScriptedJob job([](ScriptedJob& self) {
        // A value passes only if it is above the highest one so far: the second 10, the 5 and the
        // 49 are dropped. The first 0 does pass, so the starting mark lies below zero.
        for (int v : {0, 10, 10, 5, 50, 49, 100}) self.report_progress(v);
    });
    std::vector<int> seen;
    // The lambda is connected without a receiver, so Qt calls it in whichever thread emits. The
    // list is read only after the finished signal has arrived.
    connect(&job, &Job::progress, [&](int v) { seen.push_back(v); });
    QSignalSpy finished(&job, &Job::finished);
    job.start(pool);
    QVERIFY(finished.wait(5000));
    QCOMPARE(seen, (std::vector<int>{0, 10, 50, 100}));
}

void TestModel::sessionDropsResultsOfAnOldDocument() {
    tilvane::testing::TempDir dir;
    // OUTPUT_DIR is shared by the whole program and is not put back afterwards, so a later test
    // that writes there must set its own.
    OUTPUT_DIR = dir / "output";
    fs::create_directories(OUTPUT_DIR);
    // A GIF of many large frames keeps its conversion busy for a while.
    tilvane::testing::GifSpec layout{600, 600, {{255, 0, 0}, {0, 0, 255}}, {}};
    for (int i = 0; i < 40; ++i)
        layout.frames.push_back(
            {0, 0, 600, 600, std::vector<unsigned char>(600 * 600, i % 2), {}, 1, -1, 5});
    tilvane::testing::write_bytes(dir / "long.gif", tilvane::testing::make_gif(layout));
    cv::Mat img(10, 10, CV_8UC3, cv::Scalar::all(50));
    tilvane::testing::write_bytes(dir / "b.png", encode_png(img));

    Session session;
    QSignalSpy docs(&session, &Session::documentChanged);
    QSignalSpy failed(&session, &Session::conversionFailed);
    QSignalSpy ended(&session, &Session::conversionEnded);
    session.open(dir / "long.gif");
    QVERIFY(docs.wait(30000));
    session.convert();
    // Checked before any event is handled, so the next open really does meet a conversion under
    // way.
    QVERIFY(session.converting());
    session.open(dir / "b.png");
    QVERIFY(docs.wait(30000));
    // The old conversion may end before or after the new document arrives. The count is therefore
    // polled, where a wait for a fresh signal could miss one already sent.
    QTRY_VERIFY_WITH_TIMEOUT(ended.count() == 1, 30000);
    QVERIFY(!session.result());
    // A conversion dropped for a new document ends without a result and without a failure, so the
    // user sees no error for it.
    QCOMPARE(failed.count(), 0);
    QCOMPARE(session.document()->kind, MediaKind::still);
    // The new document converts as usual.
    session.convert();
    QTRY_VERIFY_WITH_TIMEOUT(session.result().has_value(), 10000);
    // The generation ties a result to the document it was made from, so a result of the old GIF
    // could not pass here.
    QCOMPARE(session.result()->generation, session.document()->generation);
}

void TestModel::sessionRefusesUnsupportedAtOnce() {
    Session session;
    QSignalSpy refused(&session, &Session::openFailed);
    QSignalSpy started(&session, &Session::loadStarted);
    session.open("/nowhere/notes.txt");
    QCOMPARE(refused.count(), 1);  // without reading anything
    // The signal's second argument is true for a kind of file that is not supported and false for
    // one that could not be loaded.
    QCOMPARE(refused.first().at(1).toBool(), true);
    QCOMPARE(started.count(), 0);
    session.open("/nowhere/missing.png");
    // The .png name is accepted, so this failure comes from the load itself and has to be waited
    // for, whereas the refusal above was there as soon as open returned.
    QVERIFY(refused.wait(10000));
    QCOMPARE(refused.last().at(1).toBool(), false);
    QVERIFY(!session.document());
}

int main(int argc, char** argv) {
    return tilvane::testing::run_app_test<TestModel>(argc, argv);
}
#include "test_model.moc"
