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

// Index of the palette colour nearest in OKLab (or by CIEDE2000), by trying
// every one; ties go to the lower index.
int nearest_reference(const std::vector<cv::Vec3b>& colors, cv::Vec3b bgr, bool ciede2000 = false);

// The level of an 8-bit value for divisor d: round(255 / d) equal steps
// from 0 to 255 (at least one), the nearest one taken, a tie upwards.
int level_reference(int v, int d);

// Error diffusion in its textbook form, in linear light: one dot at a time,
// rows alternately left to right and right to left (the kernel mirrored),
// the whole picture's error kept at once. A dot's light is held to the
// channel ranges [lowest, highest], its error added, and that held to the
// ranges widened by half on each side, each hold keeping the luminance where
// the ranges allow; `quantise` gives the colour taken by the 8-bit
// colour nearest to that in linear light; the error passed on is the wanted
// light less the taken colour's. Dots with alpha below 128 are left alone.
cv::Mat diffuse_reference(const cv::Mat& grid, Dither kernel,
                          const std::function<cv::Vec3b(cv::Vec3b)>& quantise, cv::Vec3b lowest,
                          cv::Vec3b highest);

}  // namespace tilvane::testing
