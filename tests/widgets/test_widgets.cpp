// SPDX-License-Identifier: GPL-3.0-or-later
#include <QHBoxLayout>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <opencv2/imgproc.hpp>

#include "i18n/i18n.hpp"
#include "widgets/controls.hpp"
#include "widgets/display_texture.hpp"
#include "widgets/drop_down_button.hpp"
#include "widgets/preview.hpp"

using namespace tilvane;

namespace {

// Grabs go under the build folder for a look at the kit.
void save_grab(QWidget* w, const QString& name) {
    w->grab().save(QStringLiteral(TILVANE_GRAB_DIR "/") + name + ".png");
}

// Draws the widget afresh on each call, so it shows the current state even if the widget was never
// shown. The coordinates are image pixels, which equal widget coordinates at a scale factor of 1.
QColor pixel(QWidget* w, int x, int y) {
    return w->grab().toImage().pixelColor(x, y);
}

// Compares channel by channel and ignores alpha. With the default tolerance, red 200 matches 203
// but not 204.
bool near(const QColor& a, const QColor& b, int tol = 3) {
    return std::abs(a.red() - b.red()) <= tol && std::abs(a.green() - b.green()) <= tol &&
           std::abs(a.blue() - b.blue()) <= tol;
}

}  // namespace

// Qt Test runs the private slots as tests; validateInput_data is not a test itself but supplies
// the rows for validateInput.
class TestWidgets : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void pressFeedback();
    void buttonHeights();
    void validateInput_data();
    void validateInput();
    void textInputLook();
    void sliderAndProgressDrawing();
    void hoverButtonTracking();
    void spinnerMenuGeometryAndChoice();
    void spinnerOutsidePressAndEdges();
    void dropAcceptance();
    void overlayGeometry();
    void checkerboardBlend();
    void previewSurfaceStates();
    void grabKit();
};

// A press multiplies red, green and blue by 0.7. The release puts the colour given at creation
// back and only then runs the click handler, so a colour set by the handler lasts.
void TestWidgets::pressFeedback() {
    QWidget window;
    auto* b = make_button("X", {.background = rgba(1, 0, 0)}, &window);
    window.show();
    QColor seen_in_action;
    // Records the colour the handler finds before changing it, which shows the order of restoring
    // and clicking.
    connect(b, &QPushButton::clicked, [&] {
        seen_in_action = b->background_color();
        b->set_background_color(C_ACCENT);
    });
    QTest::mousePress(b, Qt::LeftButton);
    QCOMPARE(b->background_color(), QColor::fromRgbF(0.7f, 0, 0, 1));
    QTest::mouseRelease(b, Qt::LeftButton);
    QCOMPARE(seen_in_action, rgba(1, 0, 0));    // restored before the action
    QCOMPARE(b->background_color(), C_ACCENT);  // the action's colour stays
    // A press now darkens the accent; the release restores the creation colour.
    QTest::mousePress(b, Qt::LeftButton);
    QVERIFY(near(
        b->background_color(),
        QColor::fromRgbF(C_ACCENT.redF() * 0.7f, C_ACCENT.greenF() * 0.7f, C_ACCENT.blueF() * 0.7f),
        1));
    // The button was in the accent colour before this press, yet the handler sees red again: the
    // release goes back to the creation colour, not to the colour before the press.
    QTest::mouseRelease(b, Qt::LeftButton);
    QCOMPARE(seen_in_action, rgba(1, 0, 0));
}

// Height is 44 by default, or the number given; nullopt leaves it open, so the layout decides it
// in the 200 high window.
void TestWidgets::buttonHeights() {
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    auto* plain = make_button("a");
    auto* short_one = make_button("b", {.height = 36});
    auto* stretchy = make_button("c", {.height = std::nullopt});
    layout->addWidget(plain);
    layout->addWidget(short_one);
    layout->addWidget(stretchy);
    window.resize(300, 200);
    window.show();
    // Sizes are set by the layout when the window is shown, so they are read only after that.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(plain->height(), 44);
    QCOMPARE(short_one->height(), 36);
    QVERIFY(stretchy->height() != 44);
}

