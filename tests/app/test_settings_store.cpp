// SPDX-License-Identifier: GPL-3.0-or-later
// The settings kept between starts: every setting comes back, damaged
// files give defaults and are written anew, changes are written once they
// pause (and at once on closing), and the window keeps its settings in the
// scratch configuration folder of the test.
#include <functional>

#include <QtTest>

#include "app/model/settings_model.hpp"
#include "app/model/settings_store.hpp"
#include "app_fixture.hpp"
#include "engine/formats/palette_file.hpp"

using namespace tilvane;
using namespace tilvane::testing;

namespace {

// Everything the model holds that a user can set, one line per value, so a
// failed comparison names what differs.
QString describe(const SettingsModel& m) {
    // Two groups of values are compared side by side: what the user chose, asked of the model, and
    // what is in force, taken from its settings. They can differ, as when a custom choice has no
    // number yet, and both have to survive saving and loading.
    const ConversionSettings& c = m.settings();
    const FilterSettings& f = c.filter;
    QStringList out;
    // A string_view need not end in a zero byte, so its length is passed along.
    auto text = [](std::string_view s) { return QString::fromUtf8(s.data(), int(s.size())); };
    // An unset number reads "none", which keeps it apart from a real 0.
    auto number = [](const std::optional<int>& n) { return n ? QString::number(*n) : "none"; };
    out << "dot " + QString::number(f.dot_size) << "dot colour " + text(dot_color_key(f.dot_color))
        << "level " + text(f.color_level) << "level choice " + text(m.color_level_choice())
        << "palette choice " + text(m.palette_choice())
        << "palette " + (f.palette ? text(f.palette->name) : QString("none"))
        << "palette colours " + QString::number(f.palette ? int(f.palette->colors.size()) : 0)
        << "adaptive " + QString::number(m.adaptive_colors()) + " in force " +
               QString::number(f.adaptive_colors)
        << "dither " + text(dither_key(f.dither)) << "preset " + text(m.preset())
        << QString("adjust %1 %2 %3 %4")
               .arg(f.brightness)
               .arg(f.contrast)
               .arg(f.saturation)
               .arg(f.hue_shift)
        << "size choice " + text(m.size_choice())
        << "percent " + QString::number(m.percent_in_force())
        << "size " + (f.output_size
                          ? QString("%1x%2").arg(f.output_size->width).arg(f.output_size->height)
                          : QString("none"))
        << "fps " + text(m.frame_rate_choice()) + " " + number(c.fps)
        << "duration " + text(m.duration_choice()) + " " + number(m.duration_seconds())
        << "volume " + QString::number(m.volume_percent());
    return out.join('\n');
}

using Setup = std::function<void(SettingsModel&)>;

// The rows of everySettingComesBack_data hold positions in this list, so a setup added in the
// middle or moved changes which setup a row name describes. New ones go at the end, with a row of
// their own. Each must leave the model different from a new one, which the test checks.
const std::vector<Setup>& setups() {
    static const std::vector<Setup> list = {
        [](SettingsModel& m) {
            m.set_dot_size(7);
            m.choose_dot_color("crisp");
            m.choose_color_level("color_few");
            // Whichever built-in palette comes first is used, so the test depends on no palette
            // name; the list must not be empty.
            m.choose_palette(builtin_palettes().front()->name);
            m.choose_dither("floyd-steinberg");
            // The key is lower case. The check that the file holds no "Sepia" is case-sensitive,
            // so this setup is the one that would show a display text being stored instead.
            m.apply_preset("sepia");
            m.choose_output_size("percent:30");
            m.choose_frame_rate("fps:15");
            m.choose_duration("sec:60");
            m.set_volume_percent(35);
        },
        [](SettingsModel& m) {
            // The highest dot size allowed; the third setup takes the lowest, so both ends of the
            // range must be accepted on loading.
            m.set_dot_size(DOT_SIZE_RANGE.hi);
            m.choose_dot_color("sample");
            m.choose_color_level(CUSTOM_KEY);
            // Choosing custom and giving its number are two calls, here and for the percentage,
            // frame rate and duration below. The last setup makes the first call without the
            // second.
            m.set_custom_level(23);
            m.choose_palette(ADAPTIVE_KEY);
            m.set_adaptive_colors(77);
            m.choose_dither("bayer8");
            m.set_adjustment(Adjustment::brightness, -12);
            m.set_adjustment(Adjustment::saturation, 100);
            m.set_adjustment(Adjustment::hue_shift, -180);
            m.choose_output_size(CUSTOM_PERCENT_KEY);
            m.set_custom_percent(42);
            m.choose_frame_rate(CUSTOM_KEY);
            m.set_custom_frame_rate(24);
            m.choose_duration(CUSTOM_KEY);
            m.set_custom_duration(123);
            m.set_volume_percent(0);
        },
        [](SettingsModel& m) {
            m.set_dot_size(DOT_SIZE_RANGE.lo);
            m.choose_dot_color("dominant");
            m.choose_color_level("color_original");
            m.set_adaptive_colors(5);  // kept while levels are in force
            m.choose_output_size(CUSTOM_SIZE_KEY);
            m.set_custom_size(640, 360);
            m.choose_frame_rate("original_fps");
            m.choose_duration("original_length");
        },
        [](SettingsModel& m) {
            // Custom chosen, no number given yet: the level before stays.
            m.choose_color_level("color_many");
            // The level choice now says custom while the level in force is still that of
            // color_many. Both appear in describe, so restoring the choice alone is not enough.
            m.choose_color_level(CUSTOM_KEY);
            m.choose_frame_rate(CUSTOM_KEY);
            m.choose_output_size(CUSTOM_SIZE_KEY);
        },
    };
    return list;
}

// Leaving the function closes the file, so the content is on disk before a store reads it. A
// failed QVERIFY is recorded and leaves this helper only; it does not by itself end the test that
// called it.
void write_file(const QString& path, const QByteArray& content) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

// A file that cannot be opened reads as empty. The test of quick changes relies on this when it
// looks for "dot_size" before anything has been written.
QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// Qt Test runs the slots in the order declared and calls a slot once for each row of the one named
// like it with _data added. Most tests give the store a file in their own temporary folder; the
// first and the last use the default file, which the window uses too.
class TestSettingsStore : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void testsKeepTheirSettingsInAScratchFolder();
    void everySettingComesBack_data();
    void everySettingComesBack();
    void emptyFileLeavesTheDefaults();
    void paletteFileIsReadAgain();
    void damagedFileGivesDefaultsAndIsRewritten_data();
    void damagedFileGivesDefaultsAndIsRewritten();
    void languageAndLastFolder();
    void quickChangesAreSavedOnceTheyPause();
    void windowKeepsItsSettingsBetweenStarts();
};

