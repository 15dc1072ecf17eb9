// SPDX-License-Identifier: GPL-3.0-or-later
// The one seam to the operating system. Everything the program needs from the
// desktop it is running on goes through here, one implementation per system.
#pragma once

#include <filesystem>
#include <string>

namespace tilvane::platform {

// The user's locale as "ll_CC" (or the system's long form), no encoding.
std::string locale_name();

// The folder searched for the window's font files; empty where the system
// has no such folder (Qt's own font fallback then draws every script).
std::filesystem::path fonts_folder();

// The user's Downloads folder (it may not exist yet).
std::filesystem::path downloads_folder();

}  // namespace tilvane::platform

namespace tilvane::platform {

// A desktop shortcut to the program where the system wants one made by the
// program itself (Windows); elsewhere the package's desktop entry serves and
// this does nothing. Returns whether a shortcut was made.
bool create_desktop_shortcut();

}  // namespace tilvane::platform