// Rows for the range 1 to 60. Numbers outside are moved to the nearer end, and text that is not a
// whole number is emptied. "007" stays as typed because 7 is in range and the text is not
// rewritten. The thirty digit rows are too big for an int but must still go to the end that
// matches their sign, not be treated as unreadable.
void TestWidgets::validateInput_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("result");
    QTest::newRow("below") << "0"
                           << "1";
    QTest::newRow("above") << "75"
                           << "60";
    QTest::newRow("leading zeros kept") << "007"
                                        << "007";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("lone minus") << "-"
                                << "";
    QTest::newRow("negative") << "-5"
                              << "1";
    QTest::newRow("thirty digits") << "123456789012345678901234567890"
                                   << "60";
    QTest::newRow("thirty digits negative") << "-123456789012345678901234567890"
                                            << "1";
    QTest::newRow("letters") << "12a"
                             << "";
    QTest::newRow("in range") << "30"
                              << "30";
}

void TestWidgets::validateInput() {
    QFETCH(QString, typed);
    QFETCH(QString, result);
    QLineEdit field(typed);
    validate_input(&field, 1, 60);
    QCOMPARE(field.text(), result);
}

// An input made with default options is disabled, so "on" has to ask for the opposite. The
// background colour follows the enabled state, also when that changes later.
void TestWidgets::textInputLook() {
    QWidget window;
    auto* on = make_text_input({.disabled = false}, &window);
    auto* off = make_text_input({}, &window);
    window.show();
    QTest::qWait(0);
    QCOMPARE(on->palette().color(QPalette::Base), theme::INPUT_BG);
    QCOMPARE(off->palette().color(QPalette::Base), theme::INPUT_BG_DISABLED);
    QCOMPARE(off->palette().color(QPalette::Disabled, QPalette::Text), theme::INPUT_TEXT_DISABLED);
    on->setEnabled(false);
    QCOMPARE(on->palette().color(QPalette::Base), theme::INPUT_BG_DISABLED);
    QVERIFY(!off->acceptDrops());
}

// Checks drawing by sampling pixels at mid height. On a 200 wide slider with range -50 to 50, x =
// 100 stands for 0, so that pixel is bare track at the minimum and filled at the maximum.
void TestWidgets::sliderAndProgressDrawing() {
    FlatSlider slider;
    slider.setRange(-50, 50);
    slider.resize(200, 30);
    slider.setValue(-50);
    // Minimum: no fill, thumb centred on the left end of the track (inset by
    // its radius so it stays inside the widget).
    QVERIFY(near(pixel(&slider, 10, 15), theme::SLIDER_THUMB));
    QVERIFY(near(pixel(&slider, 1, 15), theme::SLIDER_THUMB));
    QVERIFY(near(pixel(&slider, 100, 15), theme::TRACK));
    QVERIFY(near(pixel(&slider, 25, 15), theme::TRACK));
    slider.setValue(50);
    QVERIFY(near(pixel(&slider, 100, 15), theme::SLIDER_FILL));
    QVERIFY(near(pixel(&slider, 198, 15), theme::SLIDER_THUMB));
    // The reverse mapping, from x to value: the left edge gives -50 and the middle 0. x = 400 lies
    // beyond the widget and is held at the maximum, 50.
    QCOMPARE(slider.value_at(0), -50);
    QCOMPARE(slider.value_at(100), 0);
    QCOMPARE(slider.value_at(400), 50);

    FlatProgressBar bar;
    bar.resize(200, 20);
    // Minimum equals maximum here, so there is no span to divide by; the bar must draw the bare
    // track.
    bar.setRange(0, 0);
    QVERIFY(near(pixel(&bar, 100, 10), theme::TRACK));
    bar.setRange(0, 100);
    // Half of 200 pixels is filled, so x = 50 falls in the filled part and x = 150 in the track.
    bar.setValue(50);
    QVERIFY(near(pixel(&bar, 50, 10), theme::PROGRESS_FILL));
    QVERIFY(near(pixel(&bar, 150, 10), theme::TRACK));
}

// Positions are handed over in window coordinates. The button covers x from 10 to 110 and y from
// 20 to 56 with both ends included, one pixel further than QRect::contains would accept.
void TestWidgets::hoverButtonTracking() {
    QWidget window;
    window.resize(300, 200);
    auto* b = new HoverButton("entry", &window);
    b->setGeometry(10, 20, 100, 36);
    window.show();
    QCOMPARE(b->background_color(), theme::HOVER_NORMAL);
    b->on_mouse_pos({50, 40});
    QVERIFY(b->hovered);
    QCOMPARE(b->background_color(), theme::HOVER_LIT);
    b->on_mouse_pos({110, 56});  // the far corner counts as inside
    QVERIFY(b->hovered);
    b->on_mouse_pos({111, 40});
    QVERIFY(!b->hovered);
    // Once taken out of the window it stops reacting.
    b->hide();
    // The same point lit the button before; now it must not, and the button must have dropped its
    // subscription as well.
    b->on_mouse_pos({50, 40});
    QVERIFY(!b->hovered);
    QVERIFY(!b->subscribed());
}

