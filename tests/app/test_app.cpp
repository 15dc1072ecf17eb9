// SPDX-License-Identifier: GPL-3.0-or-later
// The window's start state, its settings and how the panel shows them, the
// language switch and the colour dialog.
#include <functional>
#include <set>

#include <QTest>

#include <opencv2/imgcodecs.hpp>

#include <QClipboard>
#include <QGuiApplication>

#include "app/jobs/job.hpp"
#include "app/progress_note.hpp"
#include "app/views/batch_dialog.hpp"
#include "app/views/color_dialog.hpp"
#include "app/views/message_dialogs.hpp"
#include "app/views/palette_dialog.hpp"
#include "app_fixture.hpp"
#include "engine/formats/gif/gif_writer.hpp"
#include "engine/formats/png.hpp"
#include "engine/formats/still_image.hpp"

using namespace tilvane;
using tilvane::testing::AppUnderTest;

namespace {
// Drives a real main window through its child widgets, found by object name, and through its
// settings model, then compares what the model holds, what the controls show and which pictures
// come out. Tests that need a window build their own AppUnderTest, whose constructor resets the
// kept settings and the global language and folders, so no test relies on an earlier one.
// Functions ending in _data fill a table, and the test of the same name runs once per row. Work
// done in the background is awaited with signal spies or QTRY macros before its result is read.
QString qt(const std::string& s) {
    return QString::fromStdString(s);
}
}  // namespace

// QtTest finds its tests through the private slots: one that is not declared here never runs. They
// run in the order declared, wherever their bodies stand. Q_OBJECT in a source file is also why
// the moc output is included at the end.
class TestApp : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void startState();
    void cleanupRules();
    void outputFolderFallback();
    void dotSizeEnds();
    void dotColour();
    void steadyForMovingPictures();
    void colourLevel();
    void outputSizes_data();
    void outputSizes();
    void namedSizeLists();
    void customSizes();
    void frameRateAndDuration();
    void volume();
    void languageSwitch();
    void panelFitsEveryLanguage_data();
    void panelFitsEveryLanguage();
    void menusStayInTheWindow();
    void colourDialog();
    void paletteDialog();
    void paletteDialogFitsEveryLanguage_data();
    void paletteDialogFitsEveryLanguage();
    void escapeClosesTheTopLayer();
    void openFolderFallsBackToThePath();
    void dotGridAndBatchSizes();
    void livePreviewEndsWithTheLastSettings();
    void livePreviewOfTheFrameOnScreen();
    void onlyPictureSettingsRefilter();
    void keyboardShortcuts();
    void batchSummaryWording();
    void progressNote_data();
    void progressNote();
    void grabWindow();
};

void TestApp::startState() {
    AppUnderTest u;
    // The comparisons from here on rest on the fixture: it removes the kept settings file and sets
    // the language to English before the window is built, so both default values and English texts
    // can be written out literally.
    QCOMPARE(u.window->windowTitle(), QString("Tilvane ") + APP_VERSION);
    QCOMPARE(u.window->size(), QSize(1000, 700));
    QCOMPARE(u.window->minimumSize(), MainWindow::MIN_SIZE);
    QVERIFY(u.find("drop_hint")->isVisible());
    QVERIFY(!u.find("seek")->isVisible());
    QVERIFY(!u.find("seek")->isEnabled());
    QVERIFY(u.button("convert")->isEnabled());
    // With no document and no result there is nothing to show, save or export. QVERIFY2 prints the
    // button's name, which tells the failing round of the loop.
    for (const char* name : {"before", "after", "save", "export_gif"})
        QVERIFY2(!u.button(name)->isEnabled(), name);
    QVERIFY(!u.find("progress")->isVisible());
    // Video rows are dimmed and take no input until a video is taken in.
    QVERIFY(!u.selector("frame_rate")->isEnabled());
    QVERIFY(!u.selector("duration")->isEnabled());
    QCOMPARE(u.field("custom_level")->text(), QString("16"));  // levels per channel
    QVERIFY(!u.field("custom_level")->isEnabled());
    QCOMPARE(u.button("color_adjust")->text(), QString("Color Adjust: Standard"));
    QCOMPARE(u.selector("duration")->text(), QString("10sec"));
    QCOMPARE(u.find<DropDownButton>("language")->text(), QString("English"));
    QVERIFY(!u.session().document());
    QVERIFY(!u.session().result());
}

// Working files are known by the start of their name, with case respected, and only plain files
// go. The first three names are removed whatever their extension; "x_preview_3.gif" has the prefix
// in the wrong place, two more have it in other letter case, and "_preview_folder" is a directory.
void TestApp::cleanupRules() {
    AppUnderTest u;
    const auto out = OUTPUT_DIR;
    for (const char* name : {"_preview_1.mp4", "_preview_src_2.MOV", "_converting_temp.mp4",
                             "keep.png", "x_preview_3.gif", "_PREVIEW_4.gif", "_Converting_5"})
        tilvane::testing::write_bytes(out / name, {1});
    std::filesystem::create_directory(out / "_preview_folder");
    remove_working_files(out);
    // Directory iteration has no fixed order, so the names left over are gathered in a set and
    // compared as a whole. That catches a file deleted by mistake as well as one left behind.
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(out))
        left.insert(e.path().filename().string());
    const std::set<std::string> expected = {"keep.png", "x_preview_3.gif", "_PREVIEW_4.gif",
                                            "_Converting_5", "_preview_folder"};
    QVERIFY(left == expected);
}

void TestApp::outputFolderFallback() {
    // No window is needed here: the function is called directly with folders of the test's own.
    // The first call must also create "output", since nothing else makes it.
    tilvane::testing::TempDir dir;
    QCOMPARE(choose_output_dir(dir.path()), dir / "output");
    QVERIFY(std::filesystem::is_directory(dir / "output"));
    // Resources in a place that cannot hold a folder (here: under a file).
    tilvane::testing::write_bytes(dir / "blocked", {1});
    // "blocked" is a plain file, so no folder can be created beneath it. The test does not fix
    // which folder is chosen instead, only that it differs from the impossible one and exists when
    // the call returns.
    const auto fallback = choose_output_dir(dir / "blocked");
    QVERIFY(fallback != dir / "blocked" / "output");
    QVERIFY(std::filesystem::is_directory(fallback));
}

void TestApp::dotSizeEnds() {
    AppUnderTest u;
    // The value goes in at the slider, and both the model and the label are read after each step,
    // so a break in either half of the path from control to model to text shows up.
    for (int v : {32, 2}) {
        u.find<FlatSlider>("dot_size")->setValue(v);
        QCOMPARE(u.model().settings().filter.dot_size, v);
        QCOMPARE(u.label_text("dot_label"), QString("Dot Size: %1px").arg(v));
    }
}

