// SPDX-License-Identifier: GPL-3.0-or-later
// The window, the settings panel, the language switch and the colour dialog.
#include <set>

#include <QSignalSpy>
#include <QTest>

#include "app_fixture.hpp"

using namespace tilvane;
using tilvane::testing::AppUnderTest;

namespace {
QString qt(const std::string& s) {
    return QString::fromStdString(s);
}
}  // namespace

// QtTest runs the private slots in the order declared, and a slot ending in _data supplies the
// rows for the slot it is named after. Tests that need the window build their own AppUnderTest, so
// settings do not carry over. The language is a global, which that fixture's destructor puts back
// to "en".
class TestApp : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void startState();
    void cleanupRules();
    void outputFolderFallback();
    void dotSizeEnds();
    void colourLevel();
    void outputSizes_data();
    void outputSizes();
    void namedSizeLists();
    void customSizes();
    void frameRateAndDuration();
    void volume();
    void languageSwitch();
    void colourDialog();
    void grabWindow();
};

// Pins what the window shows before a file is chosen. isVisible() is true only if the parents are
// shown too, so these checks rely on the fixture having shown the window.
void TestApp::startState() {
    AppUnderTest u;
    QCOMPARE(u.window->windowTitle(), QString("Tilvane 1.0.0"));
    QCOMPARE(u.window->size(), QSize(1000, 700));
    QVERIFY(u.app->drop_hint->isVisible());
    QVERIFY(!u.app->video_controls->isVisible());
    QVERIFY(!u.app->seek_slider->isEnabled());
    QVERIFY(u.app->convert_btn->isEnabled());
    // The casts give the buttons one common type, which the braced list needs for its element type
    // to be deduced.
    for (QWidget* b :
         {static_cast<QWidget*>(u.app->preview_before_btn),
          static_cast<QWidget*>(u.app->preview_after_btn), static_cast<QWidget*>(u.app->save_btn),
          static_cast<QWidget*>(u.app->gif_convert_btn)})
        QVERIFY(!b->isEnabled());
    QVERIFY(!u.app->progress_bar->isVisible());
    QCOMPARE(opacity_of(u.app->fps_section), 0.5);
    // The number for the standard level is shown although the field is disabled; only the Custom
    // entry opens it for typing.
    QCOMPARE(u.app->color_custom_input->text(), QString("17"));
    QVERIFY(!u.app->color_custom_input->isEnabled());
    QCOMPARE(u.app->color_adjust_btn->text(), QString("Color Adjust: Standard"));
    QCOMPARE(u.app->duration_spinner->text(), QString("10sec"));
    // Convert with no file does nothing.
    QTest::mouseClick(u.app->convert_btn, Qt::LeftButton);
    // monostate is the variant's "no result yet" state, so the click must not have produced an
    // image.
    QVERIFY(std::holds_alternative<std::monostate>(u.app->processed_image));
}

// The match is on the start of the name and respects case. The three names beginning with
// _preview_ or _converting_ go. x_preview_3.gif has the text in the wrong place, the two with
// capitals differ in case, and _preview_folder stays because it is a directory.
void TestApp::cleanupRules() {
    AppUnderTest u;
    const auto out = OUTPUT_DIR;
    for (const char* name : {"_preview_1.mp4", "_preview_src_2.MOV", "_converting_temp.mp4",
                             "keep.png", "x_preview_3.gif", "_PREVIEW_4.gif", "_Converting_5"})
        tilvane::testing::write_bytes(out / name, {1});
    std::filesystem::create_directory(out / "_preview_folder");
    u.app->_cleanup_temp_files();
    // A set, because directory_iterator returns entries in no fixed order.
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(out))
        left.insert(e.path().filename().string());
    const std::set<std::string> expected = {"keep.png", "x_preview_3.gif", "_PREVIEW_4.gif",
                                            "_Converting_5", "_preview_folder"};
    QVERIFY(left == expected);
}

void TestApp::outputFolderFallback() {
    tilvane::testing::TempDir dir;
    QCOMPARE(choose_output_dir(dir.path()), dir / "output");
    QVERIFY(std::filesystem::is_directory(dir / "output"));
    // Resources in a place that cannot hold a folder (here: under a file).
    tilvane::testing::write_bytes(dir / "blocked", {1});
    // A regular file can have no children, so making "blocked/output" fails for every user. Taking
    // away write permission would not stop root.
    const auto fallback = choose_output_dir(dir / "blocked");
    QVERIFY(fallback != dir / "blocked" / "output");
    QVERIFY(std::filesystem::is_directory(fallback));
}

