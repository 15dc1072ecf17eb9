// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/platform.hpp"

#include <QDir>
#include <QLocale>
#include <QStandardPaths>

namespace tilvane::platform {

std::string locale_name() {
    return QLocale::system().name().toStdString();
}

std::filesystem::path fonts_folder() {
    // Set for tests and for installs that carry their own fonts.
    const QByteArray custom = qgetenv("TILVANE_FONTS_DIR");
    if (!custom.isEmpty()) return std::filesystem::path(custom.toStdString());
#ifdef Q_OS_WIN
    return std::filesystem::path("C:/Windows/Fonts");
#else
    return {};
#endif
}

std::filesystem::path downloads_folder() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (dir.isEmpty()) dir = QDir::home().filePath("Downloads");
    return std::filesystem::path(dir.toStdString());
}

}  // namespace tilvane::platform

namespace tilvane::platform {

bool create_desktop_shortcut() {
    // The installed desktop entry (share/applications) is the shortcut on
    // freedesktop systems.
    return false;
}

}  // namespace tilvane::platform