void TestApp::dotColour() {
    AppUnderTest u;
    const cv::Mat photo = tilvane::testing::photo_like(64, 48);
    // PNG is lossless, so the picture the session loads has the same pixels as the matrix kept
    // here. The exact comparison further down depends on that.
    cv::imwrite((u.dir / "a.png").string(), photo);
    QVERIFY(u.open(u.dir / "a.png"));
    ChoiceSelector* selector = u.selector("dot_color");
    QCOMPARE(selector->text(), QString("Average"));
    // A run is visible as a Job child of the session. Counting right after a pick, before the
    // event loop turns, sees the new job while it cannot have finished and been cleaned up yet.
    const auto jobs = [&] { return u.session().findChildren<Job*>().size(); };
    // The last choice first, so that every pick is a change.
    for (auto c = std::rbegin(DOT_COLORS); c != std::rend(DOT_COLORS); ++c) {
        const std::string key(c->key);
        // Counted anew in each round, because jobs of earlier rounds may have been deleted during
        // the wait at the end of the loop.
        const auto before = jobs();
        // Each choice's name with its hint, where the menu opens.
        QVERIFY(selector->toolTip().contains(text_of("dot_color:" + key) + ": " +
                                             text_of("dot_color_hint:" + key)));
        selector->choose("dot_color:" + key);
        QCOMPARE(u.model().settings().filter.dot_color, c->mode);
        QCOMPARE(selector->text(), text_of("dot_color:" + key));
        // The picture follows at once, as for a new dot size.
        QCOMPARE(jobs(), before + 1);
        // Both halves are needed: after the first round a result from the previous pick already
        // exists, so only the end of previewing tells that the new one has arrived.
        QTRY_VERIFY_WITH_TIMEOUT(u.session().result() && !u.session().previewing(), 20000);
        // The expected picture is computed from the model's settings as they stand now. The
        // infinity norm is the largest difference in any channel of any pixel, so 0 means the two
        // pictures are identical.
        const cv::Mat expect = process_frame({photo, u.model().settings().filter});
        QCOMPARE(cv::norm(u.session().result()->still_picture(), expect, cv::NORM_INF), 0.0);
    }
    // A choice made elsewhere shows here.
    u.model().choose_dot_color("crisp");
    QCOMPARE(selector->text(), QString("Crisp"));
}

// Steady dots are a choice of moving pictures: offered for GIFs and videos,
// dimmed for a still, kept in the settings the conversions read.
void TestApp::steadyForMovingPictures() {
    AppUnderTest u;
    ChoiceSelector* selector = u.selector("steady");
    QCOMPARE(selector->text(), text_of("steady:normal"));
    for (const auto& c : STEADY_CHOICES)
        QVERIFY(selector->toolTip().contains(text_of("steady:" + std::string(c.key)) + ": " +
                                             text_of("steady_hint:" + std::string(c.key))));
    const std::pair<MediaKind, bool> kinds[] = {
        {MediaKind::still, false}, {MediaKind::animated_gif, true}, {MediaKind::video, true}};
    // Only the panel is told the kind, with no file loaded. The list runs from dimmed to enabled,
    // so the test sees the selector change state and not just keep its first one.
    for (const auto& [kind, offered] : kinds) {
        u.window->settings_panel().set_source_kind(kind);
        QCOMPARE(selector->isEnabled(), offered);
    }
    selector->choose("steady:strong");
    QCOMPARE(u.model().settings().filter.steady, Steady::strong);
    QCOMPARE(selector->text(), text_of("steady:strong"));
    // As with a pick in the menu, a change made on the model must come back to the selector's
    // text.
    u.model().choose_steady("off");
    QCOMPARE(selector->text(), text_of("steady:off"));
}

void TestApp::colourLevel() {
    AppUnderTest u;
    auto* field = u.field("custom_level");
    // Read through a lambda so that each comparison asks the model again; a copied string would
    // keep the value from before the typing.
    const auto level = [&] { return u.model().settings().filter.color_level; };
    // Picking "custom" opens the field but changes no setting yet. The field starts empty, and its
    // hint shows the 16 levels of the standard choice still in force.
    u.selector("color_level")->choose("custom");
    QVERIFY(field->isEnabled());
    QCOMPARE(field->text(), QString());
    // An empty field shows the levels per channel still in force.
    QCOMPARE(field->placeholderText(), QString("16"));
    QCOMPARE(level(), std::string("color_standard"));  // until a number is typed
    // Levels are typed; the divisor is kept.
    field->setText("1");
    QCOMPARE(level(), std::string("custom:50"));
    // Until this call the field still reads "1" although the model already works with 6 levels.
    // Clamping the setting and correcting the visible text are separate steps, so that typing is
    // not disturbed halfway through a number.
    validate_input(field, 6, 129);
    QCOMPARE(field->text(), QString("6"));
    field->setText("999");
    QCOMPARE(level(), std::string("custom:2"));
    // An empty field is not a value: the last divisor stays in force, and the hint turns into its
    // level count, 129.
    field->setText("");
    QCOMPARE(level(), std::string("custom:2"));
    QCOMPARE(field->placeholderText(), QString("129"));
    // The signal is sent by hand in place of a real loss of focus, which would depend on the
    // window being active.
    Q_EMIT field->editingFinished();
    QCOMPARE(field->text(), QString("129"));  // leaving it empty shows the value in force
    // The original colours have no level count, so the field shows a dash and is locked. The next
    // pick, a named level, shows its count of 10 in the same field.
    u.selector("color_level")->choose("color_original");
    QCOMPARE(level(), std::string("color_original"));
    QCOMPARE(field->text(), QString("-"));
    QVERIFY(!field->isEnabled());
    u.selector("color_level")->choose("color_few");
    QCOMPARE(field->text(), QString("10"));
    QCOMPARE(level(), std::string("color_few"));
}

// Each row gives the source, the entry picked, the resulting size and the percentage shown. For
// the named video sizes the source decides nothing about the proportions here: 1000×600 becomes
// 1920×1080.
void TestApp::outputSizes_data() {
    QTest::addColumn<bool>("video");
    QTest::addColumn<QSize>("source");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QSize>("result");
    QTest::addColumn<QString>("percent");
    QTest::newRow("still 80%") << false << QSize(1000, 600) << "percent:80" << QSize(800, 480)
                               << "80";
    QTest::newRow("still 30%") << false << QSize(1000, 600) << "percent:30" << QSize(300, 180)
                               << "30";
    // Percentages cut fractions off: 333 × 30 / 100 = 99.9 gives 99.
    QTest::newRow("333 at 30%") << false << QSize(333, 333) << "percent:30" << QSize(99, 99)
                                << "30";
    // A side never drops to zero: 3 × 30 / 100 = 0.9 would be cut to 0, and 1 is used instead.
    QTest::newRow("tiny at 30%") << false << QSize(3, 3) << "percent:30" << QSize(1, 1) << "30";
    // The percentage shown is taken from the width: 1920 of 1000 is 192, while the heights would
    // give 180. In the row after, 1280 of 1920 is 66.67, shown as 66.
    QTest::newRow("video large") << true << QSize(1000, 600) << "size_large" << QSize(1920, 1080)
                                 << "192";
    QTest::newRow("video medium") << true << QSize(1920, 1080) << "size_medium" << QSize(1280, 720)
                                  << "66";
}

void TestApp::outputSizes() {
    QFETCH(bool, video);
    QFETCH(QSize, source);
    QFETCH(QString, entry);
    QFETCH(QSize, result);
    QFETCH(QString, percent);
    AppUnderTest u;
    // Model and panel are told separately: the model needs the source size for its arithmetic, the
    // panel needs the kind to offer percentages for a still and named sizes for a video.
    u.model().set_source(video ? MediaKind::video : MediaKind::still, source.width(),
                         source.height());
    u.window->settings_panel().set_source_kind(video ? MediaKind::video : MediaKind::still);
    ChoiceSelector* sizes = u.selector("output_size");
    const auto& keys = sizes->choices();
    // The key must be on offer for this kind of source before it is chosen, so a row with a key
    // from the other list fails here and not at a confusing size later.
    QVERIFY(std::find(keys.begin(), keys.end(), entry.toStdString()) != keys.end());
    sizes->choose(entry.toStdString());
    const auto& size = u.model().settings().filter.output_size;
    // QVERIFY leaves the test when the optional is empty, which keeps the dereferences below
    // valid.
    QVERIFY(size);
    QCOMPARE(QSize(size->width, size->height), result);
    QCOMPARE(u.field("custom_percent")->text(), percent);
    QCOMPARE(u.field("custom_width")->text(), QString::number(result.width()));
    // The original size is kept as an empty optional and not as a copy of the source's size, so
    // "no resizing" stays distinct from a size that happens to match.
    sizes->choose("original_size");
    QVERIFY(!u.model().settings().filter.output_size);
}

