// SPDX-License-Identifier: GPL-3.0-or-later
// PNG decoding and encoding through libpng, indexed when a palette allows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/filter/palette.hpp"

namespace tilvane {

// Decodes a PNG held in memory: BGRA when it has an alpha channel or a
// transparent colour or index (grey files included), else BGR; 16-bit
// samples come down to 8 bits. No value when libpng cannot read it.
std::optional<cv::Mat> decode_png(const std::vector<unsigned char>& bytes);

// Width and height from the header alone.
std::optional<cv::Size> png_header_size(const std::vector<unsigned char>& bytes);

// Encodes 8-bit BGR or BGRA as PNG (RGB or RGBA in the file).
std::vector<unsigned char> encode_png(const cv::Mat& image);

// Encodes a picture drawn from a palette as an indexed PNG, losslessly: the
// colour table holds the palette's colours in their order (those the
// picture uses, when all of them leave no room), then one entry for each
// other value of a pixel that is not fully opaque, with a tRNS chunk when
// there is one. Falls back to encode_png(image) when an opaque pixel's
// colour is not in the palette or the entries would be more than 256.
std::vector<unsigned char> encode_png(const cv::Mat& image, const Palette& palette);

}  // namespace tilvane
