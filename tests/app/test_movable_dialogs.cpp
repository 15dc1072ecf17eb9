// SPDX-License-Identifier: GPL-3.0-or-later
// The colour and palette dialogs are dragged off the picture they change:
// by their title, never by a control, and never out of reach.
#include <QLabel>
#include <QSlider>
#include <QTest>

#include <opencv2/imgcodecs.hpp>

#include "app/views/color_dialog.hpp"
#include "app/views/palette_dialog.hpp"
#include "app_fixture.hpp"
#include "support/fixtures.hpp"

namespace tilvane {

using testing::AppUnderTest;

namespace {

// Drags from `from` on `widget` by `by`, as a mouse does, the events going
// to `receiver` (the widget a press there reaches, the one that keeps the
// mouse while the button is down), where the mouse stays put however the
// panel moves under it.
void drag(QWidget* receiver, QWidget* widget, QPoint from, QPoint by) {
    const QPoint start = widget->mapTo(receiver, from);
    QTest::mousePress(receiver, Qt::LeftButton, {}, start);
    QTest::mouseMove(receiver, start + by / 2);
    QTest::mouseMove(receiver, start + by);
    QTest::mouseRelease(receiver, Qt::LeftButton, {}, start + by);
}

}  // namespace

class TestMovableDialogs : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void dragged_by_the_title_off_the_picture() {
        AppUnderTest u;
        cv::imwrite((u.dir / "photo.png").string(), testing::photo_like(160, 120, 2));
        QVERIFY(u.open(u.dir / "photo.png"));
        const auto open_dialog = [&](bool colour) -> Popup* {
            if (colour) {
                u.window->open_color_dialog();
                return u.popup<ColorDialog>("color_dialog");
            }
            u.window->open_palette_dialog();
            return u.popup<PaletteDialog>("palette_dialog");
        };
        for (bool colour : {true, false}) {
            Popup* dialog = open_dialog(colour);
            QVERIFY(dialog);
            QWidget* panel = dialog->panel();
            const QRect start = panel->geometry();

            drag(dialog, dialog->title_label(), {20, 5}, {-60, 30});
            QCOMPARE(panel->geometry(), start.translated(-60, 30));

            // Far to the right: the picture's side is uncovered, and a hold
            // of the panel stays inside to drag it back by.
            drag(dialog, dialog->title_label(), {20, 5}, {2000, -2000});
            QCOMPARE(panel->x(), u.window->width() - 140);
            QCOMPARE(panel->y(), 0);
            drag(dialog, dialog->title_label(), {20, 5}, {-300, 0});
            QCOMPARE(panel->x(), u.window->width() - 440);

            // A smaller window keeps the title inside.
            u.window->resize(u.window->minimumSize());
            QTest::qWait(0);
            QVERIFY(panel->x() + 140 <= u.window->width());
            QVERIFY(panel->y() >= 0 && panel->y() < u.window->height());
            u.dismiss_dialogs();
        }

        // A slider's drag changes its value, not the dialog's place.
        Popup* dialog = open_dialog(true);
        const QRect start = dialog->panel()->geometry();
        auto* slider = dialog->findChild<QSlider*>();
        QVERIFY(slider);
        const int before = slider->value();
        drag(slider, slider, {5, slider->height() / 2}, {slider->width() - 10, 0});
        QVERIFY(slider->value() != before);
        QCOMPARE(dialog->panel()->geometry(), start);
    }
};

}  // namespace tilvane

int main(int argc, char** argv) {
    return tilvane::testing::run_app_test<tilvane::TestMovableDialogs>(argc, argv);
}

#include "test_movable_dialogs.moc"
