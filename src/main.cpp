// SPDX-License-Identifier: GPL-3.0-or-later
// Tilvane: pixel art from pictures, animated GIFs and videos.
#include <QApplication>
#include <QFont>
#include <QPixmap>
#include <QSplashScreen>

#include "app/app_paths.hpp"
#include "app/diagnostic_log.hpp"
#include "app/main_window.hpp"
#include "app/model/settings_store.hpp"
#include "engine/runs/video_conversion.hpp"
#include "i18n/i18n.hpp"
#include "platform/platform.hpp"
#include "widgets/theme.hpp"

int main(int argc, char** argv) {
    using namespace tilvane;
    // OpenCV reads its OpenCL device choice when it first starts OpenCL.
    qputenv("OPENCV_OPENCL_DEVICE", ":GPU:1");
    // OpenCV's own ceiling on decoded pictures (it reads this once, lazily).
    if (!qEnvironmentVariableIsSet("OPENCV_IO_MAX_IMAGE_PIXELS"))
        qputenv("OPENCV_IO_MAX_IMAGE_PIXELS", "268435456");
    QApplication app(argc, argv);
    // From here on what Qt and the libraries say goes to the log, not the
    // terminal the window was started from.
    const DiagnosticLog log(DiagnosticLog::default_file());
    QApplication::setApplicationName("Tilvane");
    QApplication::setApplicationVersion(APP_VERSION);
    QApplication::setDesktopFileName("tilvane");
    install_theme(app);

    init_app_paths();
    QSplashScreen* splash = nullptr;
    const QPixmap logo(QString::fromStdString((APP_DIR / "dot_icon.png").string()));
    if (!logo.isNull()) {
        splash =
            new QSplashScreen(logo.scaled(256, 256, Qt::KeepAspectRatio, Qt::FastTransformation));
        splash->show();
        app.processEvents();
    }

    FONT_PATH = find_multilang_font();
    if (!FONT_PATH.empty()) app.setFont(font_for(FONT_PATH, 14));
    current_lang = detect_system_language();
    if (const auto chosen = SettingsStore().language()) current_lang = *chosen;
    current_font = find_font_for_lang(current_lang);
    enable_opencl();
    remove_working_files(OUTPUT_DIR);
    // Desktop entries come with the installed package on Linux; only the
    // Windows build makes a shortcut itself.
    platform::create_desktop_shortcut();

    MainWindow window;
    window.show();
    if (splash) {
        splash->finish(&window);
        delete splash;
    }
    // Files named on the command line, as a file manager's "Open with" gives them.
    window.open_command_line(QApplication::arguments().mid(1));
    return app.exec();
}