// A store made without a path uses the default file. Were that outside the test's home folder, the
// window tests would overwrite the settings of whoever runs them.
void TestSettingsStore::testsKeepTheirSettingsInAScratchFolder() {
    const QString file = SettingsStore().file_name();
    QVERIFY2(file.startsWith(str(test_home().path())), qPrintable(file));
    QVERIFY(file.endsWith("Tilvane/Tilvane.ini"));
}

void TestSettingsStore::everySettingComesBack_data() {
    QTest::addColumn<int>("setup");
    QTest::newRow("fixed choices and a built-in palette") << 0;
    QTest::newRow("custom numbers, adaptive colours and adjustments") << 1;
    QTest::newRow("custom size and the source's own rate and length") << 2;
    QTest::newRow("custom chosen before its number") << 3;
}

void TestSettingsStore::everySettingComesBack() {
    QFETCH(int, setup);
    TempDir dir;
    const QString file = str(dir / "settings.ini");
    SettingsModel saved;
    setups()[setup](saved);
    // A setup that changed nothing would let a load that does nothing pass.
    QVERIFY(describe(saved) != describe(SettingsModel()));
    // Saving and loading use separate stores and models, so nothing kept in the first objects can
    // stand in for what was stored.
    SettingsStore(file).save(saved);

    SettingsModel loaded;
    // True means that every entry was taken as it stood; false means that something had to be
    // replaced by a default.
    QVERIFY(SettingsStore(file).load(loaded));
    QCOMPARE(describe(loaded), describe(saved));
    // Keys are stored, never the window's texts.
    QVERIFY(!read_file(file).contains("Sepia"));
}