void TestApp::namedSizeLists() {
    AppUnderTest u;
    struct Case {
        QSize source;
        QStringList named;
    };
    // The named sizes follow the source's orientation. A portrait source gets upright sizes and a
    // square one gets squares, while 640×480, though 4:3, gets the same 16:9 sizes as any wide
    // source.
    const Case cases[] = {
        {{1080, 1920}, {"1080×1920", "720×1280", "480×854"}},
        {{500, 500}, {"1080×1080", "720×720", "480×480"}},
        {{640, 480}, {"1920×1080", "1280×720", "854×480"}},
    };
    u.window->settings_panel().set_source_kind(MediaKind::video);
    ChoiceSelector* sizes = u.selector("output_size");
    QCOMPARE(sizes->entries().size(), 10);
    for (const auto& c : cases) {
        // Only the model hears of the new source here, so the entry texts checked below must have
        // been rebuilt by the panel in response.
        u.model().set_source(MediaKind::video, c.source.width(), c.source.height());
        const char* keys[] = {"size_large", "size_medium", "size_small"};
        for (int i = 0; i < 3; ++i) {
            // The three keys are listed in the order of their entries, which begin at index 1;
            // that is why entry i + 1 belongs to keys[i].
            sizes->choose(keys[i]);
            const OutputSize s = *u.model().settings().filter.output_size;
            QCOMPARE(QString::fromUtf8("%1×%2").arg(s.width).arg(s.height), c.named[i]);
            // The entry names the size it gives.
            QVERIFY(sizes->entries()[i + 1].endsWith("(" + c.named[i] + ")"));
        }
    }
    // The same three places hold percentages once the source is a still, so code that finds an
    // entry by its position must know the kind of source.
    u.window->settings_panel().set_source_kind(MediaKind::still);
    QCOMPARE(sizes->entries().mid(1, 3), (QStringList{"80%", "50%", "30%"}));
}

void TestApp::customSizes() {
    AppUnderTest u;
    u.model().set_source(MediaKind::still, 400, 200);
    u.window->settings_panel().set_source_kind(MediaKind::still);
    // Dereferences the optional without a check, so it may be called only while a size is set. Its
    // first use comes after a percentage has been typed.
    const auto size = [&] { return *u.model().settings().filter.output_size; };
    u.selector("output_size")->choose("custom_percent");
    auto* percent = u.field("custom_percent");
    QVERIFY(percent->isEnabled());
    // No size has been chosen yet, so the percentage in force, and with it the hint, is 100.
    QCOMPARE(percent->placeholderText(), QString("100"));
    // 500 is limited to 400 in the model at once: 400 px × 400 / 100 = 1600. The text keeps
    // reading 500 until validate_input rewrites it.
    percent->setText("500");
    QCOMPARE(size().width, 1600);  // clamped to 400 %
    validate_input(percent, 1, 400);
    QCOMPARE(percent->text(), QString("400"));
    percent->setText("50");
    QCOMPARE(size().width, 200);

    // Switching the kind of custom size swaps the visible fields and keeps the size in force: 50 %
    // of 400×200, so the hints read 200 and 100.
    u.selector("output_size")->choose("custom_size");
    auto* w = u.field("custom_width");
    auto* h = u.field("custom_height");
    QVERIFY(w->isVisible());
    QVERIFY(!percent->isVisible());
    // Empty fields show the size in force.
    QCOMPARE(w->placeholderText(), QString("200"));
    QCOMPARE(h->placeholderText(), QString("100"));
    // Remembered to show that half a size is never applied: with the width typed and the height
    // empty the setting must stay at 200×100, not become 640 by something guessed.
    const OutputSize before = size();
    w->setText("640");
    QCOMPARE(size(), before);  // height still empty
    // Once both sides are there they are taken as typed, without regard to the source's
    // proportions: a 2:1 source becomes 640×480.
    h->setText("480");
    QCOMPARE(size(), (OutputSize{640, 480}));
    // A still takes sides past a video's sizes, also once the field is left.
    w->setText("3000");
    Q_EMIT w->editingFinished();
    QCOMPARE(w->text(), QString("3000"));
    QCOMPARE(size(), (OutputSize{3000, 480}));
    // As with the percentage, the setting is limited while typing and the text only when the field
    // is left, to the upper end of SIDE_RANGE.
    w->setText("99999");
    QCOMPARE(size(), (OutputSize{SIDE_RANGE.hi, 480}));
    Q_EMIT w->editingFinished();
    QCOMPARE(w->text(), QString::number(SIDE_RANGE.hi));
    // Leaving an emptied field brings back the value in force, so no field stays blank while a
    // size is set.
    w->clear();
    Q_EMIT w->editingFinished();
    QCOMPARE(w->text(), QString::number(SIDE_RANGE.hi));
}

void TestApp::frameRateAndDuration() {
    AppUnderTest u;
    u.window->settings_panel().set_source_kind(MediaKind::video);
    // A reference into the model and not a copy: the comparisons below see each change without
    // asking for the settings again.
    const auto& video = u.model().settings();
    u.selector("frame_rate")->choose("fps:15");
    QCOMPARE(video.fps, std::optional<int>(15));
    QCOMPARE(u.field("custom_fps")->text(), QString("15"));
    // "As in the source" is an empty optional, shown as a dash in the field, so no real frame rate
    // has to stand for it.
    u.selector("frame_rate")->choose("original_fps");
    QVERIFY(!video.fps);
    QCOMPARE(u.field("custom_fps")->text(), QString("-"));
    // Typed frame rates are held to 1–60: 0 becomes 1 and 75 becomes 60. Custom lengths below are
    // held to 1–600 seconds in the same way, so 601 becomes 600.
    u.selector("frame_rate")->choose("custom");
    u.field("custom_fps")->setText("0");
    QCOMPARE(video.fps, std::optional<int>(1));
    u.field("custom_fps")->setText("75");
    QCOMPARE(video.fps, std::optional<int>(60));

    u.selector("duration")->choose("sec:60");
    QCOMPARE(video.max_duration, std::optional<double>(60));
    u.selector("duration")->choose("custom");
    u.field("custom_duration")->setText("0");
    QCOMPARE(video.max_duration, std::optional<double>(1));
    u.field("custom_duration")->setText("601");
    QCOMPARE(video.max_duration, std::optional<double>(600));
    u.selector("duration")->choose("original_length");
    QVERIFY(!video.max_duration);

    // Frame rate and length do nothing for an animated GIF: they show so.
    u.window->settings_panel().set_source_kind(MediaKind::animated_gif);
    QVERIFY(!u.selector("frame_rate")->isEnabled());
    QVERIFY(!u.selector("duration")->isEnabled());
    u.window->settings_panel().set_source_kind(MediaKind::video);
    QVERIFY(u.selector("frame_rate")->isEnabled());
}

void TestApp::volume() {
    AppUnderTest u;
    // The lower end matters on its own: a setting of 0 must reach the model as silence and must
    // still be printed as a number in the label.
    u.find<FlatSlider>("volume")->setValue(0);
    QCOMPARE(u.model().settings().volume, 0.0);
    QCOMPARE(u.label_text("volume_label"), QString("Volume: 0%"));
}

