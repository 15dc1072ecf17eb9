// SPDX-License-Identifier: GPL-3.0-or-later
// A real window of the application on a temporary resource folder, and the
// ways a test waits for what it asked.
#pragma once

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "app/app_paths.hpp"
#include "app/main_window.hpp"
#include "app/model/settings_store.hpp"
#include "app/session.hpp"
#include "app/views/choice_selector.hpp"
#include "app/views/media_player.hpp"
#include "app/views/preview_pane.hpp"
#include "app/views/settings_panel.hpp"
#include "i18n/i18n.hpp"
#include "support/fixtures.hpp"
#include "widgets/controls.hpp"
#include "widgets/display_texture.hpp"
#include "widgets/preview.hpp"
#include "widgets/theme.hpp"

namespace tilvane::testing {

// Points HOME (and with it the Downloads folder) at a temporary folder for
// the whole test process. Call before the QApplication exists.
inline TempDir& test_home() {
    static TempDir home;
    return home;
}
inline void use_test_home() {
    qputenv("HOME", QByteArray::fromStdString(test_home().path().string()));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((test_home() / "config").string()));
}
inline std::filesystem::path downloads() {
    return test_home() / "Downloads";
}
inline QString str(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

struct AppUnderTest {
    TempDir dir;
    std::unique_ptr<MainWindow> window;

    explicit AppUnderTest(const char* lang = "en") {
        current_lang = lang;
        current_font = find_font_for_lang(current_lang);
        APP_DIR = dir.path();
        OUTPUT_DIR = dir / "output";
        std::filesystem::create_directories(OUTPUT_DIR);
        // Every window starts from the defaults, whatever an earlier one kept.
        QFile::remove(SettingsStore().file_name());
        window = std::make_unique<MainWindow>();
        window->show();
        (void)QTest::qWaitForWindowExposed(window.get());
        QTest::qWait(0);
    }
    ~AppUnderTest() {
        window.reset();
        current_lang = "en";
    }

    Session& session() { return window->session(); }
    SettingsModel& model() { return window->session().settings(); }
    MediaPlayer& player() { return window->preview_pane().player(); }
    template <typename T = QWidget>
    T* find(const char* name) const {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
    StyledButton* button(const char* name) const { return find<StyledButton>(name); }
    ChoiceSelector* selector(const char* name) const { return find<ChoiceSelector>(name); }
    StyledTextInput* field(const char* name) const { return find<StyledTextInput>(name); }
    QString label_text(const char* name) const { return find<QLabel>(name)->text(); }
    template <typename T = Popup>
    T* popup(const char* name) const {
        for (T* p : window->findChildren<T*>(QString::fromLatin1(name)))
            if (p->isVisible()) return p;
        return nullptr;
    }

    // Takes a file in as a drop would and waits until it is taken in (true)
    // or refused (false).
    bool open(const QString& path) {
        QSignalSpy taken(&session(), &Session::documentChanged);
        QSignalSpy refused(&session(), &Session::openFailed);
        window->open_file(path);
        if (taken.count() + refused.count() == 0) {
            QElapsedTimer clock;
            clock.start();
            while (taken.count() + refused.count() == 0 && clock.elapsed() < 60000) QTest::qWait(5);
        }
        return taken.count() > 0;
    }
    bool open(const std::filesystem::path& path) { return open(str(path)); }
    // Presses Convert and waits for the run to end.
    void convert() {
        QTest::mouseClick(button("convert"), Qt::LeftButton);
        wait_idle();
    }
    void wait_idle(int timeout_ms = 120000) {
        QTRY_VERIFY_WITH_TIMEOUT(!session().converting() && !session().exporting(), timeout_ms);
        QTest::qWait(0);
    }
    // Presses Save and waits for its outcome; returns the saved path (empty
    // on failure).
    QString save() {
        QSignalSpy saved(&session(), &Session::saved);
        QSignalSpy failed(&session(), &Session::saveFailed);
        QTest::mouseClick(button("save"), Qt::LeftButton);
        QElapsedTimer clock;
        clock.start();
        while (saved.count() + failed.count() == 0 && clock.elapsed() < 60000) QTest::qWait(5);
        return saved.isEmpty() ? QString() : saved.first().first().toString();
    }
    void dismiss_dialogs() {
        for (Popup* p : window->findChildren<Popup*>())
            if (p->isVisible()) p->dismiss();
        QTest::qWait(0);
    }
};

// Runs a QtTest class with the window's theme, HOME pointed at a
// temporary folder (so saves land in a scratch Downloads) and the kept
// settings in that folder too, never the user's.
template <typename Test>
int run_app_test(int argc, char** argv) {
    use_test_home();
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, str(test_home() / "config"));
    QApplication app(argc, argv);
    install_theme(app);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace tilvane::testing