void TestSettingsStore::emptyFileLeavesTheDefaults() {
    TempDir dir;
    SettingsModel m;
    // The file does not exist at all. That is the normal first start and not damage, so load still
    // returns true.
    QVERIFY(SettingsStore(str(dir / "none.ini")).load(m));
    QCOMPARE(describe(m), describe(SettingsModel()));
}

void TestSettingsStore::paletteFileIsReadAgain() {
    TempDir dir;
    const QString file = str(dir / "settings.ini");
    const auto gpl = dir / "mine.hex";
    // Two lines of six hex digits, ff0000 and 00ff00, hence the two colours expected after
    // loading.
    write_bytes(gpl, {'f', 'f', '0', '0', '0', '0', '\n', '0', '0', 'f', 'f', '0', '0', '\n'});
    // This file is never created, so a stored path to it could not be loaded.
    const auto other = dir / "other.hex";
    {
        // The store is gone before the file is loaded again below.
        SettingsStore store(file);
        SettingsModel m;
        store.save_palette_request(str(gpl));
        m.use_palette_file(load_palette_file(gpl));
        store.save(m);
        // A later request that never gives a palette leaves the one in force.
        store.save_palette_request(str(other));
        // This save comes after the request for other.hex while the palette of mine.hex is in
        // force. Had it stored the newer path, the load below would return false. The 5 also
        // serves later, to show that losing the palette does not lose the other settings.
        m.set_dot_size(5);
        store.save(m);
    }
    SettingsModel back;
    QVERIFY(SettingsStore(file).load(back));
    QCOMPARE(back.palette_choice(), std::string(FILE_PALETTE_KEY));
    QVERIFY(back.palette());
    QCOMPARE(back.palette()->colors.size(), size_t(2));
    QCOMPARE(back.palette()->name, std::string("mine.hex"));

    // The file turned unreadable: the default palette, silently, and the
    // stored choice follows.
    write_bytes(gpl, {'n', 'o', 'p', 'e'});
    SettingsModel fallback;
    // Only the palette falls back. The dot size of 5 from the same file stays, and the false
    // result reports that something was replaced.
    QVERIFY(!SettingsStore(file).load(fallback));
    QCOMPARE(fallback.palette_choice(), std::string(LEVELS_KEY));
    QCOMPARE(fallback.settings().filter.dot_size, 5);
    SettingsModel again;
    // The failed load has already rewritten the file, so the second one finds nothing to replace
    // and returns true.
    QVERIFY(SettingsStore(file).load(again));
    QCOMPARE(describe(again), describe(fallback));
}