// Opens the language menu and checks where it lies, which entry is lit and how a choice is
// reported.
void TestWidgets::spinnerMenuGeometryAndChoice() {
    QWidget window;
    window.resize(800, 600);
    QStringList values;
    // The length is passed along with the pointer, so the conversion does not depend on a
    // terminating zero.
    for (const auto& lang : languages())
        values << QString::fromUtf8(lang.native_name.data(),
                                    static_cast<int>(lang.native_name.size()));
    QStringList calls;
    auto* spinner = new DropDownButton(
        values, "English", [&](DropDownButton*, const QString& v) { calls << v; }, &window);
    spinner->setGeometry(20, 30, 140, 40);
    QSignalSpy changed(spinner, &DropDownButton::entryChosen);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QTest::mouseClick(spinner, Qt::LeftButton);
    QVERIFY(spinner->menu());
    DropDownMenu* menu = spinner->menu();
    // The box starts at the spinner's lower edge, 30 + 40 = 70, and has its width. Entries are 37
    // pixels apart: nine make 333, and the last one starts at 8 * 37 = 296 inside the box.
    QCOMPARE(menu->box()->geometry(), QRect(20, 70, 140, 333));
    QCOMPARE(menu->entries().front()->text(), QString::fromUtf8("日本語"));
    QCOMPARE(menu->entries().back()->geometry().y(), 8 * 37);

    // Hover lights one entry at a time.
    QTest::mouseMove(menu, QPoint(60, 70 + 37 + 10));
    // The pointer is at y = 117, 10 pixels into the second entry.
    QVERIFY(menu->entries()[1]->hovered);
    QVERIFY(!menu->entries()[0]->hovered);

    // Choosing the shown entry still reports it.
    QTest::mouseClick(menu, Qt::LeftButton, {}, QPoint(60, 70 + 37 + 10));
    QCOMPARE(spinner->text(), QString("English"));
    // Callback and signal must both fire although "English" was already shown, so a handler can't
    // assume that the value is new.
    QCOMPARE(calls, QStringList{"English"});
    QCOMPARE(changed.count(), 1);
    // The menu need not be gone when the click returns, so its removal is polled for.
    QTRY_VERIFY(!spinner->menu());

    // A callback that changes the text keeps its change.
    spinner->set_callback([](DropDownButton* s, const QString&) { s->setText("changed"); });
    QTest::mouseClick(spinner, Qt::LeftButton);
    // y = 80 is in the first entry. Its text must be set before the callback runs; set afterwards,
    // it would overwrite "changed".
    QTest::mouseClick(spinner->menu(), Qt::LeftButton, {}, QPoint(60, 80));
    QCOMPARE(spinner->text(), QString("changed"));
}

// A press outside the entries closes the menu without a choice, and the edges of an entry belong
// to it.
void TestWidgets::spinnerOutsidePressAndEdges() {
    QWidget window;
    window.resize(400, 400);
    int calls = 0;
    auto* spinner = new DropDownButton(
        {"a", "b"}, "b", [&](DropDownButton*, const QString&) { ++calls; }, &window);
    spinner->setGeometry(0, 0, 100, 30);
    auto* other = make_button("other", {}, &window);
    other->setGeometry(200, 300, 100, 44);
    QSignalSpy other_clicks(other, &QPushButton::clicked);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QTest::mouseClick(spinner, Qt::LeftButton);
    // This point is outside the menu box and over the other button, which spans x 200 to 300 and y
    // 300 to 344.
    QTest::mouseClick(spinner->menu(), Qt::LeftButton, {}, QPoint(250, 320));
    QCOMPARE(spinner->text(), QString("b"));
    QCOMPARE(calls, 0);
    QCOMPARE(other_clicks.count(), 0);  // the press went to the menu layer
    QTRY_VERIFY(!spinner->menu());

    // Bottom edge of the first entry (30 + 36) counts as that entry.
    QTest::mouseClick(spinner, Qt::LeftButton);
    // x = 100 is the right edge of the box as well, so the corner of the entry is tested in both
    // directions.
    QTest::mouseClick(spinner->menu(), Qt::LeftButton, {}, QPoint(100, 66));
    QCOMPARE(spinner->text(), QString("a"));
    QCOMPARE(calls, 1);
}

