// SPDX-License-Identifier: GPL-3.0-or-later
// The pixel-art filter on one picture, and one frame's work for the pipelines.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/filter/dot_color.hpp"
#include "engine/filter/output_size.hpp"
#include "engine/filter/palette.hpp"
#include "engine/filter/steady.hpp"

namespace tilvane {

inline constexpr std::string_view DEFAULT_COLOR_LEVEL = "color_standard";

// Divisor of the colour reduction for a colour-level token; no value for
// "color_original". Unknown tokens and malformed custom values give 17.
std::optional<int> color_level_divisor(std::string_view color_level);

// Pixel-art filter: one colour per dot from its cell of pixels (the
// average; see FilterSettings::dot_color for the others), then brightness,
// contrast, saturation and hue, then the colour reduction as the last
// colour step, then the enlargement back to full size in whole dots of
// dot x dot pixels (partial at the right and bottom edges where a side is
// no multiple of the dot size). Alpha is the cell's, never reduced.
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
    // Set: dots take this palette's colours (nearest in OKLab) instead of
    // channel levels; `color_level` is then not used.
    std::shared_ptr<const Palette> palette;
    // 2-256 with no palette set: a palette of that many colours chosen from
    // the picture's adjusted dot grid (see with_clip_palette for clips).
    int adaptive_colors = 0;
    // With a palette or adaptive colours, and with channel levels too
    // (nothing to dither with "color_original").
    Dither dither = Dither::none;
    // 0: the picture at full size (or at `output_size`). N > 0: the dot grid
    // itself, each dot N x N pixels; not combined with `output_size`.
    int grid_scale = 0;
    // For encoders that need even sides (4:2:0 video): an odd grid side gets
    // its last column or row of dots repeated; a sized picture loses its odd
    // last pixel column or row; no side goes below 2.
    bool even_sides = false;
    // How each dot's colour comes from its cell's pixels.
    DotColor dot_color = DotColor::average;
    // For moving pictures only: how firmly dots hold still from frame to
    // frame (see SteadyDots). A single picture or frame never reads it.
    Steady steady = Steady::normal;
    // Palettes are the same when they are one object.
    bool operator==(const FilterSettings&) const = default;
};

// Pixels per dot of the dot-grid output: 1-32.
inline constexpr int MAX_GRID_SCALE = 32;

// The whole filter with these settings, all but the output size.
// `color_level` and the adjustments work as in the form above; a palette or
// adaptive colours replace the levels as the last colour step.
cv::Mat pixelate_image(const cv::Mat& image, const FilterSettings& settings);

// The dot grid after the adjustments and before the colour reduction: one
// pixel per dot, holding the colour the dot takes from its cell in the
// adjusted picture (alpha as the cell gives it; see dot_cells.hpp). A picture smaller than one dot,
// or dot size 1, gives a copy of the picture.
cv::Mat adjusted_dot_grid(const cv::Mat& image, const FilterSettings& settings);

// Frames of a clip sampled for its palette: at most this many, evenly
// spread.
inline constexpr size_t CLIP_SAMPLE_FRAMES = 16;

// The palette that serves a whole clip, so that colours never flicker from
// frame to frame: chosen from the adjusted dot grids of a sample of the
// frames (8-bit BGR or BGRA). Returns the settings with `palette` set when
// adaptive colours are asked and no palette is set (unless no dot of the
// sample is opaque), else the settings as given.
FilterSettings with_clip_palette(FilterSettings settings, const std::vector<cv::Mat>& frames);

// One frame's work for the parallel pipelines. With an output size the
// source is first fitted to it (cover, centre cut; area shrinking, Lanczos
// enlarging) and then pixelated there, so dots are squares of the dot size
// in output pixels: the grid is laid over whole dots covering the size and
// only the dots at the cut edges are partial. With a grid scale, the dot
// grid is enlarged by nearest neighbour instead of the full size.
struct FrameJob {
    cv::Mat frame;
    FilterSettings settings;
};

cv::Mat process_frame(const FrameJob& job);

// A frame's work in three steps, for pipelines that take the colour step in
// frame order (see SteadyDots): grid_frame and finish_frame stand alone per
// frame; reduce_dot_grid (the colour step) between them. Without held dots
// the three give what process_frame gives.
struct GriddedFrame {
    // The adjusted dot grid, not yet reduced; empty when the picture is not
    // pixelated (dot size 1, or smaller than one dot).
    cv::Mat cells;
    // The picture the dots are laid over (the source, or the source fitted
    // to whole dots covering the output size); shared, never written.
    cv::Mat picture;
    cv::Size source;
};

GriddedFrame grid_frame(const FrameJob& job);

// The last colour step on an adjusted dot grid: levels, palette or adaptive
// colours, dithered as the settings say. `held` as in reduce_to_palette.
void reduce_dot_grid(cv::Mat& cells, const FilterSettings& settings, const cv::Mat& held = {});

cv::Mat finish_frame(const GriddedFrame& frame, const FilterSettings& settings);

// The size process_frame gives for a source of this size.
cv::Size output_frame_size(cv::Size source, const FilterSettings& settings);

// A still's picture kept as its dot grid, which is ready long before the
// full-size picture: process_frame's picture is `cells` enlarged to squares
// of `dot` pixels, the first one's top-left at -offset, cut to `size`
// (partial dots at the right and bottom; all round where a sized picture is
// cut from the middle of whole dots). Where the grid would save nothing
// (dot size 1, even sides), `cells` is the full-size picture and `dot` 1.
struct DotPicture {
    cv::Mat cells;
    int dot = 1;
    cv::Point offset;
    cv::Size size;
};

DotPicture dot_picture(const FrameJob& job);

// A frame's dot picture from its grid after the colour step (cells not
// empty), even sides included: where `size` reaches past the last whole
// dot, that dot repeats, as process_frame repeats it.
DotPicture dot_picture(GriddedFrame frame, const FilterSettings& settings);

// The full-size picture: what process_frame gives for the same job.
cv::Mat enlarge_dots(const DotPicture& dots);

}  // namespace tilvane