// keeps_volume says whether the content holds a good volume of 40 that must outlive the bad entry
// beside it. Where it is false, everything expected is a default.
void TestSettingsStore::damagedFileGivesDefaultsAndIsRewritten_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("keeps_volume");
    const QByteArray good = "[video]\nvolume=40\n";
    // The length is given because the content begins with a zero byte; without it the array would
    // be empty and the row would test an empty file.
    QTest::newRow("binary garbage")
        << QByteArray("\x00\xff\x13[[[=\n\x01\xfe]]\x00==\r\r", 17) << false;
    QTest::newRow("text for a number") << good + "[filter]\ndot_size=big\n" << true;
    // Dot sizes end at 32, as the test of quick changes shows, so 99 is refused and not cut down
    // to the limit: the default is expected.
    QTest::newRow("number out of range") << good + "[filter]\ndot_size=99\n" << true;
    QTest::newRow("negative volume") << QByteArray("[video]\nvolume=-5\n") << false;
    // QSettings reads an unquoted comma as a list of strings, so the value does not arrive as one
    // text.
    QTest::newRow("list for a key") << good + "[palette]\nchoice=a, b\n" << true;
    // QSettings turns this notation into a rectangle, a value of a type that is no number.
    QTest::newRow("another type") << good + "[filter]\ndot_size=@Rect(1 2 3 4)\n" << true;
    // An entry the store does not know counts as damage too: load returns false and the file is
    // rewritten.
    QTest::newRow("unknown entry") << good + "[elsewhere]\nthing=1\n" << true;
    QTest::newRow("unknown dot colour") << good + "[filter]\ndot_color=centre\n" << true;
    QTest::newRow("unknown palette") << good + "[palette]\nchoice=no_such_palette\n" << true;
    // The form is right, since percent:30 is accepted in the first setup, but 77 is not among the
    // fixed choices.
    QTest::newRow("unknown size") << good + "[size]\nchoice=percent:77\n" << true;
    QTest::newRow("palette file gone")
        << good + "[palette]\nchoice=palette_file\nfile=/no/such/folder/p.gpl\n"
        << true;
    QTest::newRow("custom level out of range") << good + "[filter]\ncolor_level=custom:999\n"
                                               << true;
    QTest::newRow("unknown preset") << good + "[adjust]\npreset=glitter\n" << true;
    QTest::newRow("adjustment out of range") << good + "[adjust]\npreset=custom\nbrightness=400\n"
                                             << true;
    // The language belongs to no section, so it stands before the first header. Placed after the
    // good part it would be read as an entry of [video].
    QTest::newRow("unknown language") << "language=xx\n" + good << true;
}

void TestSettingsStore::damagedFileGivesDefaultsAndIsRewritten() {
    QFETCH(QByteArray, content);
    QFETCH(bool, keeps_volume);
    TempDir dir;
    const QString file = str(dir / "settings.ini");
    write_file(file, content);
    SettingsModel m;
    QVERIFY(!SettingsStore(file).load(m));
    SettingsModel expected;
    // One bad entry costs only itself: the volume beside it is kept, and all else equals a new
    // model.
    if (keeps_volume) expected.set_volume_percent(40);
    QCOMPARE(describe(m), describe(expected));
    // Written anew: what is there now is whole and taken as it is.
    QVERIFY(read_file(file) != content);
    SettingsModel again;
    QVERIFY(SettingsStore(file).load(again));
    QCOMPARE(describe(again), describe(expected));
    // No row leaves a language behind: the unknown one is dropped, and the others never had one.
    QVERIFY(!SettingsStore(file).language());
}

void TestSettingsStore::languageAndLastFolder() {
    TempDir dir;
    const QString file = str(dir / "settings.ini");
    QVERIFY(!SettingsStore(file).language());
    QVERIFY(SettingsStore(file).last_folder().isEmpty());
    const auto folder = dir / "pictures";
    // The folder has to exist, because last_folder gives back only a folder that is still there.
    std::filesystem::create_directories(folder);
    // Each call uses a store of its own, so each value has to pass through what is stored. The
    // second save must also leave the language of the first in place.
    SettingsStore(file).save_language("ko");
    SettingsStore(file).save_last_folder(str(folder));
    QCOMPARE(SettingsStore(file).language(), std::optional<std::string>("ko"));
    QCOMPARE(SettingsStore(file).last_folder(), str(folder));
    // A folder that went away is not offered.
    std::filesystem::remove(folder);
    QVERIFY(SettingsStore(file).last_folder().isEmpty());
}

