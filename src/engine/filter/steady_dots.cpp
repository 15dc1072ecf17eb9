// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/filter/steady_dots.hpp"

#include <cstdlib>

namespace tilvane {

namespace {

// A frame where more than this share of the dots moved is a new scene.
constexpr double SCENE_CUT_SHARE = 0.6;

}  // namespace

SteadyDots::SteadyDots(Steady mode) : hold_(hold_of(mode)) {}

// A 3 x 3 cell's average in a compressed clip wanders by a few levels where
// nothing moves; 6 holds still parts of real clips (flicker of still dots
// under half a percent) while a change of 7 levels comes through.
int SteadyDots::hold_of(Steady mode) {
    switch (mode) {
        case Steady::off:
            return -1;
        case Steady::normal:
            return 6;
        case Steady::strong:
            return 10;
    }
    return -1;
}

void SteadyDots::reduce(cv::Mat& cells, const FilterSettings& settings) {
    const bool fresh = hold_ < 0 || colours_.empty() || colours_.size() != cells.size() ||
                       colours_.type() != cells.type();
    cv::Mat held;
    if (!fresh) {
        held.create(cells.size(), CV_8UC1);
        const int cn = cells.channels();
        long long moved = 0;
        for (int y = 0; y < cells.rows; ++y) {
            const uchar* now = cells.ptr<uchar>(y);
            const uchar* was = chosen_by_.ptr<uchar>(y);
            uchar* h = held.ptr<uchar>(y);
            for (int x = 0; x < cells.cols * cn; x += cn) {
                bool still = true;
                for (int c = 0; c < cn; ++c)
                    still = still && std::abs(now[x + c] - was[x + c]) <= hold_;
                h[x / cn] = still ? 255 : 0;
                moved += still ? 0 : 1;
            }
        }
        if (static_cast<double>(moved) > SCENE_CUT_SHARE * static_cast<double>(cells.total()))
            held.release();
    }
    if (held.empty()) {
        chosen_by_ = cells.clone();
    } else {
        // Moved dots remember their new value; held ones take their colour.
        const cv::Mat moved = held == 0;
        cells.copyTo(chosen_by_, moved);
        colours_.copyTo(cells, held);
    }
    reduce_dot_grid(cells, settings, held);
    if (hold_ >= 0) cells.copyTo(colours_);
}

}  // namespace tilvane
