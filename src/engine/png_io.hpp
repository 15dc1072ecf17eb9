// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tilvane {

// Decodes a PNG held in memory: BGRA when it has an alpha channel or a
// transparent colour or index (grey files included), else BGR; 16-bit
// samples come down to 8 bits. No value when libpng cannot read it.
std::optional<cv::Mat> decode_png(const std::vector<unsigned char>& bytes);

// Width and height from the header alone.
std::optional<cv::Size> png_header_size(const std::vector<unsigned char>& bytes);

// Encodes 8-bit BGR or BGRA as PNG (RGB or RGBA in the file).
std::vector<unsigned char> encode_png(const cv::Mat& image);

}  // namespace tilvane