// Each value must pass through the slider unchanged and reach both the stored setting and the
// label.
void TestApp::dotSizeEnds() {
    AppUnderTest u;
    for (int v : {32, 2}) {
        u.app->dot_slider->setValue(v);
        QCOMPARE(u.app->dot_size, v);
        QCOMPARE(u.app->dot_label->text(), QString("Dot Size: %1px").arg(v));
    }
}

// Covers how the entry, the number field and color_level depend on each other. The handler is
// called with the entry's displayed text, so the English names here rely on the fixture's default
// language.
void TestApp::colourLevel() {
    AppUnderTest u;
    auto* field = u.app->color_custom_input;
    u.app->_on_color_level_change("Custom");
    QVERIFY(field->isEnabled());
    QCOMPARE(field->text(), QString());
    QCOMPARE(u.app->color_level, std::string("color_standard"));  // until a number is typed
    // The stored level is clamped to 2 to 50 as the text changes: 1 is stored as "custom:2" and 99
    // as "custom:50". _validate_input then has to bring the field's own text into line.
    field->setText("1");
    QCOMPARE(u.app->color_level, std::string("custom:2"));
    _validate_input(field, 2, 50);
    QCOMPARE(field->text(), QString("2"));
    field->setText("99");
    QCOMPARE(u.app->color_level, std::string("custom:50"));
    // An emptied field keeps the last stored number, so clearing it to type a new one does not
    // disturb the setting.
    field->setText("");
    QCOMPARE(u.app->color_level, std::string("custom:50"));
    u.app->_on_color_level_change("Original");
    QCOMPARE(u.app->color_level, std::string("color_original"));
    // This level has no number of its own, so a hyphen fills the disabled field.
    QCOMPARE(field->text(), QString("-"));
    QVERIFY(!field->isEnabled());
    u.app->_on_color_level_change("Few");
    QCOMPARE(field->text(), QString("28"));
    QCOMPARE(u.app->color_level, std::string("color_few"));
}

// Each row gives the file kind, the source size, the entry picked, the expected output size and
// the text expected in the percent field.
void TestApp::outputSizes_data() {
    QTest::addColumn<bool>("video");
    QTest::addColumn<QSize>("source");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QSize>("result");
    QTest::addColumn<QString>("percent");
    QTest::newRow("still 80%") << false << QSize(1000, 600) << "80%" << QSize(800, 480) << "80";
    QTest::newRow("still 30%") << false << QSize(1000, 600) << "30%" << QSize(300, 180) << "30";
    // Sizes are cut down, not rounded: 333 × 0.3 = 99.9 gives 99.
    QTest::newRow("333 at 30%") << false << QSize(333, 333) << "30%" << QSize(99, 99) << "30";
    // 3 × 0.3 = 0.9 is cut to 0, and the size still counts as set rather than as the original
    // size.
    QTest::newRow("tiny at 30%") << false << QSize(3, 3) << "30%" << QSize(0, 0) << "30";
    // The percentage follows the width: 1920 / 1000 is 192%, whereas the height would give 1080 /
    // 600 = 180%. A named size is taken as it stands, so the 5:3 source shape is not kept.
    QTest::newRow("video large") << true << QSize(1000, 600)
                                 << QString::fromUtf8("Large (1920×1080)") << QSize(1920, 1080)
                                 << "192";
    // 1280 / 1920 is 66.67%, shown as 66 because the fraction is dropped.
    QTest::newRow("video medium") << true << QSize(1920, 1080)
                                  << QString::fromUtf8("Medium (1280×720)") << QSize(1280, 720)
                                  << "66";
}

