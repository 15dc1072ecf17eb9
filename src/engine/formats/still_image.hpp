// SPDX-License-Identifier: GPL-3.0-or-later
// Still pictures read from files or memory as 8-bit BGR or BGRA.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/formats/limits.hpp"

namespace tilvane {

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

}  // namespace tilvane