// Files are accepted by extension, whatever its case, and only the last suffix counts, as in
// a.b.webm. "/tmp/.gif" is refused because the name has nothing before the dot. Accepted paths are
// passed on after a delay, in the order they were dropped.
void TestWidgets::dropAcceptance() {
    DropZone zone;
    QStringList handed;
    zone.on_file_selected = [&](const QString& p) { handed << p; };
    for (const char* path : {"/tmp/x/Photo.PNG", "/tmp/notes.txt", "/tmp/clip.mkv", "/tmp/.gif",
                             "/tmp/a.b.webm", "C:\\Users\\me\\cat.JPG", "/tmp/film.flv"})
        zone.handle_dropped_path(path);
    QTest::qWait(100);
    QVERIFY(handed.isEmpty());  // not before the hand-over delay
    QTRY_COMPARE_WITH_TIMEOUT(handed.size(), 4, 2000);
    QCOMPARE(handed, (QStringList{"/tmp/x/Photo.PNG", "/tmp/clip.mkv", "/tmp/a.b.webm",
                                  "C:\\Users\\me\\cat.JPG"}));
    // Several accepted files dropped at once go on together; one alone as before.
    QList<QStringList> together;
    zone.on_files_selected = [&](const QStringList& p) { together << p; };
    handed.clear();
    // The refused file is left out before counting: the first drop keeps two and goes to
    // on_files_selected, the second keeps one and goes to on_file_selected.
    zone.handle_dropped_paths({"/tmp/a.png", "/tmp/notes.txt", "/tmp/b.avi"});
    zone.handle_dropped_paths({"/tmp/c.m4v", "/tmp/notes.txt"});
    QTRY_COMPARE_WITH_TIMEOUT(together.size(), 1, 2000);
    QCOMPARE(together.front(), (QStringList{"/tmp/a.png", "/tmp/b.avi"}));
    QTRY_COMPARE_WITH_TIMEOUT(handed, QStringList{"/tmp/c.m4v"}, 2000);
}

void TestWidgets::overlayGeometry() {
    // The language is a global that the label text depends on, so it is set before the overlay is
    // made and put back at the end for the tests that follow.
    const std::string saved = current_lang;
    current_lang = "en";
    QWidget window;
    window.resize(1000, 700);
    TouchTransparentOverlay overlay(&window);
    QVERIFY(!overlay.attached());
    overlay.attach();
    // The box is 400x200 and centred: (1000 - 400) / 2 = 300 and (700 - 200) / 2 = 250.
    QCOMPARE(overlay.box_rect().topLeft(), QPoint(300, 250));
    QCOMPARE(overlay.label()->text(), QString("Drop Here"));
    overlay.on_window_resize(800, 600);
    QCOMPARE(overlay.box_rect().topLeft(), QPoint(200, 200));
    // The window is now smaller than the box, which must keep its size rather than shrink.
    overlay.on_window_resize(300, 150);
    QCOMPARE(overlay.box_rect().size(), QSize(400, 200));
    QVERIFY(overlay.testAttribute(Qt::WA_TransparentForMouseEvents));
    current_lang = saved;
}