void TestApp::outputSizes() {
    QFETCH(bool, video);
    QFETCH(QSize, source);
    QFETCH(QString, entry);
    QFETCH(QSize, result);
    QFETCH(QString, percent);
    AppUnderTest u;
    // The type must be set before the list is rebuilt, since stills are offered percentages and
    // videos named sizes.
    u.app->file_type = video ? FileType::video : FileType::image;
    u.app->_update_size_spinner_for_aspect(source.width(), source.height());
    // Makes sure the entry is really offered, as the handler below is called directly and not
    // through the list.
    QVERIFY(u.app->size_spinner->values.contains(entry));
    u.app->_on_output_size_change(entry);
    QVERIFY(u.app->output_size);
    QCOMPARE(QSize(u.app->output_size->width, u.app->output_size->height), result);
    QCOMPARE(u.app->size_percent_input->text(), percent);
    QCOMPARE(u.app->size_w_input->text(), QString::number(result.width()));
    u.app->_on_output_size_change("Original Size");
    // An empty optional stands for the original size, so no width and height are kept for it.
    QVERIFY(!u.app->output_size);
}

// The named sizes follow the source's orientation, not its exact ratio: a portrait source gets the
// sizes turned upright, a square one gets squares, and 640×480, though 4:3, gets the 16:9
// landscape list.
void TestApp::namedSizeLists() {
    AppUnderTest u;
    struct Case {
        QSize source;
        QStringList named;
    };
    const Case cases[] = {
        {{1080, 1920}, {"1080×1920", "720×1280", "480×854"}},
        {{500, 500}, {"1080×1080", "720×720", "480×480"}},
        {{640, 480}, {"1920×1080", "1280×720", "854×480"}},
    };
    u.app->file_type = FileType::video;
    for (const auto& c : cases) {
        u.app->_update_size_spinner_for_aspect(c.source.width(), c.source.height());
        const QStringList& v = u.app->size_spinner->values;
        QCOMPARE(v.size(), 6);
        // The named sizes sit at positions 1 to 3, after the first entry. Only the ending is
        // compared because a word such as "Large" comes before the bracket.
        for (int i = 0; i < 3; ++i) QVERIFY(v[i + 1].endsWith("(" + c.named[i] + ")"));
    }
    u.app->file_type = FileType::image;
    // Rebuilding without new dimensions must still follow the changed file type and replace the
    // named sizes with percentages.
    u.app->_update_size_spinner_values();
    QCOMPARE(u.app->size_spinner->values.mid(1, 3), (QStringList{"80%", "50%", "30%"}));
}

// Unlike the colour level, a size is used as typed, even beyond its limit, until _validate_input
// corrects it.
void TestApp::customSizes() {
    AppUnderTest u;
    u.app->file_type = FileType::image;
    u.app->_update_size_spinner_for_aspect(400, 200);
    u.app->_on_output_size_change("Custom(%)");
    QVERIFY(u.app->size_percent_input->isEnabled());
    // 150% of the 400 wide source gives 600 at once. Validation to 100 must then change the field
    // and also bring the stored width back to 400.
    u.app->size_percent_input->setText("150");
    QCOMPARE(u.app->output_size->width, 600);
    _validate_input(u.app->size_percent_input, 1, 100);
    QCOMPARE(u.app->size_percent_input->text(), QString("100"));
    QCOMPARE(u.app->output_size->width, 400);

    u.app->_on_output_size_change("Custom(Size)");
    QVERIFY(u.app->size_w_input->isVisible());
    QVERIFY(!u.app->size_percent_input->isVisible());
    // A copy, to show that a width on its own changes nothing: the pair is taken over only once
    // both fields hold a number.
    const OutputSize before = *u.app->output_size;
    u.app->size_w_input->setText("640");
    QCOMPARE(*u.app->output_size, before);  // height still empty
    u.app->size_h_input->setText("480");
    QCOMPARE(*u.app->output_size, (OutputSize{640, 480}));
    u.app->size_w_input->setText("5000");
    QCOMPARE(*u.app->output_size, (OutputSize{5000, 480}));
    // Only the width is out of range, so 5000 becomes 1920 while the height of 480 stays.
    _validate_input(u.app->size_w_input, 1, 1920);
    QCOMPARE(*u.app->output_size, (OutputSize{1920, 480}));
}

