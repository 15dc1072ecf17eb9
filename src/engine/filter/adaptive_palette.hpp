// SPDX-License-Identifier: GPL-3.0-or-later
// Colours chosen by libimagequant, the one place that calls it: palettes
// for pictures, and colours for counted colours. Toolkit-free.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/filter/palette.hpp"

namespace tilvane {

// A palette of at most `colors` colours (clamped to 2-256) that serves all
// of `grids` together: 8-bit BGR or BGRA pictures, usually dot grids.
// Dots with alpha below 128 take no part. Fewer colours come back when the
// grids hold fewer; no palette (null) when no dot is opaque. Throws
// std::runtime_error when the quantiser fails.
std::shared_ptr<const Palette> adaptive_palette(const std::vector<cv::Mat>& grids, int colors);

// A colour (BGR) and how many pixels hold it.
struct ColourCount {
    cv::Vec3b color;
    std::uint32_t count = 0;
};

// At most `colors` colours (clamped to 2-256) that serve `counts` together,
// each colour weighed by its count, as libimagequant chooses them; fewer
// when fewer serve as well, none for no counts. The colours come as chosen,
// not moved onto counted ones, and the same counts give the same colours
// whatever their order. Throws std::runtime_error when the quantiser fails.
std::vector<cv::Vec3b> quantised_colours(std::vector<ColourCount> counts, int colors);

}  // namespace tilvane