// Transparent pixels are blended over a board of 10 pixel squares. A square is 200 grey where x /
// 10 + y / 10, in whole numbers, is even, and 255 where it is odd: (20, 5) gives 2 and is grey,
// (0, 10) gives 1 and is white.
void TestWidgets::checkerboardBlend() {
    const QImage clear = bgr_to_texture(cv::Mat(15, 25, CV_8UC4, cv::Scalar::all(0)));
    // The board is grey, so one channel is enough to read it.
    auto grey = [&](int x, int y) { return qRed(clear.pixel(x, y)); };
    QCOMPARE(grey(0, 0), 200);
    QCOMPARE(grey(9, 9), 200);
    QCOMPARE(grey(10, 0), 255);
    QCOMPARE(grey(20, 5), 200);
    QCOMPARE(grey(0, 10), 255);
    QCOMPARE(grey(12, 12), 200);

    cv::Mat half(12, 12, CV_8UC4, cv::Scalar(0, 0, 255, 128));
    // Black is put exactly where the white square begins, so the second sample blends over 255
    // instead of 200.
    half(cv::Rect(10, 0, 2, 10)).setTo(cv::Scalar(0, 0, 0, 128));
    const QImage blended = bgr_to_texture(half);
    // Alpha 128 of 255 is about 0.502. Red over 200 gives about 227.6, and the other channels
    // 99.6; fractions are cut off, so rounding to nearest would fail here with 228 and 100.
    QCOMPARE(blended.pixelColor(0, 0), QColor(227, 99, 99));
    QCOMPARE(blended.pixelColor(10, 0), QColor(126, 126, 126));

    cv::Mat bgr(3, 4, CV_8UC3, cv::Scalar(10, 20, 30)), bgra;
    // The conversion adds alpha 255, so nothing of the board may show and both inputs must give
    // the same image.
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    QCOMPARE(bgr_to_texture(bgra), bgr_to_texture(bgr));
    // The input is in BGR order, so 10, 20, 30 comes out as red 30, green 20, blue 10.
    QCOMPARE(bgr_to_texture(bgr).pixelColor(0, 0), QColor(30, 20, 10));
}

// Takes the preview from the hint to a picture. Showing "no picture" is allowed and leaves the
// image without a texture.
void TestWidgets::previewSurfaceStates() {
    auto* zone = new DropZone;
    auto* hint = make_label("hint");
    auto* image = new PreviewImage;
    PreviewSurface surface(zone, hint, image);
    zone->resize(200, 100);
    zone->show();
    QVERIFY(surface.current_state == PreviewSurface::State::hint);
    surface.show_picture(std::nullopt);
    QVERIFY(!image->has_texture());
    surface.show_first_frame(cv::Mat(10, 20, CV_8UC3, cv::Scalar::all(9)));
    QVERIFY(surface.current_state == PreviewSurface::State::image);
    QVERIFY(hint->isHidden());
    QVERIFY(image->isVisible());
    // The 20x10 frame has the same 2:1 shape as the 200x100 zone, so it fills it with no margin.
    QCOMPARE(image->picture_rect(), QRect(0, 0, 200, 100));
    surface.switch_to_image();
    QVERIFY(hint->isHidden());  // the hint never comes back
    image->clear_preview();
    QVERIFY(!image->has_texture());
    // The zone was made without a parent, so the test has to delete it.
    delete zone;
}

// Lays out the controls in one window and saves a picture of it to look at; no colours or
// positions are checked.
void TestWidgets::grabKit() {
    QWidget window;
    window.setAutoFillBackground(true);
    window.resize(520, 360);
    auto* row = new QHBoxLayout;
    row->addWidget(make_button("Convert", {.background = C_HIGHLIGHT}));
    row->addWidget(make_button("Save", {.background = C_SUCCESS}));
    row->addWidget(new DropDownButton({"Standard"}, "Standard"));
    auto* col = new QVBoxLayout(&window);
    col->addWidget(make_label("Tilvane", {.color = C_HIGHLIGHT, .font_size = 24, .bold = true}));
    col->addLayout(row);
    auto* slider = new FlatSlider;
    slider->setRange(0, 100);
    slider->setValue(30);
    col->addWidget(slider);
    auto* bar = new FlatProgressBar;
    bar->setValue(60);
    col->addWidget(bar);
    col->addWidget(make_text_input({.hint_text = "1~30", .disabled = false}));
    auto* zone = new DropZone;
    zone->setMinimumHeight(120);
    cv::Mat picture(30, 40, CV_8UC4, cv::Scalar(80, 40, 230, 255));
    // The cleared quarter lets the checkerboard show in the picture.
    picture(cv::Rect(0, 0, 20, 15)).setTo(cv::Scalar::all(0));
    // The surface is declared after the window and so is destroyed first, while the zone, owned by
    // the window once it is in the layout, still exists.
    PreviewSurface surface(zone, make_label("hint"), new PreviewImage);
    surface.show_first_frame(picture);
    surface.show_picture(picture);
    col->addWidget(zone);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(10);
    save_grab(&window, "widget_kit");
}

QTEST_MAIN(TestWidgets)
#include "test_widgets.moc"
