// SPDX-License-Identifier: GPL-3.0-or-later
// Undo and redo of the settings: steps, bursts, the limit, a new file, and
// the window's keys.
#include <QTest>

#include <opencv2/imgcodecs.hpp>

#include "app/model/settings_history.hpp"
#include "app_fixture.hpp"
#include "support/fixtures.hpp"

namespace tilvane {

namespace {

// Lets a burst of changes end.
void pause() {
    QTest::qWait(SettingsHistory::BURST_MS + 100);
}

}  // namespace

class TestSettingsHistory : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // A dragged slider is one step; each area's setting comes back; what is
    // only shown (the grid over Before) is no step; a change after an undo
    // drops what could be redone.
    void steps_and_bursts() {
        SettingsModel m;
        m.set_source(MediaKind::still, 640, 480);
        SettingsHistory h(m);
        QVERIFY(!h.can_undo());
        for (int d = 4; d <= 12; ++d) m.set_dot_size(d);  // one drag
        pause();
        m.choose_palette("gameboy");
        m.choose_dither("atkinson");  // the same burst
        pause();
        m.set_adjustment(Adjustment::brightness, 30);
        pause();
        m.set_grid_overlay(true);
        pause();
        m.choose_output_size(CUSTOM_SIZE_KEY);
        m.set_custom_size(320, 200);
        const SettingsModel::Chosen last = m.chosen();

        h.undo();  // the size
        QCOMPARE(m.settings().filter.output_size.has_value(), false);
        h.undo();  // brightness
        QCOMPARE(m.settings().filter.brightness, 0);
        h.undo();  // palette and dithering together
        QCOMPARE(m.palette_choice(), std::string(LEVELS_KEY));
        QCOMPARE(m.settings().filter.dither, Dither::none);
        QCOMPARE(m.settings().filter.dot_size, 12);
        h.undo();  // the whole drag
        QCOMPARE(m.settings().filter.dot_size, 3);
        QVERIFY(!h.can_undo());
        QVERIFY(m.grid_overlay());  // shown things stay as they are

        for (int i = 0; i < 4; ++i) h.redo();
        QVERIFY(m.chosen() == last);
        QVERIFY(!h.can_redo());
        h.undo();
        m.set_dot_size(5);
        QVERIFY(!h.can_redo());
        h.undo();
        QCOMPARE(m.settings().filter.output_size.has_value(), false);
        QCOMPARE(m.settings().filter.dot_size, 12);
    }

    // At most MAX_STEPS steps back; a burst that comes back to where it
    // began is none.
    void limits() {
        SettingsModel m;
        SettingsHistory h(m);
        m.set_dot_size(9);
        m.set_dot_size(3);
        pause();
        QVERIFY(!h.can_undo());
        for (int i = 0; i < SettingsHistory::MAX_STEPS + 5; ++i) {
            m.set_adjustment(Adjustment::contrast, i % 2 ? -20 : 20);
            h.undo();
            h.redo();
        }
        int steps = 0;
        while (h.can_undo()) {
            h.undo();
            ++steps;
        }
        QCOMPARE(steps, SettingsHistory::MAX_STEPS);
    }

    // In the window: Ctrl+Z and Ctrl+Shift+Z move the settings and what
    // shows them; a text field keeps Ctrl+Z for its text; a new file starts
    // afresh.
    void window_keys() {
        testing::AppUnderTest u;
        const auto in = u.dir / "photo.png";
        cv::imwrite(in.string(), testing::photo_like(80, 60, 1));
        QVERIFY(u.open(in));
        u.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(u.window.get()));
        u.model().set_dot_size(8);
        pause();
        QTest::keyClick(u.window.get(), Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(u.model().settings().filter.dot_size, 3);
        QCOMPARE(u.label_text("dot_label"), text_of("dot_size") + ": 3px");
        QTest::keyClick(u.window.get(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(u.model().settings().filter.dot_size, 8);

        u.model().choose_color_level(CUSTOM_KEY);
        pause();
        StyledTextInput* field = u.field("custom_level");
        QVERIFY(field);
        field->setFocus();
        QTest::keyClicks(field, "5");
        QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(u.model().color_level_choice(), std::string(CUSTOM_KEY));

        QVERIFY(u.open(in));
        u.window->setFocus();
        QTest::keyClick(u.window.get(), Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(u.model().color_level_choice(), std::string(CUSTOM_KEY));
        QCOMPARE(u.model().settings().filter.dot_size, 8);
    }
};

}  // namespace tilvane

int main(int argc, char** argv) {
    return tilvane::testing::run_app_test<tilvane::TestSettingsHistory>(argc, argv);
}

#include "test_settings_history.moc"
