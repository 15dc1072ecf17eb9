// SPDX-License-Identifier: GPL-3.0-or-later
// Steady dots for moving pictures: a dot keeps its colour from one frame to
// the next while its cell holds still. Toolkit-free.
#pragma once

#include <opencv2/core.hpp>

#include "engine/filter/pixelate.hpp"
#include "engine/filter/steady.hpp"

namespace tilvane {

// The colour step of a clip's frames, taken in frame order. Each dot
// remembers the cell value that chose its colour; while the cell stays
// within the hold of that value (every channel, alpha too), the dot keeps
// its colour and takes no part in error diffusion, so noise and movement
// elsewhere cannot make it flicker. A dot whose cell moved further is
// reduced afresh and remembers its new value, so slow changes come through
// once they add up. A frame where most dots moved (a cut) starts afresh.
class SteadyDots {
  public:
    explicit SteadyDots(Steady mode);

    // Reduces one frame's adjusted dot grid in place, as reduce_dot_grid
    // does, holding still dots (all of them off).
    void reduce(cv::Mat& cells, const FilterSettings& settings);

    // Channel levels a cell may move (8-bit units) and still hold its dot.
    static int hold_of(Steady mode);

  private:
    int hold_;
    cv::Mat chosen_by_;  // the cell value that chose each dot's colour
    cv::Mat colours_;    // each dot's colour in the last frame
};

}  // namespace tilvane
