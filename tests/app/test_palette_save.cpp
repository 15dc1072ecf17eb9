// SPDX-License-Identifier: GPL-3.0-or-later
// The palette dialog's "Save palette…": the palette in force written as a
// painting program's file, and why not when it cannot be.
#include <QTest>

#include <opencv2/imgcodecs.hpp>

#include "app/views/message_dialogs.hpp"
#include "app/views/palette_dialog.hpp"
#include "app_fixture.hpp"
#include "engine/formats/palette_file.hpp"
#include "support/fixtures.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// The message shown last, dismissed: heading and detail.
std::pair<QString, QString> last_message(testing::AppUnderTest& u) {
    std::pair<QString, QString> seen;
    for (auto* d : u.window->findChildren<MessageDialog*>())
        if (d->isVisible()) seen = {d->heading(), d->detail()};
    u.dismiss_dialogs();
    return seen;
}

}  // namespace

class TestPaletteSave : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // Colours from the picture: the converted result's palette is written
    // in the kind the name asks, and read back it holds the same colours;
    // a built-in palette is written as it is.
    void writes_the_palette_in_force() {
        testing::AppUnderTest u;
        const fs::path in = u.dir / "photo.png";
        cv::imwrite(in.string(), testing::photo_like(120, 90, 2));
        QVERIFY(u.open(in));
        u.model().choose_palette("adaptive");
        u.model().set_adaptive_colors(7);
        u.convert();
        QVERIFY(u.session().result() && u.session().result()->palette);
        const std::vector<cv::Vec3b> used = u.session().result()->palette->colors;
        for (const char* name : {"p.gpl", "p.hex", "p.pal", "p.png", "bare"}) {
            const QString written = u.window->save_palette_to(testing::str(u.dir / name));
            QCOMPARE(last_message(u).first, text_of("palette_saved"));
            QCOMPARE(written, testing::str(u.dir / name) + (QString(name) == "bare" ? ".gpl" : ""));
            const auto back = load_palette_file(fs::path(written.toStdString()));
            QVERIFY(back);
            QVERIFY(back->colors == used);
        }
        u.model().choose_palette("gameboy");
        QVERIFY(!u.window->save_palette_to(testing::str(u.dir / "gb.gpl")).isEmpty());
        last_message(u);
        QVERIFY(load_palette_file(u.dir / "gb.gpl")->colors ==
                u.model().settings().filter.palette->colors);
    }

    // Levels have none (the dialog's button is dimmed); an unknown kind or
    // a missing folder is refused with the reason; nothing is written.
    void refuses_with_the_reason() {
        testing::AppUnderTest u("de");
        const fs::path in = u.dir / "photo.png";
        cv::imwrite(in.string(), testing::photo_like(60, 40, 1));
        QVERIFY(u.open(in));
        u.model().choose_palette("levels");
        u.window->open_palette_dialog();
        auto* dialog = u.popup<PaletteDialog>("palette_dialog");
        QVERIFY(dialog);
        QVERIFY(!dialog->findChild<QPushButton*>("palette_save")->isEnabled());
        u.dismiss_dialogs();

        struct Case {
            fs::path path;
            const char* reason;
        } cases[] = {
            {u.dir / "levels.gpl", "palette_save_levels"},
            {u.dir / "p.txt", "palette_save_kinds"},
            {u.dir / "missing" / "p.gpl", "reason_no_folder"},
        };
        for (const Case& c : cases) {
            if (std::string(c.reason) != "palette_save_levels") u.model().choose_palette("pico-8");
            QVERIFY(u.window->save_palette_to(testing::str(c.path)).isEmpty());
            const auto [heading, detail] = last_message(u);
            QCOMPARE(heading, text_of("save_failed"));
            QVERIFY2(detail.contains(text_of(c.reason)), qPrintable(detail));
            QVERIFY(!fs::exists(c.path));
        }
    }
};

}  // namespace tilvane

int main(int argc, char** argv) {
    return tilvane::testing::run_app_test<tilvane::TestPaletteSave>(argc, argv);
}

#include "test_palette_save.moc"
