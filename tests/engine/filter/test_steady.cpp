// SPDX-License-Identifier: GPL-3.0-or-later
// Steady dots: still parts of a clip keep their colours, moving parts and
// cuts do not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "engine/filter/pixelate.hpp"
#include "engine/filter/steady_dots.hpp"
#include "support/fixtures.hpp"

namespace tilvane {
namespace {

FilterSettings with_palette(const char* name, Dither dither) {
    FilterSettings s;
    s.palette = find_builtin_palette(name);
    s.dither = dither;
    return s;
}

FilterSettings with_levels(Dither dither) {
    FilterSettings s;
    s.dither = dither;
    return s;
}

struct Named {
    std::string name;
    FilterSettings settings;
};

// The colour steps a clip can take, each with error diffusion, ordered
// dithering and none.
std::vector<Named> colour_steps() {
    std::vector<Named> steps;
    for (Dither d : {Dither::none, Dither::bayer8, Dither::floyd_steinberg}) {
        steps.push_back({"levels " + std::string(dither_key(d)), with_levels(d)});
        steps.push_back({"pico-8 " + std::string(dither_key(d)), with_palette("pico-8", d)});
    }
    return steps;
}

// Cut, reduced and enlarged in three steps the frame is what one call
// makes of it, for every output form.
TEST(GriddedFrame, ThreeStepsMakeTheSameFrame) {
    const cv::Mat photo = testing::photo_like(61, 45);
    cv::Mat with_alpha;
    cv::cvtColor(photo, with_alpha, cv::COLOR_BGR2BGRA);
    cv::circle(with_alpha, {20, 20}, 12, cv::Scalar(0, 0, 0, 0), cv::FILLED);
    std::vector<Named> cases = colour_steps();
    FilterSettings adaptive;
    adaptive.adaptive_colors = 8;
    cases.push_back({"adaptive", adaptive});
    FilterSettings grid = with_palette("pico-8", Dither::atkinson);
    grid.grid_scale = 3;
    grid.even_sides = true;
    cases.push_back({"grid", grid});
    FilterSettings sized = with_levels(Dither::bayer4);
    sized.output_size = OutputSize{40, 33};
    sized.even_sides = true;
    cases.push_back({"sized", sized});
    FilterSettings even = with_levels(Dither::none);
    even.even_sides = true;
    even.brightness = 20;
    even.saturation = 30;
    cases.push_back({"even", even});
    FilterSettings whole = with_levels(Dither::none);
    whole.dot_size = 1;
    cases.push_back({"dot 1", whole});
    for (const cv::Mat& picture : {photo, with_alpha})
        for (const auto& [name, settings] : cases) {
            const FrameJob job{picture, settings};
            GriddedFrame g = grid_frame(job);
            if (!g.cells.empty()) reduce_dot_grid(g.cells, settings);
            const cv::Mat staged = finish_frame(g, settings), whole_frame = process_frame(job);
            ASSERT_EQ(staged.size(), whole_frame.size()) << name;
            EXPECT_EQ(cv::norm(staged, whole_frame, cv::NORM_INF), 0)
                << name << " channels " << picture.channels();
        }
}

// A still, noisy background with a square moving over it, cut into dots of
// 3: frame n has the square at x = 6 + 3n.
cv::Mat noisy_frame(int n, const cv::Mat& background) {
    cv::Mat frame = background.clone();
    cv::Mat noise(frame.size(), CV_16SC3);
    cv::randn(noise, 0, 1.5);
    cv::Mat noisy;
    frame.convertTo(noisy, CV_16SC3);
    noisy += noise;
    noisy.convertTo(frame, CV_8UC3);
    cv::rectangle(frame, cv::Rect(6 + 3 * n, 24, 12, 12), cv::Scalar(40, 200, 240), cv::FILLED);
    return frame;
}

// Dot columns the square covers in frame n, widened by one dot each side.
bool near_square(int dot_x, int dot_y, int n) {
    return dot_y >= 7 && dot_y <= 12 && dot_x >= 1 + n && dot_x <= 6 + n + 1;
}

TEST(SteadyDots, StillDotsHoldAndTheSquareMoves) {
    cv::Mat background = testing::photo_like(96, 60);
    cv::GaussianBlur(background, background, {0, 0}, 3);
    for (const auto& [name, settings] : colour_steps())
        for (Steady mode : {Steady::off, Steady::normal}) {
            SteadyDots steady(mode);
            cv::theRNG().state = 11;
            cv::Mat last;
            long long changed = 0;
            for (int n = 0; n < 12; ++n) {
                const cv::Mat frame = noisy_frame(n, background);
                FilterSettings s = settings;
                s.steady = mode;
                GriddedFrame g = grid_frame(FrameJob{frame, s});
                steady.reduce(g.cells, s);
                const cv::Mat dots = g.cells;
                // The square's own dots show it wherever it is.
                const cv::Vec3b inside = dots.at<cv::Vec3b>(9, 4 + n);
                EXPECT_LT(cv::norm(inside, cv::Vec3b(40, 200, 240), cv::NORM_L1),
                          cv::norm(inside, dots.at<cv::Vec3b>(2, 4 + n), cv::NORM_L1) + 1)
                    << name;
                if (!last.empty())
                    for (int y = 0; y < dots.rows; ++y)
                        for (int x = 0; x < dots.cols; ++x)
                            if (!near_square(x, y, n) && !near_square(x, y, n - 1))
                                changed += dots.at<cv::Vec3b>(y, x) != last.at<cv::Vec3b>(y, x);
                last = dots.clone();
            }
            if (mode == Steady::off) {
                // The fixture's noise is enough to make dots flicker.
                if (settings.dither != Dither::none || !settings.palette) {
                    EXPECT_GT(changed, 0) << name;
                }
            } else {
                EXPECT_EQ(changed, 0) << name;
            }
        }
}

// A cut to another picture renews every dot: the frame after it is the
// one a fresh start makes.
TEST(SteadyDots, ACutStartsAfresh) {
    const cv::Mat first = testing::photo_like(90, 60);
    const cv::Mat second = cv::Scalar::all(255) - first;
    for (const auto& [name, settings] : colour_steps()) {
        SteadyDots steady(Steady::strong);
        for (int n = 0; n < 3; ++n) {
            GriddedFrame g = grid_frame(FrameJob{first, settings});
            steady.reduce(g.cells, settings);
        }
        GriddedFrame g = grid_frame(FrameJob{second, settings});
        steady.reduce(g.cells, settings);
        GriddedFrame fresh = grid_frame(FrameJob{second, settings});
        reduce_dot_grid(fresh.cells, settings);
        EXPECT_EQ(cv::norm(g.cells, fresh.cells, cv::NORM_INF), 0) << name;
    }
}

// Alpha holds too: a dot at a soft transparent edge whose alpha wavers a
// little around the cut-off neither appears nor vanishes.
TEST(SteadyDots, AlphaHoldsAtATransparentEdge) {
    FilterSettings s = with_palette("pico-8", Dither::floyd_steinberg);
    SteadyDots steady(Steady::normal);
    cv::Mat last;
    for (int n = 0; n < 8; ++n) {
        cv::Mat frame(30, 30, CV_8UC4, cv::Scalar(30, 120, 200, 255));
        frame.colRange(15, 30).setTo(cv::Scalar(30, 120, 200, n % 2 ? 129 : 126));
        GriddedFrame g = grid_frame(FrameJob{frame, s});
        steady.reduce(g.cells, s);
        if (!last.empty()) {
            EXPECT_EQ(cv::norm(g.cells, last, cv::NORM_INF), 0) << n;
        }
        last = g.cells.clone();
    }
}

TEST(SteadyDots, KeysRoundTrip) {
    for (const auto& c : STEADY_CHOICES) EXPECT_EQ(steady_from_key(steady_key(c.mode)), c.mode);
    EXPECT_FALSE(steady_from_key("Normal"));
    EXPECT_EQ(FilterSettings{}.steady, Steady::normal);
}

}  // namespace
}  // namespace tilvane
