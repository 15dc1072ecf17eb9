// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/pixelate.hpp"

namespace tilvane {

enum class FileType { image, video };

// "image" or "video", the names the rest of the program shows and compares.
std::string_view file_type_name(FileType type);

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

// Still image, moving picture (animated GIFs included), or unsupported.
std::optional<FileType> get_file_type(const std::filesystem::path& path);

// True when the file is a GIF with more than one frame. Never throws.
bool is_animated_gif(const std::filesystem::path& path);

// Largest picture the loaders accept, in pixels; larger headers are refused
// before any pixel memory is taken.
inline constexpr std::int64_t MAX_IMAGE_PIXELS = std::int64_t{1} << 28;

// Reads a still image as 8-bit BGR, or BGRA when the file carries
// transparency. No value when the file cannot be read as a picture.
std::optional<cv::Mat> load_image(const std::filesystem::path& path);
enum class ImageFormat { unknown, png, jpeg, gif, bmp, webp };
// The picture format by the file's first bytes.
ImageFormat sniff_image_format(const std::vector<unsigned char>& bytes);

// The same for bytes held in memory, given the lower-cased extension.
std::optional<cv::Mat> load_image_bytes(const std::vector<unsigned char>& bytes,
                                        std::string_view ext);

// Any OpenCV matrix as 8-bit BGR or BGRA: grey becomes BGR, grey with alpha
// becomes BGRA, 16-bit and float samples are scaled to 8 bits.
cv::Mat to_bgr8(const cv::Mat& image);

// Output sizing: scale to cover the target (area averaging when shrinking,
// Lanczos when enlarging), then cut the centre. A target side below 1 is
// raised to 1. The picture itself comes back when nothing changes.
cv::Mat resize_to_output(const cv::Mat& image, const std::optional<OutputSize>& output_size);

}  // namespace tilvane
