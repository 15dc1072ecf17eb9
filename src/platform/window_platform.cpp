// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/window_platform.hpp"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>
#include <QWidget>

#if defined(TILVANE_HAVE_DBUS)
#include <QDBusConnection>
#include <QDBusMessage>
#endif

namespace tilvane::platform {

void activate_window(QWidget* window) {
    if (!window) return;
    if (window->isMinimized()) window->showNormal();
    window->raise();
    window->activateWindow();
}

#if !defined(Q_OS_WIN)
namespace {

// Whether the desktop names a program that opens folders.
bool has_folder_handler() {
    QProcess query;
    query.setStandardErrorFile(QProcess::nullDevice());
    query.start("xdg-mime", {"query", "default", "inode/directory"});
    if (!query.waitForFinished(2000)) {
        query.kill();
        query.waitForFinished();
        return false;
    }
    return query.exitCode() == 0 && !query.readAllStandardOutput().trimmed().isEmpty();
}

}  // namespace
#endif

bool show_in_file_manager(const QString& file_path) {
    const QString native = QDir::toNativeSeparators(QFileInfo(file_path).absoluteFilePath());
#if defined(Q_OS_WIN)
    // Explorer takes "/select," and the path as one argument.
    return QProcess::startDetached("explorer.exe", {"/select," + native});
#else
#if defined(TILVANE_HAVE_DBUS)
    // The freedesktop file-manager interface selects the file.
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                       "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QUrl::fromLocalFile(native).toString()} << QString();
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
    if (reply.type() == QDBusMessage::ReplyMessage) return true;
#endif
    // openUrl hands the folder to xdg-open and reports only that it started;
    // without any program for folders nothing would open, silently.
    if (!has_folder_handler()) return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(native).absolutePath()));
#endif
}

bool needs_ascii_paths() {
#if defined(Q_OS_WIN)
    return true;
#else
    return false;
#endif
}

}  // namespace tilvane::platform
