// SPDX-License-Identifier: GPL-3.0-or-later
// What the window says when a palette file is refused or a save fails: the
// file's name, the line where it matters, and the reason, all in the user's
// language, never the engine's English.
#include <cerrno>

#include <QtTest>

#include "app/diagnostic_log.hpp"
#include "app/failure_text.hpp"
#include "app/model/conversion_result.hpp"
#include "app_fixture.hpp"
#include "engine/formats/palette_file.hpp"

using namespace tilvane;
using namespace tilvane::testing;
namespace fs = std::filesystem;

class TestFailureText : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void paletteFilesSayWhatAndWhere() {
        TempDir dir;
        struct Case {
            const char* name;
            std::string content;  // empty: the file is not written
            const char* key;
            int line;
        };
        std::string many = "GIMP Palette\n";
        for (int i = 0; i < 300; ++i)
            many += std::to_string(i % 256) + " " + std::to_string(i / 256) + " 7\n";
        const Case cases[] = {
            // A tab inside a colour line: the line is named, its text is not
            // echoed (a tab showed as "?").
            {"tabbed.gpl", "GIMP Palette\n10 20 30\n1\t2\tx3\n", "palette_bad_line", 3},
            {"short.pal", "JASC-PAL\n0100\n3\n0 0 0\n", "palette_bad_line", 4},
            {"binary.hex", std::string("\x01\x02\x00\x03", 4), "palette_not_palette", 0},
            {"none.gpl", "GIMP Palette\n# nothing\n", "palette_no_colors", 0},
            {"many.gpl", many, "palette_too_many", 0},
            {"missing.gpl", "", "unreadable_file", 0},
        };
        for (const char* lang : {"de", "ja"}) {
            current_lang = lang;
            for (const Case& c : cases) {
                const fs::path file = dir / c.name;
                if (!c.content.empty())
                    write_bytes(file,
                                std::vector<unsigned char>(c.content.begin(), c.content.end()));
                try {
                    load_palette_file(file);
                    QFAIL(c.name);
                } catch (const PaletteError& e) {
                    QString why = text_of(c.key);
                    if (c.line > 0) why = why.arg(c.line);
                    if (std::string_view(c.key) == "palette_too_many")
                        why = why.arg(MAX_PALETTE_COLORS);
                    QCOMPARE(palette_failure_text(e, file), QString(c.name) + "\n" + why);
                }
            }
        }
        current_lang = "en";
    }

    // The system's reasons a user can act on have words of their own; any
    // other keeps what the engine said rather than nothing.
    void writeReasonsInWords() {
        current_lang = "fr";
        const std::pair<int, const char*> cases[] = {
            {EACCES, "reason_no_permission"}, {EPERM, "reason_no_permission"},
            {ENOSPC, "reason_disk_full"},     {EDQUOT, "reason_disk_full"},
            {EROFS, "reason_read_only"},      {ENAMETOOLONG, "reason_name_too_long"},
            {ENOENT, "reason_no_folder"},     {ENOTDIR, "reason_no_folder"},
        };
        for (const auto& [err, key] : cases) QCOMPARE(write_reason_text(err, "x"), text_of(key));
        // Words the catalogue does not have go to the log; the user reads
        // where it is.
        const QString logged =
            text_of("reason_write_other").arg(testing::str(DiagnosticLog::default_file()));
        QCOMPARE(write_reason_text(EIO, "Input/output error"), logged);
        QCOMPARE(write_reason_text(0, ""), logged);
        QCOMPARE(failure_text(FailureKind::write_failed, "short write"), logged);
        current_lang = "en";
    }

    // A save into a folder that cannot be made reports the system's reason
    // with it, so the window can say it in words.
    void aFailedSaveKeepsItsReason() {
        TempDir dir;
        write_bytes(dir / "Downloads", {'x'});  // a file where the folder should be
        ConversionResult result;
        result.content = photo_like(8, 8);
        const SaveOutcome out = save_result(result, dir / "Downloads", "photo", SaveFormat::png);
        QVERIFY(!out.ok());
        QCOMPARE(out.os_error, ENOTDIR);
        QCOMPARE(write_reason_text(out.os_error, out.error), text_of("reason_no_folder"));
    }
};

int main(int argc, char** argv) {
    return tilvane::testing::run_app_test<TestFailureText>(argc, argv);
}

#include "test_failure_text.moc"
