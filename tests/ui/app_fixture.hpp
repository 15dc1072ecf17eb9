// SPDX-License-Identifier: GPL-3.0-or-later
// A real window of the application on a temporary resource folder.
#pragma once

#include <QApplication>
#include <QTest>
#include <memory>

#include "app/tilvane_app.hpp"
#include "i18n/i18n.hpp"
#include "widgets/theme.hpp"
#include "support/fixtures.hpp"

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

struct AppUnderTest {
    TempDir dir;
    std::unique_ptr<TilvaneApp> app;
    QWidget* window = nullptr;

    explicit AppUnderTest(const char* lang = "en") {
        current_lang = lang;
        APP_DIR = dir.path();
        OUTPUT_DIR = dir / "output";
        std::filesystem::create_directories(OUTPUT_DIR);
        app = std::make_unique<TilvaneApp>();
        window = app->build();
        window->show();
        (void)QTest::qWaitForWindowExposed(window);
        QTest::qWait(0);
    }
    ~AppUnderTest() {
        app.reset();
        current_lang = "en";
    }
};

// Runs a QtTest class with the window's theme, HOME pointed at a
// temporary folder (so saves land in a scratch Downloads).
template <typename Test>
int run_app_test(int argc, char** argv) {
    use_test_home();
    QApplication app(argc, argv);
    install_theme(app);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace tilvane::testing
