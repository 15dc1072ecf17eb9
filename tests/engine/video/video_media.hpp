// SPDX-License-Identifier: GPL-3.0-or-later
// Where the video tests find the clips the build makes for them.
#pragma once

#include <filesystem>

namespace tilvane {

inline std::filesystem::path media(const char* name) {
    return std::filesystem::path(TILVANE_MEDIA_DIR) / name;
}

}  // namespace tilvane