void TestApp::languageSwitch() {
    AppUnderTest u;
    u.window->settings_panel().set_source_kind(MediaKind::still);
    u.model().set_source(MediaKind::still, 100, 100);
    // The choices made before the first switch cover each kind of selector text: a translated
    // word, a typed number and a percentage that reads the same in every language.
    u.selector("frame_rate")->choose("custom");
    u.field("custom_fps")->setText("10");
    u.selector("output_size")->choose("percent:80");
    // Comes before the expected texts are fetched: t() answers in the current language, so the
    // calls below give Korean only after the switch. A few texts are written out as literals so
    // that the test does not merely compare the table with itself.
    u.window->set_language("ko");
    QCOMPARE(current_lang, std::string("ko"));
    QCOMPARE(u.button("convert")->text(), qt(tilvane::t("convert")));
    QCOMPARE(u.label_text("drop_hint"), qt(tilvane::t("drop_hint")));
    QCOMPARE(u.find<TouchTransparentOverlay>("drag_overlay")->label()->text(),
             QString::fromUtf8("여기에 드롭"));
    QCOMPARE(u.selector("frame_rate")->text(), qt(tilvane::t("custom")));
    QCOMPARE(u.selector("output_size")->text(), QString("80%"));
    QCOMPARE(u.selector("duration")->text(), QString::fromUtf8("10초"));
    QCOMPARE(u.find<DropDownButton>("language")->text(), QString::fromUtf8("한국어"));
    QCOMPARE(u.label_text("file_name"), qt(tilvane::t("no_file")));

    // More values are changed while Korean is active, then the language changes again. The
    // selectors must rebuild their texts from the choice itself, since a choice looked up by its
    // old Korean text would be lost in German, and the typed 45 must survive.
    u.field("custom_fps")->setText("12");
    u.selector("duration")->choose("custom");
    u.field("custom_duration")->setText("45");
    u.window->set_language("de");
    QCOMPARE(u.selector("frame_rate")->text(), QString("Benutzerdefiniert"));
    QCOMPARE(u.selector("duration")->text(), QString("Benutzerdefiniert"));
    QCOMPARE(u.field("custom_duration")->text(), QString("45"));
    QCOMPARE(u.window->windowTitle(), QString("Tilvane ") + APP_VERSION);

    // A playing GIF keeps the stop symbol across a switch.
    const cv::Mat grey(2, 2, CV_8UC4, cv::Scalar::all(9));
    tilvane::write_animated_gif(u.dir / "two.gif", {grey, grey}, {500, 500},
                                tilvane::WriteMode::keep_existing, {});
    u.player().show_gif(tilvane::testing::str(u.dir / "two.gif"), {0.5, 0.5}, grey);
    // Playing has to start before the switch, as the play button's text depends on the player's
    // state. Refreshing all the texts must not put the play symbol back.
    u.player().play();
    u.window->set_language("ja");
    QCOMPARE(u.button("play")->text(), QString::fromUtf8("■"));
    // A refused file is said in a dialog in the window's language; the file
    // row keeps its own text, and that follows the language too.
    u.window->open_file(tilvane::testing::str(u.dir / "notes.txt"));
    // The dialog is looked up without waiting, so an unsupported file has to be refused within
    // open_file itself. No "notes.txt" is ever written to the folder; its name alone leads to the
    // refusal.
    auto* message = u.popup<MessageDialog>("message");
    QVERIFY(message);
    QCOMPARE(message->heading(), qt(tilvane::t("open_failed")));
    QCOMPARE(message->detail(), "notes.txt\n" + qt(tilvane::t("unsupported_file")));
    QCOMPARE(u.label_text("file_name"), qt(tilvane::t("no_file")));
    u.dismiss_dialogs();
    u.window->set_language("fr");
    QCOMPARE(u.label_text("file_name"), QString("Aucun fichier"));
    // Every language names itself in the selector.
    QStringList names = u.find<DropDownButton>("language")->entries();
    // Adding a language means changing this count and the list below, which holds each name as its
    // own speakers write it.
    QCOMPARE(names.size(), 9);
    for (const char* name : {"日本語", "English", "简体中文", "繁體中文", "한국어", "Español",
                             "Français", "Deutsch", "Português"})
        QVERIFY2(names.contains(QString::fromUtf8(name)), name);
}

void TestApp::panelFitsEveryLanguage_data() {
    QTest::addColumn<QString>("lang");
    for (const auto& lang : languages()) {
        // Copied into a std::string because newRow needs a zero-terminated name, which a string
        // view does not promise.
        const std::string code(lang.code);
        QTest::newRow(code.c_str()) << qt(code);
    }
}

// At the smallest window, in every language and whatever is taken in, each
// text of the left panel shows whole (a selector's every entry too) and no
// two controls overlap.
void TestApp::panelFitsEveryLanguage() {
    QFETCH(QString, lang);
    AppUnderTest u;
    u.window->set_language(lang);
    u.window->resize(MainWindow::MIN_SIZE);
    QTest::qWait(0);
    // The minimum is read again after language and size are set: a layout whose texts need more
    // room could raise it, and the window would then grow instead of clipping the text, hiding the
    // very fault looked for.
    QCOMPARE(u.window->minimumSize(), MainWindow::MIN_SIZE);
    QCOMPARE(u.window->size(), MainWindow::MIN_SIZE);
    SettingsPanel& panel = u.window->settings_panel();
    // Imitates taking a file in by telling the model and the panel what it would be. Nothing is
    // loaded or converted, so the steps run quickly in every language.
    const auto take_in = [&](MediaKind kind, QSize size, const QString& name) {
        u.model().set_source(kind, size.width(), size.height());
        panel.set_source_kind(kind);
        panel.set_file_name(name);
    };
    // The steps build on one another and nothing is reset between them: the palette and custom
    // fields set in the fourth are still there in the last and under every dot colour added after
    // it. Moving a step changes what the later ones test.
    std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"no file", [] {}},
        {"still",
         [&] {
             take_in(MediaKind::still, {1600, 1200}, "photo.jpg");
         }},
        {"video",
         [&] {
             take_in(MediaKind::video, {1920, 1080}, "video.mp4");
         }},
        {"custom fields, a palette and progress",
         [&] {
             u.model().choose_palette("c64");
             for (const char* name : {"color_level", "frame_rate", "duration"})
                 u.selector(name)->choose("custom");
             u.selector("output_size")->choose("custom_size");
             // 40 % after 80 s leaves 80 × 60 / 40 = 120 s, so the note carries its time-left part
             // and the label is tested with more than a bare percentage.
             panel.set_progress(40, progress_note(40, 80));
             panel.set_converting(true);
         }},
        {"a result out of date",
         [&] {
             panel.set_progress(std::nullopt);
             panel.set_converting(false);
             panel.set_view_state(true, true, true, true);
         }},
    };
    // Every dot colour's name and hint.
    for (const auto& c : DOT_COLORS)
        steps.emplace_back(c.key.data(), [&u, key = c.key] { u.model().choose_dot_color(key); });
    // Each step is followed by a turn of the event loop, so that pending layout work is done
    // before positions and widths are measured.
    for (const auto& [step, apply] : steps) {
        apply();
        QTest::qWait(0);
        if (QString(step).contains("progress") || QString(step).contains("out of date"))
            u.window->grab().save(
                QString(TILVANE_GRAB_DIR "/panel_%1_%2.png")
                    .arg(lang, QString(step).contains("progress") ? "converting" : "outdated"));
        // Holds the controls already checked in this step. Each new one is compared with those
        // before it, so every pair is looked at once.
        std::vector<std::pair<QWidget*, QRect>> placed;
        for (QWidget* w : panel.findChildren<QWidget*>()) {
            if (!w->isVisibleTo(&panel)) continue;
            auto* label = qobject_cast<QLabel*>(w);
            // Plain containers are passed over: they enclose their children and would always count
            // as overlapping. Hidden controls were skipped above, since they may keep stale
            // positions.
            auto* button = qobject_cast<QAbstractButton*>(w);
            if (!label && !button && !qobject_cast<QLineEdit*>(w) && !qobject_cast<QSlider*>(w))
                continue;
            const QString what = QString("%1, %2: %3")
                                     .arg(step, w->objectName(),
                                          label ? label->text() : w->metaObject()->className());
            // Positions are mapped to the panel because a widget's own geometry is relative to its
            // direct parent, and the controls sit in different rows.
            const QRect at(w->mapTo(&panel, QPoint(0, 0)), w->size());
            QVERIFY2(panel.rect().contains(at), qPrintable(what));
            for (const auto& [other, other_at] : placed)
                QVERIFY2(!at.intersects(other_at),
                         qPrintable(what + " overlaps " + other->objectName()));
            placed.emplace_back(w, at);

            QStringList texts;
            if (label) texts << label->text();
            if (button) texts << button->text();
            // A drop-down button shows one entry at a time, but any of them may be picked, so all
            // must fit and not only the current one.
            if (auto* selector = qobject_cast<DropDownButton*>(w)) texts << selector->entries();
            const QFontMetrics fm(w->font());
            // A button draws its text 4 px in from each side (and a palette
            // button above its swatches).
            const int room = button ? w->width() - 8 : w->contentsRect().width();
            const int text_height =
                w->height() - (qobject_cast<SwatchButton*>(w) ? SwatchButton::STRIP_ROOM : 0);
            for (const QString& text : texts) {
                const QString case_text = what + " / " + text;
                QVERIFY2(fm.horizontalAdvance(text) <= room, qPrintable(case_text));
                // The box around a given text can be taller than the font's nominal height, for
                // example when some characters come from a fallback font, so the larger of the two
                // counts.
                const int line = std::max(fm.height(), fm.boundingRect(text).height());
                QVERIFY2(line <= text_height, qPrintable(case_text));
            }
        }
    }
}

