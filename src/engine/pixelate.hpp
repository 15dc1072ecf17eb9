// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace tilvane {

// Target width and height of the output sizing; no value keeps the size.
struct OutputSize {
    int width = 0;
    int height = 0;
    bool operator==(const OutputSize&) const = default;
};

inline constexpr std::string_view DEFAULT_COLOR_LEVEL = "color_standard";

// Divisor of the colour reduction for a colour-level token; no value for
// "color_original". Unknown tokens and malformed custom values give 17.
std::optional<int> color_level_divisor(std::string_view color_level);

// Pixel-art filter: down-scale to the dot grid, then brightness, contrast,
// saturation and hue, then the colour reduction as the last colour step, then
// the enlargement back to full size. Alpha is resampled, never reduced.
// `image` is 8-bit BGR or BGRA and is never written; the result has the
// input's size and channel count. Re-entrant.
cv::Mat pixelate_image(const cv::Mat& image, int dot_size,
                       std::string_view color_level = DEFAULT_COLOR_LEVEL, int brightness = 0,
                       int contrast = 0, int saturation = 0, int hue_shift = 0);

// The pixel-art settings of one conversion, with the window's defaults.
struct FilterSettings {
    int dot_size = 3;
    std::string color_level{DEFAULT_COLOR_LEVEL};
    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    int hue_shift = 0;
    std::optional<OutputSize> output_size;
};

// One frame's work for the parallel pipelines: filter, then size.
struct FrameJob {
    cv::Mat frame;
    FilterSettings settings;
};

cv::Mat process_frame(const FrameJob& job);

}  // namespace tilvane