// Both custom fields clamp the stored value as the text changes: the frame rate to 1 to 60, so 75
// gives 60, and the duration to 1 to 600, so 601 gives 600. An empty optional means the source's
// own rate or length.
void TestApp::frameRateAndDuration() {
    AppUnderTest u;
    u.app->_on_fps_change("15fps");
    QCOMPARE(u.app->output_fps, std::optional<int>(15));
    QCOMPARE(u.app->fps_custom_input->text(), QString("15"));
    u.app->_on_fps_change("Original FPS");
    QVERIFY(!u.app->output_fps);
    QCOMPARE(u.app->fps_custom_input->text(), QString("-"));
    u.app->_on_fps_change("Custom");
    u.app->fps_custom_input->setText("0");
    QCOMPARE(u.app->output_fps, std::optional<int>(1));
    u.app->fps_custom_input->setText("75");
    QCOMPARE(u.app->output_fps, std::optional<int>(60));

    u.app->_on_duration_change("60sec");
    QCOMPARE(u.app->max_duration, std::optional<int>(60));
    u.app->_on_duration_change("Custom");
    u.app->custom_duration_input->setText("0");
    QCOMPARE(u.app->max_duration, std::optional<int>(1));
    u.app->custom_duration_input->setText("601");
    QCOMPARE(u.app->max_duration, std::optional<int>(600));
    // The whole-length entry stores "none" in every language, though its text
    // is the colour-level text too in five of them.
    for (const auto& [code, table] : TRANSLATIONS) {
        current_lang = code;
        // Set to a number again on each round; otherwise the empty value left by the previous
        // language would let a failing one pass.
        u.app->max_duration = 10;
        u.app->_on_duration_change(qt(tilvane::t("original_length")));
        QVERIFY2(!u.app->max_duration, code.c_str());
    }
    current_lang = "en";
}

void TestApp::volume() {
    AppUnderTest u;
    u.app->volume_slider->setValue(0);
    // QCOMPARE allows doubles a relative tolerance, which shrinks to nothing at 0.0, so silence
    // must be exactly zero.
    QCOMPARE(u.app->volume, 0.0);
    QCOMPARE(u.app->volume_label->text(), QString("Volume: 0%"));
}

// A switch must rewrite the texts and keep the choices. The choices are made through the handlers
// first, then the language is changed several times on the same window.
void TestApp::languageSwitch() {
    AppUnderTest u;
    u.app->_on_fps_change("Custom");
    u.app->fps_custom_input->setText("10");
    u.app->file_type = FileType::image;
    u.app->_update_size_spinner_for_aspect(100, 100);
    u.app->_on_output_size_change("80%");
    // The handler was called directly, so the list's own text is set by hand to match the choice.
    u.app->size_spinner->setText("80%");
    u.app->_on_language_change("Korean");
    QCOMPARE(current_lang, std::string("ko"));
    QCOMPARE(u.app->convert_btn->text(), qt(tilvane::t("convert")));
    QCOMPARE(u.app->drop_hint->text(), qt(tilvane::t("drop_hint")));
    QCOMPARE(u.app->drag_overlay->label()->text(), QString::fromUtf8("여기에 드롭"));
    // The 10 was typed under Custom, yet it comes back as the 10fps entry. The 12 typed below
    // matches no entry and so returns as the German word for Custom.
    QCOMPARE(u.app->fps_spinner->text(), QString("10fps"));
    QCOMPARE(u.app->size_spinner->text(), QString("80%"));
    QCOMPARE(u.app->duration_spinner->text(), QString::fromUtf8("10초"));
    QCOMPARE(u.app->lang_spinner->text(), QString("English"));  // the picked name stays as set
    QCOMPARE(u.app->file_name_label->text(), qt(tilvane::t("no_file")));

    u.app->fps_custom_input->setText("12");
    // The handlers compare against text in the current language, so after the switch to Korean the
    // Korean word for Custom has to be passed.
    u.app->_on_duration_change(QString::fromUtf8("사용자 지정"));
    u.app->custom_duration_input->setText("45");
    u.app->_on_language_change("German");
    QCOMPARE(u.app->fps_spinner->text(), QString("Benutzerdefiniert"));
    QCOMPARE(u.app->duration_spinner->text(), QString("Benutzerdefiniert"));
    QCOMPARE(u.app->window->windowTitle(), QString("Tilvane 1.0.0"));

    // A playing GIF keeps the stop symbol across a switch.
    u.app->show_gif_frames(
        {cv::Mat(2, 2, CV_8UC4, cv::Scalar::all(9)), cv::Mat(2, 2, CV_8UC4, cv::Scalar::all(9))},
        {0.5, 0.5});
    u.app->_toggle_gif_playback();
    u.app->_on_language_change("Japanese");
    QCOMPARE(u.app->play_btn->text(), QString::fromUtf8("■"));
    // An unknown language name is ignored and Japanese stays in force.
    u.app->_on_language_change("Klingon");
    QCOMPARE(current_lang, std::string("ja"));
}

