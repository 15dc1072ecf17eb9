// SPDX-License-Identifier: GPL-3.0-or-later
#include <chrono>
#include <cmath>
#include <fstream>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QSizePolicy>
#include <QStandardPaths>

#include "app/tilvane_app.hpp"
#include "platform/platform.hpp"

namespace tilvane {

namespace fs = std::filesystem;

// Sets up the folders the program works in, clears its leftover working files, and holds small
// helpers for painting, opacity and time texts. init_app_paths must run before OUTPUT_DIR is used,
// as it finds the resources first and derives the working folder from them.
fs::path APP_DIR;
fs::path OUTPUT_DIR;

namespace {

// Finds out by really creating a file, since permission bits alone do not settle whether a write
// will succeed. The folder is created on the way if it is missing.
bool writable_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) return false;
    const fs::path probe = dir / ".tilvane-write-test";
    {
        // The inner block closes the file before it is removed; Windows refuses to delete a file
        // that is still open.
        std::ofstream out(probe);
        if (!out) return false;
    }
    fs::remove(probe, ec);
    return true;
}

}  // namespace

void init_app_paths() {
    const fs::path exe_dir = QCoreApplication::applicationDirPath().toStdString();
    std::error_code ec;
    // The executable's own folder stands unless a candidate holds dot_icon.png. The first match
    // wins, so the share folder goes before resources.
    APP_DIR = exe_dir;
    for (const fs::path& candidate :
         {exe_dir / ".." / "share" / "tilvane", exe_dir / "resources"}) {
        if (fs::exists(candidate / "dot_icon.png", ec)) {
            APP_DIR = fs::weakly_canonical(candidate, ec);
            break;
        }
    }
    OUTPUT_DIR = choose_output_dir(APP_DIR);
}

fs::path choose_output_dir(const fs::path& app_dir) {
    const fs::path beside = app_dir / "output";
    if (writable_folder(beside)) return beside;
    // An installed program cannot write beside its resources: work in the
    // user's cache folder instead.
    const fs::path cache =
        fs::path(QStandardPaths::writableLocation(QStandardPaths::CacheLocation).toStdString()) /
        "output";
    // Called to create the folder; the path is returned even if that fails, as there is no further
    // fallback.
    writable_folder(cache);
    return cache;
}

long long unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void TilvaneApp::_cleanup_temp_files() {
    std::error_code ec;
    if (!fs::is_directory(OUTPUT_DIR, ec)) return;
    fs::directory_iterator it(OUTPUT_DIR, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        // rfind with position 0 tests for a prefix, so other files in the folder are kept.
        if (name.rfind("_preview_", 0) != 0 && name.rfind("_converting_", 0) != 0) continue;
        std::error_code rm;
        // A link is removed itself, not its target, and folders stay. A failed removal goes into
        // its own error code and does not stop the loop.
        if (it->is_regular_file(rm) || it->is_symlink(rm)) fs::remove(it->path(), rm);
    }
}

void TilvaneApp::_create_desktop_shortcut() {
    // Desktop entries come with the installed package on Linux; only the
    // Windows build makes a shortcut itself.
    platform::create_desktop_shortcut();
}

void MainWindow::closeEvent(QCloseEvent* e) {
    Q_EMIT closing();
    e->accept();
}

void PanelWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(C_PANEL);
    p.drawRoundedRect(rect(), 10, 10);
}

void set_opacity(QWidget* w, double opacity) {
    // The value is kept as a property so that opacity_of can return it; a widget that never got
    // one counts as fully opaque.
    w->setProperty("tilvane_opacity", opacity);
    QSizePolicy policy = w->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    w->setSizePolicy(policy);
    if (opacity <= 0) {
        w->hide();
        return;
    }
    if (opacity < 1) {
        auto* effect = new QGraphicsOpacityEffect(w);
        effect->setOpacity(opacity);
        // The widget takes ownership of the effect and deletes the one it had before.
        w->setGraphicsEffect(effect);
    } else {
        w->setGraphicsEffect(nullptr);
    }
    w->show();
}

double opacity_of(const QWidget* w) {
    const QVariant v = w->property("tilvane_opacity");
    return v.isValid() ? v.toDouble() : 1.0;
}

QString format_time(double seconds) {
    // Negative times count as 0 and fractions are dropped: 75.9 gives "1:15". There is no hour
    // part, so 3600 gives "60:00".
    const long long s = static_cast<long long>(std::max(0.0, seconds));
    return QString("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QChar('0'));
}

}  // namespace tilvane
