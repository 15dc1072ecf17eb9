// SPDX-License-Identifier: GPL-3.0-or-later
// The last colour step of the filter, on the dot grid: every dot becomes one
// palette colour or one level per channel, with or without dithering.
// Toolkit-free.
#pragma once

#include <opencv2/core.hpp>

#include "engine/filter/color_lookup.hpp"
#include "engine/filter/palette.hpp"

namespace tilvane {

// Dots whose alpha is below this are transparent: they take no colour and
// neither give nor take diffused error.
inline constexpr int TRANSPARENT_BELOW = 128;

// `grid` is 8-bit BGR or BGRA and is changed in place; alpha is kept.
// Every dithering keeps the dots' light on average, in linear light.
// Ordered dithering mixes two colours per dot by a threshold that depends
// only on its place on the grid, so it is the stable choice for moving
// pictures; error diffusion runs one dot after another, rows alternating in
// direction, and gives the same result on any number of threads.
// `held` (8-bit, the grid's size, optional): dots set there keep the colour
// they have and take no part in error diffusion (see SteadyDots).
void reduce_to_palette(cv::Mat& grid, const PaletteLookup& lookup, Dither dither,
                       const cv::Mat& held = {});

// Levels of divisor `d` (2-255): round(255 / d) equal steps from 0 to 255
// (at least one), each channel to its nearest level. Dithering works per
// channel on the same levels: the ordered threshold spans one step in linear
// light, and the diffused error is the distance to the chosen level.
void reduce_to_levels(cv::Mat& grid, int d, Dither dither, const cv::Mat& held = {});

// The level each 8-bit channel value takes for divisor `d` without
// dithering, as a 1 x 256 8-bit table.
cv::Mat level_table(int d);

}  // namespace tilvane
