// SPDX-License-Identifier: GPL-3.0-or-later
// Save As: the folder, name and format chosen; a moving result saved as
// GIF, WebP or APNG with the frames the player shows; the format Save
// writes, chosen there or in the export dialog and remembered; the folder
// a batch goes to.
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/model/settings_store.hpp"
#include "app/views/batch_dialog.hpp"
#include "app/views/gif_export_dialog.hpp"
#include "app/views/message_dialogs.hpp"
#include "app_fixture.hpp"
#include "support/animation_decoders.hpp"
#include "support/fixtures.hpp"
#include "support/json_reader.hpp"

namespace tilvane {

namespace fs = std::filesystem;
using testing::AppUnderTest;
using testing::DecodedAnimation;

namespace {

fs::path four_frame_gif(const fs::path& dir) {
    testing::GifSpec layout{12, 8, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {250, 250, 0}}, {}};
    const int delays[] = {5, 20, 10, 7};
    for (int i = 0; i < 4; ++i) {
        std::vector<unsigned char> pixels(96);
        for (size_t p = 0; p < pixels.size(); ++p)
            pixels[p] = static_cast<unsigned char>((p / 3 + static_cast<size_t>(i)) % 4);
        layout.frames.push_back({0, 0, 12, 8, pixels, {}, 1, -1, delays[i]});
    }
    testing::write_bytes(dir / "anim.gif", testing::make_gif(layout));
    return dir / "anim.gif";
}

// Runs `ask` and waits for the save's outcome: the path written, else
// empty with the message shown (then dismissed).
struct SaveSeen {
    QString path;
    QString heading, detail;
};
template <typename Ask>
SaveSeen saving(AppUnderTest& u, Ask&& ask) {
    QSignalSpy saved(&u.session(), &Session::saved);
    QSignalSpy failed(&u.session(), &Session::saveFailed);
    SaveSeen seen;
    QElapsedTimer clock;
    clock.start();
    if (ask())
        while (saved.count() + failed.count() == 0 && clock.elapsed() < 60000) QTest::qWait(5);
    if (!saved.isEmpty()) seen.path = saved.first().first().toString();
    for (auto* d : u.window->findChildren<MessageDialog*>())
        if (d->isVisible()) seen.heading = d->heading(), seen.detail = d->detail();
    u.dismiss_dialogs();
    return seen;
}

void expect_same_frames(const DecodedAnimation& got, const DecodedAnimation& want) {
    QCOMPARE(got.frames.size(), want.frames.size());
    for (size_t i = 0; i < want.frames.size(); ++i)
        QCOMPARE(cv::norm(got.frames[i], want.frames[i], cv::NORM_INF), 0.0);
    QCOMPARE(got.durations_ms, want.durations_ms);
}

}  // namespace

