// SPDX-License-Identifier: GPL-3.0-or-later
// Opening files: a slow read shows that it is under way and ends either in
// the document or in a dialog; several files go to the batch dialog, which
// lists them before it starts and what became of each after.
#include <QFileInfo>
#include <QTest>

#include <opencv2/imgcodecs.hpp>

#include "app/views/batch_dialog.hpp"
#include "app_fixture.hpp"

using namespace tilvane;
using tilvane::testing::AppUnderTest;

class TestOpenFiles : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // From the open until the file is in or refused, the preview shows a
    // banner naming the file; it goes either way.
    void aReadShowsThatItIsUnderWay() {
        AppUnderTest u;
        cv::imwrite((u.dir / "photo.png").string(), tilvane::testing::photo_like(400, 300));
        tilvane::testing::write_bytes(u.dir / "broken.png", {0x89, 'P', 'N', 'G', 1, 2});
        for (const char* name : {"photo.png", "broken.png"}) {
            u.window->open_files({tilvane::testing::str(u.dir / name)});
            auto* busy = u.window->findChild<QLabel*>("busy");
            QVERIFY(busy);
            QVERIFY(busy->isVisible());
            QVERIFY2(busy->text().contains(name), qPrintable(busy->text()));
            QVERIFY(busy->text().contains(text_of("loading")));
            QTRY_VERIFY_WITH_TIMEOUT(!busy->isVisible(), 20000);
        }
        QVERIFY(u.popup("message"));
    }

    void batchOfSeveralFiles() {
        AppUnderTest u;
        std::filesystem::remove_all(tilvane::testing::downloads());
        cv::imwrite((u.dir / "a.png").string(), tilvane::testing::photo_like(40, 30));
        cv::imwrite((u.dir / "b.jpg").string(), tilvane::testing::photo_like(30, 40, 2));
        tilvane::testing::write_bytes(u.dir / "broken.png", {0x89, 'P', 'N', 'G', 1, 2});
        tilvane::testing::write_bytes(u.dir / "notes.txt", {'h', 'i'});
        QString shown;
        u.window->set_folder_opener([&](const QString& path) {
            shown = path;
            return true;
        });
        u.window->open_files({tilvane::testing::str(u.dir / "a.png"),
                              tilvane::testing::str(u.dir / "b.jpg"),
                              tilvane::testing::str(u.dir / "broken.png"),
                              tilvane::testing::str(u.dir / "notes.txt")});
        auto* dialog = u.popup("batch_dialog");
        QVERIFY(dialog);
        auto* heading = dialog->findChild<QLabel*>("heading");
        QCOMPARE(heading->text(), text_of("batch_ask").arg(4));
        const auto listed = [&] {
            QStringList lines;
            for (auto* l : dialog->findChild<QWidget*>("batch_list")->findChildren<QLabel*>())
                lines << l->text().remove(QChar(0x200B));
            return lines;
        };
        // Before it starts, the dialog lists the files, a file it cannot take
        // marked with why.
        QCOMPARE(listed(),
                 (QStringList{QString::fromUtf8("• a.png"), QString::fromUtf8("• b.jpg"),
                              QString::fromUtf8("• broken.png"),
                              QString::fromUtf8("✗ notes.txt: ") + text_of("unsupported_file")}));
        QTest::mouseClick(dialog->findChild<StyledButton*>("start"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(heading->text(), batch_summary_text(2, 2), 60000);
        const auto downloads = tilvane::testing::downloads();
        QVERIFY(std::filesystem::exists(downloads / "a_dot.png"));
        QVERIFY(std::filesystem::exists(downloads / "b_dot.png"));
        const QStringList lines = listed();
        QVERIFY(lines.contains(QString::fromUtf8("✓ a.png  →  a_dot.png")));
        // In the order given, the reason in the window's words.
        QCOMPARE(lines.size(), 4);
        QVERIFY(lines[0].startsWith(QString::fromUtf8("✓ a.png")));
        QVERIFY(lines[1].startsWith(QString::fromUtf8("✓ b.jpg")));
        QCOMPARE(lines[2], QString::fromUtf8("✗ broken.png: ") + text_of("unreadable_file"));
        QCOMPARE(lines[3], QString::fromUtf8("✗ notes.txt: ") + text_of("unsupported_file"));
        // The window's own document is not touched by a batch.
        QVERIFY(!u.session().document());
        QTest::mouseClick(dialog->findChild<StyledButton*>("open_folder"), Qt::LeftButton);
        QVERIFY(shown.startsWith(tilvane::testing::str(downloads)));
        QTRY_VERIFY(!u.popup("batch_dialog"));
    }
};

int main(int argc, char** argv) {
    return tilvane::testing::run_app_test<TestOpenFiles>(argc, argv);
}

#include "test_open_files.moc"
