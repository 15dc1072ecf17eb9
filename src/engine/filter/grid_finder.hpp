// SPDX-License-Identifier: GPL-3.0-or-later
// The dot grid of enlarged, resized or compressed pixel art, found and its true dots read back.
#pragma once

#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace tilvane {

// One axis of a found grid, in pixels of the picture.
struct GridAxis {
    double pitch = 0;  // dot edge, fractional (6.8)
    double phase = 0;  // where the first whole dot starts, 0 <= phase < pitch
    // Where the first dot taken starts: `phase`, or `phase - pitch` when
    // at least half of the dot cut by the picture's edge shows.
    double origin = 0;
    int dots = 0;  // dots taken: whole ones and cut ones at least half shown
    bool operator==(const GridAxis&) const = default;
};

struct DotGrid {
    GridAxis x, y;
    double confidence = 0;  // 0-1: how much of the edges the grid explains
    bool operator==(const DotGrid&) const = default;
};

// Least confidence of an accepted grid, and the largest difference of the
// two pitches (relative) that still counts as square dots.
inline constexpr double MIN_GRID_CONFIDENCE = 0.22;
// Dots are flat: the spread of the pixels within dots' central halves may
// reach this share of the steps between neighbouring dots (compression and
// noise stay below it; a photo's compression blocks hold shading and pass
// it).
inline constexpr double MAX_DOT_SPREAD = 0.17;
inline constexpr double MAX_PITCH_MISMATCH = 0.01;
// Dots an axis needs at least, and the smallest pitch read (two pixels: a
// finer grid cannot be told from the pixels' own).
inline constexpr int MIN_GRID_DOTS = 6;
inline constexpr double MIN_GRID_PITCH = 2.0;

// The axis of dots `pitch` apart (at least MIN_GRID_PITCH) starting at
// `phase` (taken modulo the pitch) over a side of `length` pixels: its
// origin and the dots taken, as the finder counts them (at least one).
GridAxis grid_axis(double pitch, double phase, int length);

// The dot grid of an 8-bit BGR or BGRA picture (never written), from the
// spectrum of its edges along each axis; no value for a picture without a
// regular grid of square dots (photos, noise, flat pictures, too few dots).
// Re-entrant; rows are read in parallel.
std::optional<DotGrid> find_dot_grid(const cv::Mat& image);

// One grid for the frames of a clip (all of the first frame's size; others
// are passed over), so every frame keeps the same dots.
std::optional<DotGrid> find_clip_grid(const std::vector<cv::Mat>& frames);

// Colours closer than this (CIEDE2000) become one when snapping.
inline constexpr double SNAP_STEP = 4.0;

// One pixel per dot of `grid` (dots.x wide, dots.y high), with the
// picture's channels. A dot takes the dominant colour of its cell's central
// half, away from the blur at the cell's borders; its alpha is 255 or 0 by
// the majority there. With `snap`, colours closer than SNAP_STEP to a more
// used one join it, and each such group is drawn with its mean, so
// compression noise does not split one colour into many.
cv::Mat resample_to_grid(const cv::Mat& image, const DotGrid& grid, bool snap = true);

// The dots drawn back flat at the picture's size on the grid they came
// from; pixels outside the dots taken repeat the nearest dot.
cv::Mat draw_on_grid(const cv::Mat& dots, const DotGrid& grid, cv::Size size);

}  // namespace tilvane