void TestApp::menusStayInTheWindow() {
    // Japanese rows are the tallest: the lowest selectors sit lowest.
    AppUnderTest u("ja");
    u.window->resize(MainWindow::MIN_SIZE);
    // With a video as source the frame rate and length rows are enabled; on a dimmed selector the
    // mouse click below would open nothing.
    u.model().set_source(MediaKind::video, 640, 360);
    u.window->settings_panel().set_source_kind(MediaKind::video);
    QTest::qWait(0);
    for (DropDownButton* selector : u.window->settings_panel().findChildren<DropDownButton*>()) {
        QTest::mouseClick(selector, Qt::LeftButton);
        QVERIFY2(selector->menu(), qPrintable(selector->objectName()));
        // The box is compared directly with the window's rectangle, while the selector, nested
        // deeper in the panel, has to be mapped to the window first.
        const QRect box = selector->menu()->box()->geometry();
        QVERIFY2(u.window->rect().contains(box), qPrintable(selector->objectName()));
        // It opens next to its selector, not over it.
        const QRect own(selector->mapTo(u.window.get(), QPoint(0, 0)), selector->size());
        QVERIFY2(!box.intersects(own), qPrintable(selector->objectName()));
        // The menu must be gone before the next round, because an open menu takes every press in
        // the window. Its removal may need the event loop, hence the retrying check.
        QTest::keyClick(u.window.get(), Qt::Key_Escape);
        QTRY_VERIFY(!selector->menu());
    }
}

void TestApp::colourDialog() {
    AppUnderTest u;
    // A reference to the live filter settings, so the later comparisons see what the dialog has
    // changed.
    const auto& f = u.model().settings().filter;
    QTest::mouseClick(u.button("color_adjust"), Qt::LeftButton);
    auto* dialog = u.popup<ColorDialog>("color_dialog");
    QVERIFY(dialog);
    QTest::mouseClick(dialog->findChild<StyledButton*>("preset_sepia"), Qt::LeftButton);
    QCOMPARE(u.button("color_adjust")->text(), QString("Color Adjust: Sepia"));
    // Closing and reopening makes a new set of sliders, which can show the sepia values only by
    // reading them from the model.
    dialog->dismiss();
    QTRY_VERIFY(!u.popup<ColorDialog>("color_dialog"));

    u.window->open_color_dialog();
    dialog = u.popup<ColorDialog>("color_dialog");
    // Listed in the order of the ADJUSTMENTS table, which the loop walks by index. Reordering that
    // table or changing the sepia preset means changing this list.
    const int expect[] = {5, 10, -50, 15};
    for (size_t i = 0; i < std::size(ADJUSTMENTS); ++i) {
        QCOMPARE(dialog->slider(ADJUSTMENTS[i].which)->value(), expect[i]);
        QCOMPARE(dialog->findChild<QLabel*>("value_" + qt(std::string(ADJUSTMENTS[i].key)))->text(),
                 QString::number(expect[i]));
    }
    // A hand-made change: only that value moves and the preset is custom.
    FlatSlider* hue = dialog->slider(Adjustment::hue_shift);
    // A press at the far left of the track takes the slider to its minimum, -180, without a drag.
    // Brightness keeps the 5 that sepia gave it, showing that the other values are not reset when
    // the preset turns into "custom".
    QTest::mouseClick(hue, Qt::LeftButton, {}, QPoint(0, hue->height() / 2));
    QCOMPARE(f.hue_shift, -180);
    QCOMPARE(dialog->findChild<QLabel*>("value_hue_shift")->text(), QString("-180"));
    QCOMPARE(f.brightness, 5);
    QCOMPARE(u.model().preset(), std::string("custom"));
    QCOMPARE(u.button("color_adjust")->text(), QString("Color Adjust: Custom"));

    // Going from a hand-made state back to a preset must replace the custom name and move the open
    // dialog's sliders along with the model.
    QTest::mouseClick(dialog->findChild<StyledButton*>("preset_monochrome"), Qt::LeftButton);
    QCOMPARE(f.saturation, -100);
    QCOMPARE(u.model().preset(), std::string("monochrome"));
    QCOMPARE(dialog->slider(Adjustment::saturation)->value(), -100);
    // A press outside the dialog closes it and keeps every value.
    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
    QTRY_VERIFY(!u.popup<ColorDialog>("color_dialog"));
    QCOMPARE(f.saturation, -100);
    // Applied on the model with no dialog open, so the panel button must take its new text from
    // the model alone.
    u.model().apply_preset("reset");
    QCOMPARE(f.brightness + f.contrast + f.saturation + f.hue_shift, 0);
    QCOMPARE(u.button("color_adjust")->text(), QString("Color Adjust: Standard"));
}

void TestApp::paletteDialog() {
    AppUnderTest u;
    auto* button = u.find<SwatchButton>("palette");
    QCOMPARE(button->text(), QString("Palette: Color levels"));
    // Swatches stand for fixed colours; with plain colour levels there is no such list, and the
    // button has nothing to draw below its text.
    QVERIFY(button->swatches().empty());
    QTest::mouseClick(button, Qt::LeftButton);
    auto* dialog = u.popup<PaletteDialog>("palette_dialog");
    QVERIFY(dialog);
    // Two clicks from the panel: the button, then the palette.
    QTest::mouseClick(dialog->findChild<SwatchButton*>("palette_gameboy"), Qt::LeftButton);
    // The four colours are checked in two places, on the panel's button and on the dialog's own,
    // because each holds its own list.
    QCOMPARE(button->text(), QString("Palette: Game Boy"));
    QCOMPARE(button->swatches().size(), size_t{4});
    QVERIFY(dialog->findChild<SwatchButton*>("palette_gameboy")->swatches().size() == 4);
    // The levels row does not apply while a palette is in force.
    QVERIFY(!u.selector("color_level")->isEnabled());

    // Adaptive colours with their count.
    QTest::mouseClick(dialog->findChild<SwatchButton*>("palette_adaptive"), Qt::LeftButton);
    auto* count = dialog->findChild<StyledTextInput*>("adaptive_colors");
    // 300 is limited to 256 at once. The panel button repeats the number in force and not the
    // typed one.
    count->setText("300");
    QCOMPARE(u.model().settings().filter.adaptive_colors, 256);
    QCOMPARE(button->text(), QString("Palette: Adaptive (256)"));

    // Dithering; the shimmer note only for moving pictures with diffusion.
    auto* dither = dialog->findChild<ChoiceSelector*>("dither");
    auto* hint = dialog->findChild<QLabel*>("dither_hint");
    dither->choose("dither:floyd-steinberg");
    QCOMPARE(u.model().settings().filter.dither, Dither::floyd_steinberg);
    QVERIFY(!hint->isVisible());  // a still, or nothing
    // The first dialog was opened without a moving picture, so its note stayed hidden in spite of
    // diffusion. It is closed before a second one is built for the other case.
    dialog->dismiss();
    u.window->settings_panel().set_source_kind(MediaKind::video);
    // Built directly with its last argument true, in place of loading a video. Diffusion is still
    // set in the model from the step above, so the note has to show as soon as the dialog opens,
    // without another pick.
    PaletteDialog moving(u.window.get(), u.model(), true);
    moving.open();
    QVERIFY(moving.findChild<QLabel*>("dither_hint")->isVisible());
    // Bayer dithering uses a fixed pattern and spreads no error from pixel to pixel, so the note
    // goes away although the picture still moves.
    moving.findChild<ChoiceSelector*>("dither")->choose("dither:bayer8");
    QVERIFY(!moving.findChild<QLabel*>("dither_hint")->isVisible());
    moving.dismiss();

    QTest::mouseClick(button, Qt::LeftButton);
    dialog = u.popup<PaletteDialog>("palette_dialog");
    // Going back to levels must clear both a fixed palette and the adaptive count. If either
    // stayed set, the levels row would remain locked.
    QTest::mouseClick(dialog->findChild<SwatchButton*>("palette_levels"), Qt::LeftButton);
    QVERIFY(!u.model().settings().filter.palette);
    QCOMPARE(u.model().settings().filter.adaptive_colors, 0);
    QVERIFY(u.selector("color_level")->isEnabled());
}

