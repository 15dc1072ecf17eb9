// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/formats/file_kind.hpp"

#include <algorithm>

#include "engine/formats/gif/gif_reader.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// Compares exactly, case included, so callers pass an extension already in lower case.
template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view ext) {
    return std::find(set.begin(), set.end(), ext) != set.end();
}

}  // namespace

std::string_view media_kind_name(MediaKind kind) {
    switch (kind) {
        case MediaKind::still:
            return "image";
        case MediaKind::animated_gif:
            return "animated GIF";
        case MediaKind::video:
            break;
    }
    // Reached by `video`, and by a value outside the enumerators, so the function returns a name
    // on every path.
    return "video";
}

// Only the last extension counts, with its dot: "a.b.GIF" gives ".gif", while "clip" and a bare
// ".gif" give an empty string.
std::string lower_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

bool is_accepted_extension(std::string_view lower_ext) {
    return contains(ALL_EXTENSIONS, lower_ext);
}

std::optional<MediaKind> media_kind(const fs::path& path) {
    const std::string ext = lower_extension(path);
    if (!is_accepted_extension(ext)) return std::nullopt;
    // Only for ".gif" does the content decide; other kinds follow from the name alone.
    if (ext == ".gif") return is_animated_gif(path) ? MediaKind::animated_gif : MediaKind::still;
    return contains(VIDEO_EXTENSIONS, ext) ? MediaKind::video : MediaKind::still;
}

bool is_animated_gif(const fs::path& path) {
    try {
        return count_gif_frames(path, 2) > 1;
    } catch (...) {
        // A GIF whose frames cannot be counted is thus a still to media_kind(), not an error.
        return false;
    }
}

}  // namespace tilvane
