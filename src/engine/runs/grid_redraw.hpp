// SPDX-License-Identifier: GPL-3.0-or-later
// Pictures redrawn on a found dot grid: the grid of a still or a clip, and its true dots through
// the filter.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/filter/grid_finder.hpp"
#include "engine/filter/pixelate.hpp"

namespace tilvane {

namespace av {
class VideoReader;
}

// The grid of a still (one frame), or one grid for a clip from an even
// sample of at most CLIP_SAMPLE_FRAMES of its frames. No value when there
// is none.
std::optional<DotGrid> find_frames_grid(const std::vector<cv::Mat>& frames);

// One grid for a video, from a sample of at most CLIP_SAMPLE_FRAMES of its
// pictures (see sample_video) within the first `seconds` (all of it with no
// value), as they are shown (upright). No value when there is none or when
// `stop` said so. Leaves `reader` at its start.
std::optional<DotGrid> find_video_grid(av::VideoReader& reader, std::optional<double> seconds,
                                       const std::function<bool()>& stop = {});

// A frame's true dots on `grid` (colours snapped), each drawn as 2 x 2
// pixels, and the filter settings that take each of them as one cell (dot
// size 2, one pixel per dot out): the filter's adjustments and colour step
// then reach every dot unchanged. Frame by frame, for runs that stream.
cv::Mat doubled_true_dots(const cv::Mat& frame, const DotGrid& grid);
FilterSettings true_dots_filter(FilterSettings settings);

// Filtered true dots (one pixel each) drawn flat at `size` over a picture of
// `source` pixels: on the grid stretched from one to the other.
cv::Mat dots_at_size(const cv::Mat& dots, const DotGrid& grid, cv::Size source, cv::Size size);

// The palette a redraw on `grid` chooses for adaptive colours (null when
// `settings` take levels or give a palette of their own).
std::shared_ptr<const Palette> redraw_palette(const std::vector<cv::Mat>& frames,
                                              const DotGrid& grid, const FilterSettings& settings);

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