void TestApp::paletteDialogFitsEveryLanguage_data() {
    // Rows are added to the table of whichever test is being prepared, so calling the other
    // function gives this test the same languages.
    panelFitsEveryLanguage_data();
}

// At the smallest window, in every language, the palette dialog of a moving
// picture with diffusion (its note showing) shows each text whole: a
// button's within its text rect, above its swatches; a label's, wrapped or
// not, within its contents. No two controls overlap and all sit inside the
// dialog, its Close too; the dithering menu stays in the window.
void TestApp::paletteDialogFitsEveryLanguage() {
    QFETCH(QString, lang);
    AppUnderTest u;
    u.window->set_language(lang);
    u.window->resize(MainWindow::MIN_SIZE);
    // Set before the dialog is built, so the note takes up its room from the first layout on and
    // the tightest arrangement is the one measured.
    u.model().choose_dither("floyd-steinberg");
    // Declared after the fixture and so destroyed before it: the dialog goes while its window and
    // the model it refers to still exist.
    PaletteDialog dialog(u.window.get(), u.model(), true);
    dialog.open();
    QTest::qWait(0);
    QWidget* panel = dialog.panel();
    QVERIFY(dialog.findChild<QLabel*>("dither_hint")->isVisible());
    QVERIFY(dialog.findChild<StyledButton*>("close")->isVisible());
    QVERIFY(u.window->rect().contains(panel->geometry()));

    std::vector<std::pair<QWidget*, QRect>> placed;
    for (QWidget* w : panel->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(panel)) continue;
        auto* label = qobject_cast<QLabel*>(w);
        // Cast to FlatButton and not to a general button, because text_rect() is needed below: it
        // already leaves out the space for swatches.
        auto* button = qobject_cast<FlatButton*>(w);
        auto* field = qobject_cast<QLineEdit*>(w);
        if (!label && !button && !field) continue;
        const QString text = label ? label->text() : button ? button->text() : field->text();
        const QString what = QString("%1: %2").arg(w->objectName(), text);
        const QRect at(w->mapTo(panel, QPoint(0, 0)), w->size());
        QVERIFY2(panel->rect().contains(at), qPrintable(what));
        for (const auto& [other, other_at] : placed)
            QVERIFY2(!at.intersects(other_at),
                     qPrintable(what + " overlaps " + other->objectName()));
        placed.emplace_back(w, at);

        const QFontMetrics fm(w->font());
        if (button) {
            const QRect room = button->text_rect();
            QVERIFY2(fm.horizontalAdvance(text) <= room.width(), qPrintable(what));
            QVERIFY2(std::max(fm.height(), fm.boundingRect(text).height()) <= room.height(),
                     qPrintable(what));
        } else if (label && label->wordWrap()) {
            const QRect room = label->contentsRect();
            // Lets Qt wrap the text at the label's width with 10000 px of height to spare, which
            // gives the height it really needs. The width is checked as well, since a single long
            // word cannot be broken and would stick out sideways.
            const QRect needed =
                fm.boundingRect(QRect(0, 0, room.width(), 10000), Qt::TextWordWrap, text);
            QVERIFY2(needed.width() <= room.width() && needed.height() <= room.height(),
                     qPrintable(what));
        } else {
            // A field's text sits inside its frame and margins.
            const int room = field ? w->contentsRect().width() - 8 : w->contentsRect().width();
            QVERIFY2(fm.horizontalAdvance(text) <= room, qPrintable(what));
            QVERIFY2(fm.height() <= w->contentsRect().height(), qPrintable(what));
        }
    }

    // The dithering menu: every entry whole, the box in the window.
    auto* dither = dialog.findChild<ChoiceSelector*>("dither");
    const QFontMetrics fm(dither->font());
    // Measured against the selector's own text area, since any entry, once chosen, has to fit
    // there.
    for (const QString& entry : dither->entries())
        QVERIFY2(fm.horizontalAdvance(entry) <= dither->text_rect().width(), qPrintable(entry));
    QTest::mouseClick(dither, Qt::LeftButton);
    QVERIFY(dither->menu());
    QVERIFY(u.window->rect().contains(dither->menu()->box()->geometry()));
    // The top layer closes first: the menu, then the dialog.
    QVERIFY(close_top_layer(u.window.get()));
    QTRY_VERIFY(!dither->menu());
    QVERIFY(dialog.isVisible());
    QVERIFY(close_top_layer(u.window.get()));
    QVERIFY(!dialog.isVisible());
}

void TestApp::escapeClosesTheTopLayer() {
    AppUnderTest u;
    // An open selector menu closes first, without choosing anything.
    u.window->open_color_dialog();
    // QtTest hands the press straight to the selector, so it arrives even though the dialog lies
    // over the panel. That puts a menu on top of a dialog in one step.
    QTest::mouseClick(u.selector("output_size"), Qt::LeftButton);
    QVERIFY(u.selector("output_size")->menu());
    QTest::keyClick(u.window.get(), Qt::Key_Escape);
    QTRY_VERIFY(!u.selector("output_size")->menu());
    QVERIFY(u.popup<ColorDialog>("color_dialog"));
    // Closing by Escape must leave the choice untouched; a menu that took the lit entry on closing
    // would fail here.
    QCOMPARE(u.model().size_choice(), std::string("original_size"));
    // Then the dialog.
    QTest::keyClick(u.window.get(), Qt::Key_Escape);
    QTRY_VERIFY(!u.popup<ColorDialog>("color_dialog"));
    // Also with the keyboard focus in a dialog's text field.
    u.window->open_palette_dialog();
    auto* count =
        u.popup<PaletteDialog>("palette_dialog")->findChild<StyledTextInput*>("adaptive_colors");
    count->setFocus();
    // The key goes to the text field itself, so it has to travel from there to the window's
    // handling and must not be swallowed by the field.
    QTest::keyClick(count, Qt::Key_Escape);
    QTRY_VERIFY(!u.popup<PaletteDialog>("palette_dialog"));
}

