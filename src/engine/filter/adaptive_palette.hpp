// SPDX-License-Identifier: GPL-3.0-or-later
// Palettes chosen from pictures by libimagequant. Toolkit-free.
#pragma once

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

}  // namespace tilvane