// Follows the colour values through the dialog: a preset, closing and reopening, one slider moved
// by hand, another preset, then reset. The lookups depend on the object names "preset_" and
// "value_" plus the key.
void TestApp::colourDialog() {
    AppUnderTest u;
    QTest::mouseClick(u.app->color_adjust_btn, Qt::LeftButton);
    QVERIFY(u.app->color_popup);
    auto* sepia = u.app->color_popup->findChild<StyledButton*>("preset_sepia");
    QTest::mouseClick(sepia, Qt::LeftButton);
    QCOMPARE(u.app->color_adjust_btn->text(), QString("Color Adjust: Sepia"));
    u.app->color_popup->dismiss();
    // The pointer is cleared some time after dismiss(), so the check runs the event loop until
    // that happens.
    QTRY_VERIFY(!u.app->color_popup);

    u.app->_open_color_adjust_popup();
    // The reopened dialog has to take its sliders and labels from the stored Sepia values. These
    // four are in the same order as the keys below.
    const int expect[] = {5, 10, -50, 15};
    const char* keys[] = {"brightness", "contrast", "saturation", "hue_shift"};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(u.app->color_slider(keys[i])->value(), expect[i]);
        QCOMPARE(u.app->color_popup->findChild<QLabel*>(QString("value_") + keys[i])->text(),
                 QString::number(expect[i]));
    }
    // A hand-made change: only that value moves and the preset is custom.
    FlatSlider* hue = u.app->color_slider("hue_shift");
    // A press at x = 0 takes the slider to its left end, which is -180 for the hue.
    QTest::mouseClick(hue, Qt::LeftButton, {}, QPoint(0, hue->height() / 2));
    QCOMPARE(u.app->hue_shift, -180);
    QCOMPARE(u.app->color_popup->findChild<QLabel*>("value_hue_shift")->text(), QString("-180"));
    // Brightness still holds Sepia's 5, although the preset's name has changed to custom.
    QCOMPARE(u.app->brightness, 5);
    QCOMPARE(u.app->color_preset, std::string("custom"));
    QCOMPARE(u.app->color_adjust_btn->text(), QString("Color Adjust: Custom"));

    // Applied while the dialog is open, so the slider must move along with the stored value.
    u.app->apply_color_preset("monochrome");
    QCOMPARE(u.app->saturation, -100);
    QCOMPARE(u.app->color_preset, std::string("monochrome"));
    QCOMPARE(u.app->color_slider("saturation")->value(), -100);
    // A press outside the dialog closes it and keeps every value.
    QTest::mouseClick(u.app->color_popup, Qt::LeftButton, {}, QPoint(5, 5));
    QTRY_VERIFY(!u.app->color_popup);
    QCOMPARE(u.app->saturation, -100);
    u.app->_open_color_adjust_popup();
    // Reset brings back the Standard label seen at start, not Custom.
    u.app->apply_color_preset("reset");
    QCOMPARE(u.app->brightness + u.app->contrast + u.app->saturation + u.app->hue_shift, 0);
    QCOMPARE(u.app->color_adjust_btn->text(), QString("Color Adjust: Standard"));
}

// Checks nothing itself: it saves a picture of the window with the dialog open in four languages,
// to be looked at by eye. TILVANE_GRAB_DIR must be a string literal, since it is joined to the
// file name at compile time, and the folder must already exist because save() does not create it.
void TestApp::grabWindow() {
    for (const char* lang : {"en", "ja", "ko", "zh_cn"}) {
        AppUnderTest u(lang);
        u.app->_open_color_adjust_popup();
        // Gives the event loop time to lay out and paint the dialog before the picture is taken.
        QTest::qWait(20);
        u.window->grab().save(QStringLiteral(TILVANE_GRAB_DIR "/window_") + lang + ".png");
    }
}

// The arguments go on to QtTest, so a single test can be run by giving its name, such as
// languageSwitch. The exit status is zero only if nothing failed.
int main(int argc, char** argv) {
    return tilvane::testing::run_app_test<TestApp>(argc, argv);
}
#include "test_app.moc"