void TestApp::openFolderFallsBackToThePath() {
    AppUnderTest u;
    cv::Mat img(6, 6, CV_8UC3, cv::Scalar::all(90));
    tilvane::testing::write_bytes(u.dir / "p.png", encode_png(img));
    QVERIFY(u.open(u.dir / "p.png"));
    u.convert();
    // Replaces the opening of the folder by one that reports failure. No file manager is started
    // during the test, and the window has to take its other way out.
    u.window->set_folder_opener([](const QString&) { return false; });
    const QString saved = u.save();
    QVERIFY(!saved.isEmpty());
    // The saved dialog comes first and its button leads to the second one, so each popup is
    // checked before a child of it is used.
    auto* dialog = u.popup("saved");
    QVERIFY(dialog);
    QTest::mouseClick(dialog->findChild<StyledButton*>("open_folder"), Qt::LeftButton);
    auto* where = u.popup("message");
    QVERIFY(where);
    // The text shown is the folder and not the saved file's path, and the copy button must put
    // exactly the same text on the clipboard.
    QCOMPARE(where->findChild<QLabel*>("detail")->text(),
             tilvane::testing::str(tilvane::testing::downloads()));
    QTest::mouseClick(where->findChild<StyledButton*>("copy"), Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(),
             tilvane::testing::str(tilvane::testing::downloads()));
}

void TestApp::dotGridAndBatchSizes() {
    AppUnderTest u;
    u.model().set_source(MediaKind::still, 1000, 600);
    u.model().set_dot_size(4);
    ChoiceSelector* sizes = u.selector("output_size");
    // The grid takes 2 px for each dot: 1000 / 4 = 250 dots across and 600 / 4 = 150 down give
    // 500×300. No output size is stored, as the result follows from the dot size.
    sizes->choose("grid:2");
    QCOMPARE(u.model().settings().filter.grid_scale, 2);
    QVERIFY(!u.model().settings().filter.output_size);
    QCOMPARE(u.model().size_in_force(), (OutputSize{500, 300}));
    QCOMPARE(sizes->entries()[4], QString("Dot grid (1 px per dot)"));
    QCOMPARE(u.model().batch_settings().filter.grid_scale, 2);
    // A batch takes a percentage of each file's own size, other sizes as set.
    sizes->choose("percent:50");
    // Grid, percentage and fixed size exclude one another, so picking a percentage has to set the
    // grid scale back to 0.
    QCOMPARE(u.model().settings().filter.grid_scale, 0);
    auto batch = u.model().batch_settings();
    // The batch carries the percentage itself and no pixel size. The size worked out for the open
    // file, 500×300 here, would be wrong for files of other dimensions.
    QCOMPARE(batch.size_percent.value_or(0), 50);
    QVERIFY(!batch.filter.output_size);
    // Typed percentages may enlarge: 1000 × 250 / 100 = 2500.
    u.model().set_custom_percent(250);
    QCOMPARE(u.model().settings().filter.output_size->width, 2500);
    sizes->choose("custom_size");
    u.model().set_custom_size(64, 48);
    // batch_settings() returns a snapshot, so it is fetched again after the change. A typed size
    // is the same for every file, and the percentage must be gone.
    batch = u.model().batch_settings();
    QVERIFY(!batch.size_percent);
    QCOMPARE(*batch.filter.output_size, (OutputSize{64, 48}));
}

void TestApp::livePreviewEndsWithTheLastSettings() {
    AppUnderTest u;
    const cv::Mat photo = tilvane::testing::photo_like(640, 480);
    cv::imwrite((u.dir / "a.png").string(), photo);
    cv::imwrite((u.dir / "b.png").string(), tilvane::testing::photo_like(64, 48, 2));
    QVERIFY(u.open(u.dir / "a.png"));
    QVERIFY(!u.session().result());  // taking a file in converts nothing
    // A burst of changes, as a slider drag makes them.
    for (int dot = 2; dot <= 9; ++dot) u.model().set_dot_size(dot);
    QTRY_VERIFY_WITH_TIMEOUT(!u.session().previewing(), 20000);
    QVERIFY(u.session().result());
    const cv::Mat expect = process_frame({photo, u.model().settings().filter});
    QCOMPARE(cv::norm(u.session().result()->still_picture(), expect, cv::NORM_INF), 0.0);
    // Every size entry in turn, grids and percentages among them.
    ChoiceSelector* sizes = u.selector("output_size");
    // Loops over a copy of the list, so that rebuilding the entries during a pick cannot disturb
    // the iteration. The two custom keys are left out because they wait for typed numbers.
    for (const std::string& key : std::vector<std::string>(sizes->choices()))
        if (key != CUSTOM_PERCENT_KEY && key != CUSTOM_SIZE_KEY) sizes->choose(key);
    // The dot size is still 9, and partial dots count as whole: (640 + 8) / 9 = 72 and (480 + 8) /
    // 9 = 54. At 2 px each the picture is 144×108.
    sizes->choose("grid:2");
    QTRY_VERIFY_WITH_TIMEOUT(!u.session().previewing(), 20000);
    // Whole dots of 9 covering the picture, the last ones partial.
    QCOMPARE(u.session().result()->still_picture().size(),
             cv::Size((640 + 8) / 9 * 2, (480 + 8) / 9 * 2));
    // Another file taken in while a run is on: the run's picture is dropped.
    u.model().set_dot_size(4);
    QVERIFY(u.open(u.dir / "b.png"));
    QTRY_VERIFY_WITH_TIMEOUT(!u.session().previewing(), 20000);
    // Gives a late delivery from the dropped run time to arrive; without the pause the check below
    // could pass merely because it came too early.
    QTest::qWait(50);
    QVERIFY(!u.session().result());
    // Save keeps what is shown.
    u.model().set_dot_size(2);
    QTRY_VERIFY_WITH_TIMEOUT(u.session().result() && !u.session().previewing(), 20000);
    const QString saved = u.save();
    // Read back from disk, so the comparison covers the whole way through the written file and not
    // only the picture in memory.
    const auto written = load_image(saved.toStdString());
    QVERIFY(written);
    QCOMPARE(cv::norm(*written, u.session().result()->still_picture(), cv::NORM_INF), 0.0);
}

void TestApp::onlyPictureSettingsRefilter() {
    AppUnderTest u;
    cv::imwrite((u.dir / "a.png").string(), tilvane::testing::photo_like(64, 48));
    QVERIFY(u.open(u.dir / "a.png"));
    // Sound and timing are no part of a picture: no run starts.
    const auto jobs = [&] { return u.session().findChildren<Job*>().size(); };
    const auto before = jobs();
    u.model().set_volume_percent(30);
    u.model().choose_frame_rate("fps:15");
    u.model().choose_duration("sec:20");
    // A run would add its job during the calls above, so an unchanged count needs no waiting. The
    // dot size change that follows shows that the same count does rise when a picture setting
    // changes.
    QCOMPARE(jobs(), before);
    u.model().set_dot_size(5);
    QCOMPARE(jobs(), before + 1);
    // Lets the started run finish, so that the window is not taken down with work still under way.
    QTRY_VERIFY_WITH_TIMEOUT(u.session().result() && !u.session().previewing(), 20000);
}

