// SPDX-License-Identifier: GPL-3.0-or-later
// What kind of file this is: a still picture, an animated GIF or a video.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tilvane {

// The one answer to "what is this file" for every part of the program.
enum class MediaKind { still, animated_gif, video };

// "image", "animated GIF" or "video": the names the command line prints.
std::string_view media_kind_name(MediaKind kind);

// True for an animated GIF or a video.
inline bool is_moving(MediaKind kind) {
    return kind != MediaKind::still;
}

inline constexpr std::array<std::string_view, 6> IMAGE_EXTENSIONS = {".bmp", ".gif", ".jpeg",
                                                                     ".jpg", ".png", ".webp"};
inline constexpr std::array<std::string_view, 7> VIDEO_EXTENSIONS = {".avi", ".gif", ".m4v", ".mkv",
                                                                     ".mov", ".mp4", ".webm"};
inline constexpr std::array<std::string_view, 12> ALL_EXTENSIONS = {
    ".avi", ".bmp", ".gif", ".jpeg", ".jpg",  ".m4v",
    ".mkv", ".mov", ".mp4", ".png",  ".webm", ".webp"};

// The last extension of the file name, lower-cased, with its dot; empty when
// the name has none.
std::string lower_extension(const std::filesystem::path& path);

bool is_accepted_extension(std::string_view lower_ext);

// The kind by the name, and for a GIF by its first two frames (read from the
// file's start, never the whole file); no value for a name the program does
// not take. Never throws.
std::optional<MediaKind> media_kind(const std::filesystem::path& path);

// True when the file is a GIF with more than one frame. Never throws.
bool is_animated_gif(const std::filesystem::path& path);

}  // namespace tilvane