class TestSaveAs : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // The extension typed says the format when the result can take it;
    // otherwise the selected format's extension is added.
    void names_say_their_format() {
        using F = SaveFormat;
        const std::vector<F> moving{F::gif, F::webp, F::apng};
        const std::vector<F> still{F::png};
        const struct {
            const char* name;
            F chosen;
            const std::vector<F>* offered;
            const char* path;
            F format;
        } cases[] = {
            {"a", F::webp, &moving, "a.webp", F::webp},
            {"a.GIF", F::webp, &moving, "a.GIF", F::gif},
            {"a.png", F::gif, &moving, "a.png", F::apng},
            {"a.apng", F::gif, &moving, "a.apng", F::apng},
            {"a.webp", F::png, &still, "a.webp.png", F::png},
            {"a.v1", F::apng, &moving, "a.v1.png", F::apng},
        };
        for (const auto& c : cases) {
            const auto [path, format] = resolve_save_name(c.name, c.chosen, *c.offered);
            QCOMPARE(path.string(), std::string(c.path));
            QCOMPARE(format, c.format);
        }
    }

    // An animated GIF's result saved as each moving format holds the frames
    // and times of the GIF the player shows; Save then writes the format
    // chosen last into Downloads, also after a restart.
    void a_moving_result_in_each_format() {
        AppUnderTest u;
        QVERIFY(u.open(four_frame_gif(u.dir.path())));
        u.model().set_dot_size(2);
        u.convert();
        QVERIFY(u.session().result() && u.session().result()->is_gif());
        const DecodedAnimation shown = testing::as_shown(
            testing::decode_animation(std::get<fs::path>(u.session().result()->content)));
        QCOMPARE(shown.frames.size(), size_t{4});

        const fs::path out = u.dir / "out";
        fs::create_directories(out);
        const struct {
            const char* name;
            SaveFormat format;
            const char* written;
            DecodedAnimation (*decode)(const fs::path&);  // fails on another format
        } cases[] = {
            {"moving", SaveFormat::gif, "moving.gif", testing::decode_gif_animation},
            {"moving", SaveFormat::webp, "moving.webp", testing::decode_webp_animation},
            {"moving", SaveFormat::apng, "moving.png", testing::decode_apng},
        };
        for (const auto& c : cases) {
            const SaveSeen seen =
                saving(u, [&] { return u.window->save_as(testing::str(out / c.name), c.format); });
            QCOMPARE(seen.path, testing::str(out / c.written));
            expect_same_frames(testing::as_shown(c.decode(out / c.written)), shown);
        }
        QCOMPARE(u.session().moving_format(), SaveFormat::apng);
        const SaveSeen quick = saving(u, [&] {
            u.window->save();
            return true;
        });
        QCOMPARE(quick.path, testing::str(testing::downloads() / "anim_dot.png"));
        expect_same_frames(testing::as_shown(testing::decode_apng(quick.path.toStdString())),
                           shown);
        // Nothing is left beside the files written.
        QCOMPARE(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 3);
        u.window.reset();
        QCOMPARE(SettingsStore().moving_format(), SaveFormat::apng);
    }

    // The open file is never replaced by its result; a name the dialog did
    // not agree to replace is refused; a name it agreed to is replaced.
    void replaces_only_what_was_agreed() {
        AppUnderTest u("fr");
        const fs::path in = u.dir / "photo.png";
        cv::imwrite(in.string(), testing::photo_like(64, 48, 3));
        const auto original = testing::read_bytes(in);
        QVERIFY(u.open(in));
        u.convert();

        SaveSeen seen =
            saving(u, [&] { return u.window->save_as(testing::str(in), SaveFormat::png); });
        QVERIFY(seen.path.isEmpty());
        QCOMPARE(seen.heading, text_of("save_failed"));
        QVERIFY2(seen.detail.contains(text_of("save_over_source")), qPrintable(seen.detail));
        QVERIFY(testing::read_bytes(in) == original);

        // "other" gets ".png" added, and other.png was not agreed to.
        testing::write_bytes(u.dir / "other.png", {'k', 'e', 'e', 'p'});
        seen = saving(
            u, [&] { return u.window->save_as(testing::str(u.dir / "other"), SaveFormat::png); });
        QVERIFY(seen.path.isEmpty());
        QCOMPARE(seen.detail, text_of("save_name_taken").arg(testing::str(u.dir / "other.png")));
        QVERIFY(testing::read_bytes(u.dir / "other.png") ==
                std::vector<unsigned char>({'k', 'e', 'e', 'p'}));

        seen = saving(u, [&] {
            return u.window->save_as(testing::str(u.dir / "other.png"), SaveFormat::png);
        });
        QCOMPARE(seen.path, testing::str(u.dir / "other.png"));
        QCOMPARE(cv::imread(seen.path.toStdString()).size(), cv::Size(64, 48));
        // The folder is remembered for the next Save As.
        QCOMPARE(SettingsStore().save_folder(), testing::str(u.dir.path()));
    }

    // A sprite sheet holds the frames the player shows at one pixel a dot,
    // placed by its JSON with their times; Save writes one beside nothing
    // it would replace, and a JSON of another file's is never replaced.
    void a_sprite_sheet_of_the_frames_shown() {
        AppUnderTest u;
        QVERIFY(u.open(four_frame_gif(u.dir.path())));
        u.model().set_dot_size(2);
        u.convert();
        const DecodedAnimation shown =
            testing::decode_gif_animation(std::get<fs::path>(u.session().result()->content));

        testing::write_bytes(testing::downloads() / "anim_dot_sheet.json", {'{', '}'});
        const SaveSeen seen = saving(u, [&] {
            return u.window->save_as(testing::str(u.dir / "sheet.png"), SaveFormat::sheet);
        });
        QCOMPARE(seen.path, testing::str(u.dir / "sheet.png"));
        const cv::Mat sheet = cv::imread(seen.path.toStdString(), cv::IMREAD_UNCHANGED);
        const testing::JsonValue data = testing::parse_json(std::string(
            reinterpret_cast<const char*>(testing::read_bytes(u.dir / "sheet.json").data()),
            testing::read_bytes(u.dir / "sheet.json").size()));
        QCOMPARE(data["frames"].items.size(), shown.frames.size());
        for (size_t i = 0; i < shown.frames.size(); ++i) {
            const testing::JsonValue& f = data["frames"][i];
            const cv::Rect at(f["frame"]["x"].as_int(), f["frame"]["y"].as_int(),
                              f["frame"]["w"].as_int(), f["frame"]["h"].as_int());
            QCOMPARE(at.size(), cv::Size(6, 4));  // 12 x 8 at dot 2
            cv::Mat dots;
            cv::resize(sheet(at), dots, shown.frames[i].size(), 0, 0, cv::INTER_NEAREST);
            cv::Mat bgr;
            cv::cvtColor(shown.frames[i], bgr, cv::COLOR_BGRA2BGR);
            QCOMPARE(cv::norm(dots, bgr, cv::NORM_INF), 0.0);
            QCOMPARE(f["duration"].as_int(), shown.durations_ms[i]);
        }

        // Remembered as the format of Save, which keeps clear of the JSON
        // already in Downloads.
        QCOMPARE(u.session().moving_format(), SaveFormat::sheet);
        const SaveSeen quick = saving(u, [&] {
            u.window->save();
            return true;
        });
        QCOMPARE(quick.path, testing::str(testing::downloads() / "anim_dot(2)_sheet.png"));
        QVERIFY(fs::exists(testing::downloads() / "anim_dot(2)_sheet.json"));
        QVERIFY(testing::read_bytes(testing::downloads() / "anim_dot_sheet.json").size() == 2);

        // A JSON with no PNG of its name is another file's.
        testing::write_bytes(u.dir / "lone.json", {'{', '}'});
        const SaveSeen refused = saving(u, [&] {
            return u.window->save_as(testing::str(u.dir / "lone.png"), SaveFormat::sheet);
        });
        QVERIFY(refused.path.isEmpty());
        QCOMPARE(refused.heading, text_of("save_failed"));
        QVERIFY(!fs::exists(u.dir / "lone.png"));
        QVERIFY(testing::read_bytes(u.dir / "lone.json").size() == 2);
    }

    // A batch goes to the folder chosen before Start, named in its summary,
    // and the next batch starts there.
    void a_batch_into_the_folder_chosen() {
        AppUnderTest u("de");
        for (const char* name : {"a.png", "b.png"})
            cv::imwrite((u.dir / name).string(), testing::photo_like(40, 30, 1));
        const QStringList files{testing::str(u.dir / "a.png"), testing::str(u.dir / "b.png")};
        u.window->open_files(files);
        auto* dialog = u.popup<BatchDialog>("batch_dialog");
        QVERIFY(dialog);
        QCOMPARE(dialog->output_folder(), testing::str(testing::downloads()));
        const fs::path out = u.dir / "out";
        fs::create_directories(out);
        dialog->set_output_folder(testing::str(out));
        QVERIFY(dialog->findChild<QLabel*>("batch_folder")
                    ->text()
                    .remove(QChar(0x200B))
                    .contains(testing::str(out)));
        QTest::mouseClick(dialog->findChild<StyledButton*>("start"), Qt::LeftButton);
        QVERIFY(!dialog->findChild<StyledButton*>("change_folder")->isVisible());
        auto* heading = dialog->findChild<QLabel*>("heading");
        QTRY_COMPARE_WITH_TIMEOUT(heading->text(), batch_summary_text(2, 0, testing::str(out)),
                                  60000);
        QVERIFY(fs::exists(out / "a_dot.png") && fs::exists(out / "b_dot.png"));
        QVERIFY(!fs::exists(testing::downloads() / "a_dot.png"));
        u.dismiss_dialogs();
        u.window->open_files(files);
        QCOMPARE(u.popup<BatchDialog>("batch_dialog")->output_folder(), testing::str(out));
    }

    // The export dialog's format is what Save writes after the export; the
    // player still shows the GIF made.
    void the_export_dialog_chooses_what_save_writes() {
        AppUnderTest u;
        QVERIFY(u.open(QString(TILVANE_MEDIA_DIR "/s5.mp4")));
        QTest::mouseClick(u.button("export_gif"), Qt::LeftButton);
        auto* dialog = u.popup<GifExportDialog>("gif_export_dialog");
        QVERIFY(dialog);
        QCOMPARE(u.selector("export_format")->text(), text_of("format_gif"));
        u.selector("export_format")->choose("format_webp");
        QTest::mouseClick(dialog->findChild<StyledButton*>("start"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!u.popup<GifExportDialog>("gif_export_dialog"), 60000);
        u.wait_idle();
        QVERIFY(u.session().result() && u.session().result()->is_gif());
        QCOMPARE(u.player().mode(), MediaPlayer::Mode::frames);
        const QString saved = u.save();
        QCOMPARE(saved, testing::str(testing::downloads() / "s5_dot.webp"));
        expect_same_frames(testing::as_shown(testing::decode_webp_animation(saved.toStdString())),
                           testing::as_shown(testing::decode_animation(
                               std::get<fs::path>(u.session().result()->content))));
    }
};

}  // namespace tilvane

int main(int argc, char** argv) {
    return tilvane::testing::run_app_test<tilvane::TestSaveAs>(argc, argv);
}

#include "test_save_as.moc"
