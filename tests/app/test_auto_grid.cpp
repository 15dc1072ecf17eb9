// SPDX-License-Identifier: GPL-3.0-or-later
// Auto dot size in the window: the grid found off the UI thread, the result
// the command line's --dot-size auto gives, pictures without a grid refused
// in the user's language, the grid drawn over Before and nudged by hand.
#include <QSignalSpy>
#include <QTest>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "app/model/settings_store.hpp"
#include "app/views/message_dialogs.hpp"
#include "app_fixture.hpp"
#include "engine/formats/gif/gif_reader.hpp"
#include "engine/formats/gif/gif_writer.hpp"
#include "engine/runs/grid_redraw.hpp"
#include "engine/video/video_frames.hpp"
#include "support/pixel_art_cases.hpp"
#include "support/run_process.hpp"

using namespace tilvane;
namespace fs = std::filesystem;

namespace {

constexpr int SPRITE_DOTS = 32;

// A sprite enlarged x6, cut, resized to 97 % and saved as JPEG 80, as a
// picture found online.
testing::SpoiltSprite spoilt_sprite(std::uint32_t seed) {
    return testing::spoil(testing::make_sprite(SPRITE_DOTS, seed),
                          {6, 0.2, 0.3, 0.1, 0.0, 0.97, cv::INTER_CUBIC, 1.0, 80}, 1);
}

std::vector<unsigned char> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Presses Auto and waits for its search to end.
void press_auto(testing::AppUnderTest& u) {
    QTest::mouseClick(u.button("dot_auto"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!u.session().finding_grid(), 60000);
    QTest::qWait(0);
}

}  // namespace

class TestAutoGrid : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // A still and an animated GIF: the window's Save writes what the
    // command line's --dot-size auto writes, byte for byte.
    void saved_result_is_the_command_lines() {
        for (const bool gif : {false, true}) {
            testing::AppUnderTest u;
            const fs::path in = u.dir / (gif ? "anim.gif" : "art.png");
            if (gif) {
                std::vector<cv::Mat> frames;
                for (std::uint32_t seed : {31u, 32u, 33u}) {
                    cv::Mat big;
                    cv::resize(testing::make_sprite(SPRITE_DOTS, seed), big, {}, 5, 5,
                               cv::INTER_NEAREST);
                    frames.push_back(big);
                }
                write_animated_gif(in, frames, {100, 200, 300}, WriteMode::keep_existing);
            } else {
                cv::imwrite(in.string(), spoilt_sprite(11).image);
            }
            QVERIFY(u.open(in));
            u.model().choose_color_level("color_original");
            press_auto(u);
            QVERIFY(u.model().grid().has_value());
            QCOMPARE(u.model().grid()->x.dots, SPRITE_DOTS);
            QCOMPARE(u.model().grid()->y.dots, SPRITE_DOTS);
            QVERIFY(!u.find<QSlider>("dot_size")->isEnabled());
            u.convert();
            const QString saved = u.save();
            QVERIFY(!saved.isEmpty());
            const fs::path cli_out = u.dir / (gif ? "cli.gif" : "cli.png");
            const auto r = testing::run_process(
                TILVANE_CLI_PATH,
                {"convert", in.string(), "--dot-size", "auto", "-o", cli_out.string()});
            QVERIFY2(r.exit_code == 0, r.err.c_str());
            QVERIFY(read_bytes(cli_out) == read_bytes(fs::path(saved.toStdString())));
        }
    }

