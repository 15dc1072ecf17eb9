// SPDX-License-Identifier: GPL-3.0-or-later
// Where the program finds its resources and keeps its working files.
#pragma once

#include <filesystem>
#include <string>

#include "tilvane/version.hpp"

namespace tilvane {

inline constexpr const char* APP_VERSION = TILVANE_VERSION.data();
// Folder of the program's own resources, and the working folder for
// previews and intermediate files (set by init_app_paths, UI thread, once).
extern std::filesystem::path APP_DIR;
extern std::filesystem::path OUTPUT_DIR;

// Finds APP_DIR beside the executable and makes OUTPUT_DIR, falling back to
// the user's cache folder when the resource folder cannot be written.
void init_app_paths();
// "output" beside the resources when that can be written, else a folder in
// the user's cache location; created in either case.
std::filesystem::path choose_output_dir(const std::filesystem::path& app_dir);

// Removes what earlier runs left in `dir`: files whose names start with
// "_preview_" or "_converting_". Nothing else is touched.
void remove_working_files(const std::filesystem::path& dir);

// A fresh name in OUTPUT_DIR for a working result: "_preview_<seconds>_<n><ext>".
std::filesystem::path new_preview_path(const std::string& ext);

}  // namespace tilvane