void TestSettingsStore::quickChangesAreSavedOnceTheyPause() {
    TempDir dir;
    const QString file = str(dir / "settings.ini");
    SettingsModel m;
    SettingsStore store(file);
    store.follow(&m);
    // The spy is set up before the first change, so a write made too early would be counted.
    QSignalSpy saved(&store, &SettingsStore::saved);
    // A slider dragged over its whole range, then a choice.
    for (int dot = DOT_SIZE_RANGE.lo; dot <= DOT_SIZE_RANGE.hi; ++dot) m.set_dot_size(dot);
    m.choose_dither("atkinson");
    // No event loop has run since the first change, so a count above 0 could only come from a
    // change that writes directly.
    QCOMPARE(saved.count(), 0);
    QVERIFY(!read_file(file).contains("dot_size"));
    QVERIFY(saved.wait(10 * SettingsStore::QUIET_MS));
    // The wait above ends at the first save. Two more quiet periods give a second, unwanted one
    // time to show.
    QTest::qWait(2 * SettingsStore::QUIET_MS);
    QCOMPARE(saved.count(), 1);
    const QByteArray kept = read_file(file);
    // The drag ended at the top of the range, and only that last value is written, together with
    // the dithering chosen after it.
    QVERIFY(kept.contains("dot_size=32"));
    QVERIFY(kept.contains("dither=atkinson"));

    // Nothing waiting: nothing to write. A change waiting: written at once.
    store.flush();
    QCOMPARE(saved.count(), 1);
    m.set_volume_percent(40);
    // No event loop runs between the change and this call, so the write counted next is made by
    // flush and not by the end of the quiet period.
    store.flush();
    QCOMPARE(saved.count(), 2);
    QVERIFY(read_file(file).contains("volume=40"));
    // The store follows a model no more: its changes stay unwritten.
    store.follow(nullptr);
    m.set_volume_percent(70);
    store.flush();
    QCOMPARE(saved.count(), 2);
}

void TestSettingsStore::windowKeepsItsSettingsBetweenStarts() {
    {
        AppUnderTest u;
        u.model().set_dot_size(11);
        u.model().choose_dither("atkinson");
        // This one goes through the control and not the model, so the way from the selector to the
        // file is covered as well.
        u.selector("dot_color")->choose("dot_color:dominant");
        u.window->set_language("fr");
        // The language on disk at once; the settings when the window closes.
        QVERIFY(read_file(SettingsStore().file_name()).contains("language=fr"));
        // Closing has to write the waiting changes itself: the file is read right after, with no
        // wait for the quiet period.
        u.window->close();
        const QByteArray kept = read_file(SettingsStore().file_name());
        QVERIFY(kept.contains("dot_size=11"));
        QVERIFY(kept.contains("dot_color=dominant"));
        QVERIFY(kept.contains("language=fr"));
    }
    {
        // A plain window is made here because the fixture would start from the defaults and hide
        // what the first window kept.
        MainWindow again;
        QCOMPARE(again.session().settings().settings().filter.dot_size, 11);
        QCOMPARE(again.session().settings().settings().filter.dither, Dither::atkinson);
        QCOMPARE(again.session().settings().settings().filter.dot_color, DotColor::dominant);
        QCOMPARE(again.findChild<ChoiceSelector*>("dot_color")->text(),
                 text_of("dot_color:dominant"));
        QCOMPARE(SettingsStore().language(), std::optional<std::string>("fr"));
    }
    // The fixture's next window starts from the defaults again.
    AppUnderTest fresh;
    // The settings just stored must not reach the next fixture, or the outcome of a test would
    // depend on those run before it.
    QCOMPARE(describe(fresh.model()), describe(SettingsModel()));
}

int main(int argc, char** argv) {
    return tilvane::testing::run_app_test<TestSettingsStore>(argc, argv);
}

#include "test_settings_store.moc"
