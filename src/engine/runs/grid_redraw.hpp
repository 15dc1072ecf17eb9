// SPDX-License-Identifier: GPL-3.0-or-later
// Pictures redrawn on a found dot grid: the grid of a still or a clip, and its true dots through
// the filter.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/filter/grid_finder.hpp"
#include "engine/filter/pixelate.hpp"

namespace tilvane {

// The grid of a still (one frame), or one grid for a clip from an even
// sample of at most CLIP_SAMPLE_FRAMES of its frames. No value when there
// is none.
std::optional<DotGrid> find_frames_grid(const std::vector<cv::Mat>& frames);

struct GridRedraw {
    std::vector<cv::Mat> frames;
    std::shared_ptr<const Palette> palette;  // the one used, if any
};

// Each frame's true dots on `grid` (colours snapped), through the
// adjustments and the colour step of `settings` (one palette for all
// frames, adaptive colours chosen from all of them), at the size
// `settings.grid_scale` asks: N > 0, one N x N block per dot; 0, every dot
// redrawn flat on the grid at the picture's own size, or at
// `settings.output_size` when set (the grid stretched with the picture).
// The dot size is not read. Frames are of one size.
GridRedraw redraw_on_grid(const std::vector<cv::Mat>& frames, const DotGrid& grid,
                          const FilterSettings& settings);

// The file a redraw gives: a PNG (indexed with its palette) for one frame,
// else a looping GIF with these frame times in seconds.
std::vector<unsigned char> encode_redraw(const GridRedraw& redraw,
                                         const std::vector<double>& durations);

}  // namespace tilvane