void TestApp::livePreviewOfTheFrameOnScreen() {
    AppUnderTest u;
    // A 16×8 GIF with red as colour 0 and blue as colour 1. Each frame is 128 pixels, 16 × 8,
    // filled with f % 2, so the three frames are red, blue and red.
    tilvane::testing::GifSpec layout{16, 8, {{255, 0, 0}, {0, 0, 255}}, {}};
    for (int f = 0; f < 3; ++f)
        layout.frames.push_back(
            {0, 0, 16, 8, std::vector<unsigned char>(128, f % 2), {}, 1, -1, 10});
    tilvane::testing::write_bytes(u.dir / "anim.gif", tilvane::testing::make_gif(layout));
    QVERIFY(u.open(u.dir / "anim.gif"));
    u.player().seek(1);
    // Placed before the change that triggers it, since a spy records only what is sent after it
    // was made.
    QSignalSpy previewed(&u.session(), &Session::framePreviewed);
    u.model().set_dot_size(4);
    QVERIFY(previewed.wait(20000));
    // The last picture sent is taken, as more than one may have come in. Its middle pixel tells
    // the frames apart: the first or third would have no blue there.
    const QImage frame = previewed.last().first().value<QImage>();
    QCOMPARE(frame.size(), QSize(16, 8));
    // Frame 1 is blue: the live picture is the converted second frame.
    QCOMPARE(QColor(frame.pixel(8, 4)).blue(), 255);
    QVERIFY(!u.player().playing());
    // Nothing converted yet, and still the picture on screen is an After.
    QVERIFY(!u.session().result());
    QVERIFY(u.window->after_shown());
    QCOMPARE(u.button("after")->background_color(), C_ACCENT);
    QCOMPARE(u.button("before")->background_color(), theme::INACTIVE_VIEW_BUTTON);
    QTest::mouseClick(u.button("before"), Qt::LeftButton);
    QVERIFY(!u.window->after_shown());
    QCOMPARE(u.button("before")->background_color(), C_ACCENT);
}

void TestApp::keyboardShortcuts() {
    AppUnderTest u;
    // The saved name is checked further down, and a file left by an earlier save could make the
    // new one take another name.
    std::filesystem::remove_all(tilvane::testing::downloads());
    QWidget* w = u.window.get();
    w->activateWindow();
    const cv::Mat photo = tilvane::testing::photo_like(60, 40);
    QImage pasted = bgr_to_texture(photo);
    QGuiApplication::clipboard()->setImage(pasted);
    QSignalSpy taken(&u.session(), &Session::documentChanged);
    QTest::keyClick(w, Qt::Key_V, Qt::ControlModifier);
    QVERIFY(taken.wait(20000));
    // A pasted picture has no file behind it; the document's path is only a name, from which the
    // saved file's name is formed.
    QCOMPARE(QString::fromStdString(u.session().document()->path.string()),
             QString("clipboard.png"));
    QCOMPARE(cv::norm(u.session().document()->still, photo, cv::NORM_INF), 0.0);

    // A still needs no click on the button for this: the shortcut must start the same run, which
    // wait_idle then sees through to its end.
    QTest::keyClick(w, Qt::Key_Return, Qt::ControlModifier);
    u.wait_idle();
    QVERIFY(u.session().result());
    QVERIFY(u.button("after")->isEnabled());
    // Kept for the clipboard comparison below, where the copied picture has to be the converted
    // one and not the one first pasted.
    const cv::Mat converted = u.session().result()->still_picture();
    // B shows Before, then After again.
    QTest::keyClick(w, Qt::Key_B);
    QCOMPARE(u.window->preview_pane().image().texture(), u.session().document()->display);
    QTest::keyClick(w, Qt::Key_B);
    QCOMPARE(u.window->preview_pane().image().texture(), u.session().result()->display);
    // Emptied first, because the clipboard still holds the pasted picture and a copy that did
    // nothing would go unnoticed in a weaker check.
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(w, Qt::Key_C, Qt::ControlModifier);
    // The clipboard may hand the picture back in another pixel format, so it is brought to RGB888
    // before the images are compared.
    QCOMPARE(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB888),
             bgr_to_texture(converted));
    QSignalSpy saved(&u.session(), &Session::saved);
    QTest::keyClick(w, Qt::Key_S, Qt::ControlModifier);
    QVERIFY(saved.wait(20000));
    QVERIFY(saved.first().first().toString().endsWith("clipboard_dot.png"));
    // The dialog that reports the save would otherwise stay on top while the next keys are
    // pressed.
    u.dismiss_dialogs();

    // Space plays and pauses a GIF.
    tilvane::testing::GifSpec layout{4, 4, {{255, 0, 0}, {0, 0, 255}}, {}};
    for (int f = 0; f < 2; ++f)
        layout.frames.push_back({0, 0, 4, 4, std::vector<unsigned char>(16, f), {}, 1, -1, 10});
    tilvane::testing::write_bytes(u.dir / "anim.gif", tilvane::testing::make_gif(layout));
    QVERIFY(u.open(u.dir / "anim.gif"));
    // A GIF just taken in stands still, so the first press has to start it and the second has to
    // pause it.
    QTest::keyClick(w, Qt::Key_Space);
    QVERIFY(u.player().playing());
    QTest::keyClick(w, Qt::Key_Space);
    QVERIFY(!u.player().playing());
}

void TestApp::grabWindow() {
    // Nothing is compared here: the pictures are for looking at. A new window is built for each
    // language, with the colour dialog open and a short wait so that it is laid out and painted.
    for (const char* lang : {"en", "ja", "ko", "zh_cn"}) {
        AppUnderTest u(lang);
        u.window->open_color_dialog();
        QTest::qWait(20);
        u.window->grab().save(QStringLiteral(TILVANE_GRAB_DIR "/window_") + lang + ".png");
    }
}

int main(int argc, char** argv) {
    // The helper sets HOME and the settings folder before it creates the QApplication, so the
    // application has to be made there and not here.
    return tilvane::testing::run_app_test<TestApp>(argc, argv);
}
// A count of one takes the singular where the language has one.
void TestApp::batchSummaryWording() {
    AppUnderTest u;
    // Both counts vary on their own, since each has its own singular: Portuguese has "1 falhou"
    // but "3 falharam". Japanese and Chinese use one form for every count.
    const struct {
        const char* lang;
        int saved, failed;
        const char* text;
    } cases[] = {
        {"en", 1, 0, "1 saved to Downloads, 0 failed"},
        {"pt", 1, 1, "1 salvo em Downloads, 1 falhou"},
        {"pt", 2, 3, "2 salvos em Downloads, 3 falharam"},
        {"es", 3, 1, "3 guardados en Descargas, 1 fallido"},
        {"fr", 1, 2, "1 enregistré dans Téléchargements, 2 en échec"},
        {"ja", 4, 1, "4個をダウンロードに保存、1個失敗"},
        {"zh_cn", 1, 1, "已保存1个到下载，1个失败"},
    };
    for (const auto& c : cases) {
        // The summary function is given no language and uses the current one, so the switch has to
        // come before the call.
        u.window->set_language(c.lang);
        QCOMPARE(batch_summary_text(c.saved, c.failed), QString::fromUtf8(c.text));
    }
}

void TestApp::progressNote_data() {
    QTest::addColumn<int>("percent");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("note");
    // The time left is seconds × (100 − percent) / percent, and it is added only when enough is
    // known: 3 % after 20 s is too little progress, and 40 % after 0.5 s too little time.
    QTest::newRow("start") << 0 << 0.0 << "0 %";
    QTest::newRow("too little done to tell") << 3 << 20.0 << "3 %";
    QTest::newRow("too soon to tell") << 40 << 0.5 << "40 %";
    QTest::newRow("half in 10 s") << 50 << 10.0 << QString::fromUtf8("50 % – about 10 s left");
    // 8 × 58 / 42 = 11.05 s is shown as 12, so the estimate is not cut short by rounding.
    QTest::newRow("rounded up") << 42 << 8.0 << QString::fromUtf8("42 % – about 12 s left");
    // 30 × 90 / 10 = 270 s, or 4.5 minutes, shown as 5. Long times change to minutes, also rounded
    // up.
    QTest::newRow("minutes") << 10 << 30.0 << QString::fromUtf8("10 % – about 5 min left");
    QTest::newRow("done") << 100 << 30.0 << "100 %";
}

void TestApp::progressNote() {
    QFETCH(int, percent);
    QFETCH(double, seconds);
    QFETCH(QString, note);
    // No window is built here, so nothing else sets the language that the note is written in.
    current_lang = "en";
    QCOMPARE(progress_note(percent, seconds), note);
}

#include "test_app.moc"
