// SPDX-License-Identifier: GPL-3.0-or-later
// The habits of a desktop tool: files named on the command line, the file
// and the state of its result in the window's title, the window's place kept
// between starts, recent files, and the keys told in tooltips and in the
// Keys help.
#include <QDir>
#include <QScreen>
#include <QUrl>
#include <QtTest>
#include <opencv2/imgcodecs.hpp>

#include "app/views/batch_dialog.hpp"
#include "app/views/message_dialogs.hpp"
#include "app_fixture.hpp"
#include "engine/formats/gif/gif_writer.hpp"

using namespace tilvane;
using namespace tilvane::testing;

namespace {

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

class TestDesktopHabits : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void commandLineOpensFiles_data();
    void commandLineOpensFiles();
    void titleNamesTheFileAndMarksAnOldResult();
    void windowKeepsItsPlace_data();
    void windowKeepsItsPlace();
};

void TestDesktopHabits::commandLineOpensFiles_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("opened");       // the document's file name; empty: none
    QTest::addColumn<int>("batch");            // files the batch dialog offers; 0: no dialog
    QTest::addColumn<QStringList>("refused");  // named in the failure message
    QTest::addRow("a relative path") << QStringList{"a.png"} << "a.png" << 0 << QStringList{};
    QTest::addRow("a file URL") << QStringList{"URL:b.jpg"} << "b.jpg" << 0 << QStringList{};
    QTest::addRow("several go to batch") << QStringList{"a.png", "b.jpg", "gone.png", "notes.txt"}
                                         << "" << 2 << QStringList{"gone.png", "notes.txt"};
    QTest::addRow("all refused") << QStringList{"notes.txt"} << "" << 0 << QStringList{"notes.txt"};
    QTest::addRow("damaged") << QStringList{"damaged.png"} << "" << 0 << QStringList{"damaged.png"};
}

void TestDesktopHabits::commandLineOpensFiles() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, opened);
    QFETCH(int, batch);
    QFETCH(QStringList, refused);
    AppUnderTest u;
    cv::imwrite((u.dir / "a.png").string(), photo_like(40, 30));
    cv::imwrite((u.dir / "b.jpg").string(), photo_like(30, 40, 2));
    write_bytes(u.dir / "notes.txt", {'h', 'i'});
    write_bytes(u.dir / "damaged.png", {0x89, 'P', 'N', 'G', 1, 2, 3});
    const QString home = QDir::currentPath();
    QDir::setCurrent(str(u.dir.path()));
    for (QString& a : arguments)
        if (a.startsWith("URL:"))
            a = QUrl::fromLocalFile(str(u.dir / a.mid(4).toStdString())).toString();
    u.window->open_command_line(arguments);
    QDir::setCurrent(home);

    if (!opened.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(u.session().document(), 20000);
        QCOMPARE(u.session().document()->path, u.dir / opened.toStdString());
    }
    auto* dialog = u.popup<BatchDialog>("batch_dialog");
    QCOMPARE(dialog != nullptr, batch > 0);
    if (dialog)
        QCOMPARE(dialog->findChild<QLabel*>("heading")->text(), qt(t("batch_ask")).arg(batch));
    if (refused.isEmpty()) {
        QTest::qWait(50);
        QVERIFY(!u.popup<MessageDialog>("message"));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(u.popup<MessageDialog>("message"), 20000);
        auto* message = u.popup<MessageDialog>("message");
        QCOMPARE(message->heading(), qt(t("open_failed")));
        for (const QString& name : refused)
            QVERIFY2(message->detail().contains(name), qPrintable(name));
        QVERIFY(!u.session().document());
    }
    // The failures lie on top: they are read first, then the batch is answered.
    if (dialog && !refused.isEmpty()) {
        QVERIFY(close_top_layer(u.window.get()));
        QVERIFY(!u.popup<MessageDialog>("message"));
        QVERIFY(dialog->isVisible());
    }
}

void TestDesktopHabits::titleNamesTheFileAndMarksAnOldResult() {
    AppUnderTest u;
    QCOMPARE(u.window->windowTitle(), QString("Tilvane ") + APP_VERSION);
    QVERIFY(!u.window->isWindowModified());
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 3; ++i) frames.push_back(photo_like(48, 32, i + 1));
    write_animated_gif(u.dir / "walk [*].gif", frames, {100, 100, 100}, WriteMode::keep_existing,
                       {});
    QVERIFY(u.open(u.dir / "walk [*].gif"));
    // The name as it is; "[*]" is only where the platform puts its mark.
    QCOMPARE(u.window->windowTitle(), QString("walk [[*]].gif[*] - Tilvane"));
    QVERIFY(!u.window->isWindowModified());
    u.convert();
    QVERIFY(u.session().result());
    QVERIFY(!u.window->isWindowModified());
    // Another dot size: the result on hand is of the settings before.
    u.model().set_dot_size(u.model().settings().filter.dot_size + 3);
    QVERIFY(u.window->isWindowModified());
    u.window->set_language("ja");
    QVERIFY(u.window->windowTitle().startsWith("walk [[*]].gif[*]"));
    QVERIFY(u.window->isWindowModified());
    u.convert();
    QVERIFY(!u.window->isWindowModified());
}

void TestDesktopHabits::windowKeepsItsPlace_data() {
    QTest::addColumn<QRect>("left");
    QTest::addColumn<bool>("maximized");
    QTest::addColumn<bool>("restored");
    QTest::addRow("on screen") << QRect(30, 40, 900, 720) << false << true;
    QTest::addRow("maximised") << QRect(20, 10, 850, 700) << true << true;
    QTest::addRow("mostly off the left edge") << QRect(-880, 40, 900, 720) << false << false;
    QTest::addRow("beyond every screen") << QRect(5000, 4000, 900, 720) << false << false;
}

void TestDesktopHabits::windowKeepsItsPlace() {
    QFETCH(QRect, left);
    QFETCH(bool, maximized);
    QFETCH(bool, restored);
    AppUnderTest u;
    const QRect start = u.window->geometry();
    QCOMPARE(start.size(), QSize(1000, 700));  // the default
    // What the window leaves as it closes, as a window manager would have put it.
    u.window->close();
    QCOMPARE(SettingsStore().window_place()->geometry, start);
    SettingsStore().save_window_place({left, maximized});
    // A damaged entry has the file written anew: the place stays in it.
    QSettings(SettingsStore().file_name(), QSettings::IniFormat).setValue("filter/dot_size", "x");
    MainWindow again;
    const QPoint corner = QGuiApplication::primaryScreen()->availableGeometry().topLeft();
    QCOMPARE(again.geometry(), restored ? left : QRect(corner, QSize(1000, 700)));
    QCOMPARE(again.isMaximized(), maximized && restored);
    // Text where a number belongs: the default place.
    QSettings(SettingsStore().file_name(), QSettings::IniFormat).setValue("window/width", "wide");
    MainWindow third;
    QCOMPARE(third.size(), QSize(1000, 700));
}

int main(int argc, char** argv) {
    return tilvane::testing::run_app_test<TestDesktopHabits>(argc, argv);
}

#include "test_desktop_habits.moc"
