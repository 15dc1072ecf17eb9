// SPDX-License-Identifier: GPL-3.0-or-later
// The dot grid of a picture: one pixel per dot, its colour chosen from the
// pixels of its cell. Toolkit-free.
#pragma once

#include <opencv2/core.hpp>

#include "engine/filter/dot_color.hpp"

namespace tilvane {

// Cells are dot x dot pixels laid from the top left corner; where a side is
// no multiple of the dot size, the last column or row of cells is partial.
// A picture smaller than one dot, or dot size 1, is not cut into cells:
// it is its own grid.
cv::Size cell_grid_size(cv::Size picture, int dot_size);

// Whether `cell_grid_size` cuts the picture into cells.
bool cut_into_cells(cv::Size picture, int dot_size);

// One pixel per cell of `image` (8-bit BGR or BGRA; never written). Colour
// is weighted by alpha in every mode, so the colour hidden under
// transparent pixels never reaches a dot. A dot's alpha is the cell's mean
// alpha (`average`, `sample`) or that of the side or cluster whose colour
// it takes (`crisp`, `dominant`). Deterministic and re-entrant; cell rows
// run in parallel.
cv::Mat cell_colors(const cv::Mat& image, int dot_size, DotColor mode);

}  // namespace tilvane