    // Convert pressed while the grid is being found waits for it.
    void convert_waits_for_the_grid() {
        testing::AppUnderTest u;
        const fs::path in = u.dir / "art.png";
        cv::imwrite(in.string(), spoilt_sprite(15).image);
        QVERIFY(u.open(in));
        // Whether the grid was in force when the conversion started.
        std::vector<bool> started_on_grid;
        QObject::connect(&u.session(), &Session::conversionStarted, &u.session(),
                         [&] { started_on_grid.push_back(u.model().grid().has_value()); });
        QTest::mouseClick(u.button("dot_auto"), Qt::LeftButton);
        QVERIFY(u.session().finding_grid());
        QTest::mouseClick(u.button("convert"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!u.session().finding_grid() && u.session().result() &&
                                     !u.session().converting() && !u.session().previewing(),
                                 60000);
        QCOMPARE(started_on_grid, std::vector<bool>{true});
        QVERIFY(!u.session().result_outdated());
        const cv::Mat picture = u.session().result()->still_picture();
        QVERIFY(!picture.empty());
        const GridRedraw expected = redraw_on_grid({u.session().document()->still},
                                                   *u.model().grid(), u.model().settings().filter);
        QCOMPARE(cv::norm(picture, expected.frames[0], cv::NORM_INF), 0.0);
    }

    // The label names the pitch and the dots found, in each language, and
    // the window keeps its smallest size.
    void label_shows_the_found_grid() {
        const auto spoilt = spoilt_sprite(12);
        for (const auto& language : languages()) {
            const std::string lang(language.code);
            testing::AppUnderTest u(lang.c_str());
            const fs::path in = u.dir / "art.png";
            cv::imwrite(in.string(), spoilt.image);
            QVERIFY(u.open(in));
            press_auto(u);
            QVERIFY(u.model().grid().has_value());
            QVERIFY(std::abs(u.model().grid()->x.pitch - spoilt.pitch_x) < 0.02);
            const QString pitch = QString::number(u.model().grid()->x.pitch, 'f', 2);
            const QString label = u.label_text("dot_label");
            QCOMPARE(label, text_of("dot_size") + ": " + pitch + "px");
            const QString found = u.label_text("grid_label");
            QCOMPARE(found, text_of("grid_found").arg(pitch).arg(32).arg(32));
            u.window->resize(MainWindow::MIN_SIZE);
            QTest::qWait(0);
            QCOMPARE(u.window->size(), MainWindow::MIN_SIZE);
        }
    }

    // A photo has no grid: a message in the user's language, and the dot
    // size in force as it was, before and after.
    void picture_without_a_grid_keeps_the_dot_size() {
        for (const char* lang : {"en", "de"}) {
            testing::AppUnderTest u(lang);
            const fs::path in = u.dir / "photo.png";
            cv::imwrite(in.string(), testing::make_photo_like(320, 240, 5));
            QVERIFY(u.open(in));
            u.find<QSlider>("dot_size")->setValue(7);
            QSignalSpy refused(&u.session(), &Session::gridNotFound);
            press_auto(u);
            QCOMPARE(refused.count(), 1);
            QVERIFY(!u.model().auto_grid());
            QVERIFY(!u.model().grid());
            QCOMPARE(u.model().settings().filter.dot_size, 7);
            QVERIFY(u.find<QSlider>("dot_size")->isEnabled());
            QCOMPARE(u.label_text("dot_label"), text_of("dot_size") + ": 7px");
            MessageDialog* dialog = nullptr;
            for (MessageDialog* d : u.window->findChildren<MessageDialog*>())
                if (d->isVisible()) dialog = d;
            QVERIFY(dialog);
            QCOMPARE(dialog->heading(), text_of("no_grid"));
            QVERIFY(dialog->detail().contains("photo.png"));
            QVERIFY(dialog->detail().contains("7 px"));
            u.dismiss_dialogs();
            // The conversion is the dot size's.
            u.convert();
            QVERIFY(u.session().result().has_value());
            const cv::Mat picture = u.session().result()->still_picture();
            QVERIFY(picture.size() == cv::Size(320, 240));
        }
    }

    // The Grid button draws the grid over Before only; the picture's keys
    // move it and change its pitch, and the label and the result follow.
    void overlay_and_nudges() {
        testing::AppUnderTest u;
        const fs::path in = u.dir / "art.png";
        cv::imwrite(in.string(), spoilt_sprite(13).image);
        QVERIFY(u.open(in));
        QVERIFY(!u.button("grid_overlay")->isVisible());
        press_auto(u);
        const DotGrid found = *u.model().grid();
        StyledButton* toggle = u.button("grid_overlay");
        QTRY_VERIFY(toggle->isVisible());
        PreviewImage& image = u.window->preview_pane().image();
        QTRY_VERIFY(!u.session().previewing());
        QTest::mouseClick(u.button("before"), Qt::LeftButton);
        QVERIFY(!image.grid());
        // Lines in the overlay's colour appear where the picture is.
        const auto overlay_pixels = [&image] {
            const QImage shot = image.grab().toImage().convertToFormat(QImage::Format_RGB32);
            int n = 0;
            for (int y = 0; y < shot.height(); ++y)
                for (int x = 0; x < shot.width(); ++x) {
                    const QColor c = shot.pixelColor(x, y);
                    n += c.red() > 200 && c.green() < 120 && c.blue() > 150;
                }
            return n;
        };
        const int without = overlay_pixels();
        QTest::mouseClick(toggle, Qt::LeftButton);
        QVERIFY(u.model().grid_overlay());
        QVERIFY(image.grid().has_value());
        QVERIFY(overlay_pixels() > without + 500);

        QTest::mouseClick(&image, Qt::LeftButton);
        QTest::keyClick(&image, Qt::Key_Right);
        QTest::keyClick(&image, Qt::Key_Down, Qt::ShiftModifier);
        QTest::keyClick(&image, Qt::Key_Plus);
        const DotGrid moved = *u.model().grid();
        QVERIFY(std::abs(moved.x.pitch - (found.x.pitch + PreviewImage::GRID_PITCH_STEP)) < 1e-9);
        const auto wrapped = [](double v, double m) {
            const double r = std::fmod(v, m);
            return r < 0 ? r + m : r;
        };
        QVERIFY(std::abs(moved.x.phase -
                         wrapped(found.x.phase + PreviewImage::GRID_STEP, moved.x.pitch)) < 1e-9);
        QVERIFY(std::abs(moved.y.phase - wrapped(found.y.phase + 1.0, moved.y.pitch)) < 1e-9);
        QCOMPARE(image.grid()->x.phase, moved.x.phase);
        QVERIFY(u.label_text("grid_label").contains(QString::number(moved.x.pitch, 'f', 2)));
        // The live result is made on the moved grid.
        QTRY_VERIFY_WITH_TIMEOUT(!u.session().previewing() && !u.session().result_outdated(),
                                 60000);
        const cv::Mat picture = u.session().result()->still_picture();
        QVERIFY(!picture.empty());
        const GridRedraw expected =
            redraw_on_grid({u.session().document()->still}, moved, u.model().settings().filter);
        QCOMPARE(cv::norm(picture, expected.frames[0], cv::NORM_INF), 0.0);

        QTest::keyClick(&image, Qt::Key_0);
        QCOMPARE(u.model().grid()->x.pitch, found.x.pitch);
        QCOMPARE(u.model().grid()->x.phase, found.x.phase);
        // After is drawn plain.
        QTest::mouseClick(u.button("after"), Qt::LeftButton);
        QVERIFY(!image.grid());
        // Leaving Auto takes the grid and its button away.
        QTest::mouseClick(u.button("dot_auto"), Qt::LeftButton);
        QVERIFY(!u.model().grid());
        QVERIFY(!toggle->isVisible());
    }

    // A video of pixel art finds one grid for its pictures and is saved
    // redrawn on it; with Auto a batch finds each file's own grid, and a
    // file without one fails alone.
    void video_finds_one_grid() {
        testing::AppUnderTest u;
        const fs::path clip = u.dir / "art.mp4";
        testing::write_clip(
            clip, testing::rolling_sprite(testing::make_sprite(SPRITE_DOTS, 45u), 6, 0, 8), 10);
        QVERIFY(u.open(clip));
        QVERIFY(u.button("dot_auto")->isEnabled());
        u.model().choose_color_level("color_original");
        press_auto(u);
        QVERIFY(u.model().grid().has_value());
        QCOMPARE(u.model().grid()->x.dots, SPRITE_DOTS + 1);  // the edge's repeated dot
        QCOMPARE(u.label_text("dot_label"), text_of("dot_size") + ": 6.00px");
        QVERIFY(!u.find<QSlider>("dot_size")->isEnabled());
        u.convert();
        const QString saved = u.save();
        QVERIFY(!saved.isEmpty());
        const auto video = VideoFrames::open(fs::path(saved.toStdString()));
        QVERIFY(video);
        QCOMPARE(video->frame_count(), 8LL);
        // Every dot flat: the middle of a dot and its corner agree.
        const auto picture = video->next();
        QVERIFY(picture);
        const GridAxis& x = u.model().grid()->x;
        int same = 0;
        for (int i = 1; i < SPRITE_DOTS - 1; ++i) {
            const int left = static_cast<int>(std::ceil(x.origin + i * x.pitch)) + 1;
            const cv::Vec3b a = picture->image.at<cv::Vec3b>(left, left);
            const cv::Vec3b b = picture->image.at<cv::Vec3b>(left + 2, left + 2);
            same += cv::norm(cv::Vec3i(a) - cv::Vec3i(b), cv::NORM_L1) <= 24;
        }
        QVERIFY2(same >= SPRITE_DOTS - 4, std::to_string(same).c_str());

        const fs::path photo = u.dir / "photo.png", folder = u.dir / "batch";
        cv::imwrite(photo.string(), testing::make_photo_like(160, 120, 3));
        u.session().convert_batch({clip, photo}, folder);
        QTRY_VERIFY_WITH_TIMEOUT(!u.session().batch_running(), 60000);
        u.dismiss_dialogs();
        QVERIFY(fs::exists(folder / "art_dot.mp4"));
        QVERIFY(!fs::exists(folder / "photo_dot.png"));
    }

    // Auto is remembered between starts with the overlay; a grid belongs to
    // its picture alone.
    void kept_between_starts() {
        testing::TempDir dir;
        const QString file = QString::fromStdString((dir / "settings.ini").string());
        {
            SettingsModel m;
            m.set_auto_grid(true);
            m.set_grid_overlay(true);
            SettingsStore(file).save(m);
        }
        SettingsModel m;
        QVERIFY(SettingsStore(file).load(m));
        QVERIFY(m.auto_grid());
        QVERIFY(m.grid_overlay());
        m.set_source(MediaKind::still, 192, 192);
        DotGrid g;
        g.x = grid_axis(6, 1, 192);
        g.y = grid_axis(6, 2, 192);
        m.set_found_grid(g);
        QVERIFY(m.grid().has_value());
        QVERIFY(!m.batch_settings().grid);  // a grid is one picture's own
        m.set_source(MediaKind::video, 192, 192);
        QVERIFY(!m.grid());
        QSettings bad(file, QSettings::IniFormat);
        bad.setValue("filter/dot_mode", "sometimes");
        bad.sync();
        SettingsModel fresh;
        QVERIFY(!SettingsStore(file).load(fresh));
        QVERIFY(!fresh.auto_grid());
    }
};

int main(int argc, char** argv) {
    return tilvane::testing::run_app_test<TestAutoGrid>(argc, argv);
}

#include "test_auto_grid.moc"
