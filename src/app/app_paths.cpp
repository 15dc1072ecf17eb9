// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/app_paths.hpp"

#include <atomic>
#include <chrono>
#include <fstream>

#include <QCoreApplication>
#include <QStandardPaths>

namespace tilvane {

namespace fs = std::filesystem;

// Decides where the program finds its resources and keeps its working files, and handles the
// naming and removal of those files. init_app_paths fills both globals, the resource folder first,
// because choose_output_dir tries that folder's "output" before the user's cache. new_preview_path
// builds on OUTPUT_DIR, so it must run after init_app_paths.
fs::path APP_DIR;
fs::path OUTPUT_DIR;

namespace {

// Tests by writing a real probe file, since a folder that exists may still refuse new files. A
// failed create_directories shows up in the is_directory check.
bool writable_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) return false;
    const fs::path probe = dir / ".tilvane-write-test";
    {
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
    // Stays the answer when no candidate holds dot_icon.png.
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
    writable_folder(cache);
    return cache;
}

void remove_working_files(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        // rfind with position 0 matches only at the start, so "my_preview_1.gif" is kept.
        if (name.rfind("_preview_", 0) != 0 && name.rfind("_converting_", 0) != 0) continue;
        std::error_code rm;
        // Removing a link deletes the link itself, not the file it points to.
        if (it->is_regular_file(rm) || it->is_symlink(rm)) fs::remove(it->path(), rm);
    }
}

fs::path new_preview_path(const std::string& ext) {
    // Keeps names apart when several are made within one second.
    static std::atomic<unsigned> counter{0};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    return OUTPUT_DIR /
           ("_preview_" + std::to_string(seconds) + "_" + std::to_string(counter++) + ext);
}

}  // namespace tilvane
