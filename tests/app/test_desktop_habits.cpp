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
#include "app/views/key_help.hpp"
#include "app/views/message_dialogs.hpp"
#include "app/views/recent_files_button.hpp"
#include "app_fixture.hpp"
#include "engine/formats/gif/gif_writer.hpp"

using namespace tilvane;
using namespace tilvane::testing;

namespace {

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// Presses the recent files' button: the menu it opens, with its entries' texts.
QStringList open_recent_menu(AppUnderTest& u) {
    auto* button = u.find<RecentFilesButton>("recent_files");
    QTest::mouseClick(button, Qt::LeftButton);
    QStringList texts;
    if (button->menu())
        for (HoverButton* entry : button->menu()->entries()) texts << entry->text();
    return texts;
}

void close_menus(AppUnderTest& u) {
    while (close_top_layer(u.window.get())) QTest::qWait(0);
    QTest::qWait(0);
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
    void recentFiles();
    void everyButtonSaysWhatItDoesAndItsKey_data();
    void everyButtonSaysWhatItDoesAndItsKey();
    void keysHelpListsEveryKey();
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

void TestDesktopHabits::recentFiles() {
    AppUnderTest u;
    auto* button = u.find<RecentFilesButton>("recent_files");
    QVERIFY(!button->toolTip().isEmpty());
    // None yet: the menu says so, and choosing that opens nothing.
    QCOMPARE(open_recent_menu(u), QStringList{qt(t("no_recent"))});
    QTest::mouseClick(button->menu(), Qt::LeftButton, {},
                      button->menu()->box()->geometry().topLeft() + QPoint(5, 5));
    QTRY_VERIFY(!button->menu());
    QVERIFY(!u.session().document());

    // Twelve files opened (one of them twice, one with a long name): the
    // last ten, newest first, each once.
    QStringList opened;
    for (int i = 0; i < 12; ++i) {
        const std::string name =
            i == 10 ? std::string(80, 'x') + ".png" : "f" + std::to_string(i) + ".png";
        cv::imwrite((u.dir / name).string(), photo_like(24, 16, i + 1));
        QVERIFY(u.open(u.dir / name));
        opened.prepend(str(u.dir / name));
    }
    QVERIFY(u.open(u.dir / "f5.png"));
    opened.removeAll(str(u.dir / "f5.png"));
    opened.prepend(str(u.dir / "f5.png"));
    opened = opened.mid(0, SettingsStore::RECENT_FILES);
    QStringList texts = open_recent_menu(u);
    QCOMPARE(button->offered(), opened);
    QCOMPARE(texts.size(), 10);
    QCOMPARE(texts[0], QString("1  f5.png"));
    QCOMPARE(texts[1], QString("2  f11.png"));
    // The long name is shortened in the middle; the tooltip has the whole path.
    QVERIFY(texts[2].startsWith("3  xxx") && texts[2].endsWith("x.png"));
    QVERIFY(texts[2].size() < 80);
    for (int i = 0; i < 10; ++i)
        QCOMPARE(button->menu()->entries()[i]->toolTip(), QDir::toNativeSeparators(opened[i]));
    close_menus(u);

    // A file gone is no longer offered, nor kept; a choice opens its file.
    QVERIFY(QFile::remove(str(u.dir / "f9.png")));
    opened.removeAll(str(u.dir / "f9.png"));
    texts = open_recent_menu(u);
    QCOMPARE(button->offered(), opened);
    QCOMPARE(texts.size(), 9);
    QCOMPARE(SettingsStore().recent_files(), opened);
    HoverButton* fourth = button->menu()->entries()[3];
    QSignalSpy taken(&u.session(), &Session::documentChanged);
    QTest::mouseClick(button->menu(), Qt::LeftButton, {},
                      fourth->mapTo(button->menu(), fourth->rect().center()));
    QTRY_VERIFY(!button->menu());
    QCOMPARE(button->text(), QString::fromUtf8("\u25BE"));
    QTRY_VERIFY_WITH_TIMEOUT(taken.count() == 1, 20000);
    QCOMPARE(str(u.session().document()->path), opened[3]);
    // It became the newest.
    QCOMPARE(SettingsStore().recent_files().front(), opened[3]);
}

void TestDesktopHabits::everyButtonSaysWhatItDoesAndItsKey_data() {
    QTest::addColumn<QString>("lang");
    for (const auto& lang : languages())
        QTest::addRow("%s", lang.code.data()) << qt(std::string(lang.code));
}

void TestDesktopHabits::everyButtonSaysWhatItDoesAndItsKey() {
    QFETCH(QString, lang);
    AppUnderTest u(lang.toUtf8().constData());
    cv::imwrite((u.dir / "a.png").string(), photo_like(40, 30));
    QVERIFY(u.open(u.dir / "a.png"));
    const auto native = [](QKeySequence k) { return k.toString(QKeySequence::NativeText); };
    // The buttons with keys name them.
    const std::vector<std::pair<const char*, QString>> keyed = {
        {"open", native(QKeySequence::Open)},
        {"convert", native(QKeySequence(Qt::CTRL | Qt::Key_Return))},
        {"save", native(QKeySequence::Save)},
        {"before", "B"},
        {"after", "B"},
        {"play", native(QKeySequence(Qt::Key_Space))},
        {"zoom", native(QKeySequence(Qt::CTRL | Qt::Key_0))},
    };
    for (const auto& [name, keys] : keyed) {
        auto* button = u.find<QAbstractButton>(name);
        QVERIFY2(button, name);
        QVERIFY2(button->toolTip().contains(keys), qPrintable(name + (": " + button->toolTip())));
    }
    // Every button on the window says what it does, in the window's language
    // (a choice's selector shows the choice, under a label that names it).
    int buttons = 0;
    for (QAbstractButton* button : u.window->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(u.window.get()) || qobject_cast<ChoiceSelector*>(button)) continue;
        ++buttons;
        QVERIFY2(!button->toolTip().isEmpty(), qPrintable(button->objectName()));
    }
    QVERIFY(buttons >= 12);
    QVERIFY(u.button("open")->toolTip().startsWith(qt(t("key_open"))));
    // They follow a switch of language.
    u.window->set_language(lang == "fr" ? "de" : "fr");
    QVERIFY(u.button("open")->toolTip().startsWith(qt(t("key_open"))));
    QVERIFY(u.find<QAbstractButton>("play")->toolTip().startsWith(qt(t("key_play"))));
    QCOMPARE(u.find<QAbstractButton>("split")->toolTip(), qt(t("tip_split")));
    // A run on: Convert is Cancel, and says Escape stops it.
    u.window->settings_panel().set_converting(true);
    QVERIFY(u.button("convert")->toolTip().contains(native(QKeySequence(Qt::Key_Escape))));
    u.window->settings_panel().set_converting(false);
    QVERIFY(!u.button("convert")->toolTip().contains(native(QKeySequence(Qt::Key_Escape))));
}

void TestDesktopHabits::keysHelpListsEveryKey() {
    AppUnderTest u("de");
    u.window->resize(MainWindow::MIN_SIZE);
    u.window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(u.window.get()));
    QTest::keyClick(u.window.get(), Qt::Key_F1);
    auto* help = u.popup<KeyHelpDialog>("keys");
    QVERIFY(help);
    QStringList shown;
    for (QLabel* label : help->findChildren<QLabel*>()) shown << label->text();
    for (const KeyBinding& b : key_bindings()) {
        QVERIFY2(shown.contains(qt(t(b.action))), b.action.data());
        QVERIFY2(shown.contains(keys_text(b.action)), b.action.data());
    }
    // The panel lies inside the window at its smallest.
    QVERIFY(u.window->rect().contains(
        QRect(help->panel()->mapTo(u.window.get(), QPoint(0, 0)), help->panel()->size())));
    // F1 again opens no second one; Escape closes it.
    QTest::keyClick(u.window.get(), Qt::Key_F1);
    QCOMPARE(u.window->findChildren<KeyHelpDialog*>().size(), 1);
    QTest::keyClick(u.window.get(), Qt::Key_Escape);
    QTRY_VERIFY(!u.popup<KeyHelpDialog>("keys"));
}

int main(int argc, char** argv) {
    return tilvane::testing::run_app_test<TestDesktopHabits>(argc, argv);
}

#include "test_desktop_habits.moc"
