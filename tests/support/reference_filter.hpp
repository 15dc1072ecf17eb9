// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <functional>
#include <string_view>

#include <opencv2/core.hpp>

#include "engine/filter/dot_color.hpp"
#include "engine/filter/palette.hpp"

namespace tilvane::testing {

// The filter's steps done literally at full resolution, in the documented
// order, with no shortcuts: the oracle for the fast filter.
// Each dot's colour from its cell as `mode` average or sample says, by
// the rule in words: the alpha-weighted mean (rounded half up) of the cell,
// or of its middle pixel(s).
cv::Mat pixelate_reference(const cv::Mat& image, int dot_size, std::string_view color_level,
                           int brightness, int contrast, int saturation, int hue_shift,
                           DotColor mode = DotColor::average);

// OKLab in double precision, straight from the published formulas.
std::array<double, 3> oklab_reference(cv::Vec3b bgr);

// Index of the palette colour nearest in OKLab, by trying every one.
int nearest_reference(const std::vector<cv::Vec3b>& colors, cv::Vec3b bgr);

// Error diffusion in its textbook form: one dot at a time, row by row, left
// to right, with the error in sixteenths (Floyd-Steinberg) or eighths
// (Atkinson) rounded as the filter does. `quantise` gives the colour a dot
// takes. Dots with alpha below 128 are left alone.
cv::Mat diffuse_reference(const cv::Mat& grid, Dither kernel,
                          const std::function<cv::Vec3b(cv::Vec3b)>& quantise);

}  // namespace tilvane::testing
