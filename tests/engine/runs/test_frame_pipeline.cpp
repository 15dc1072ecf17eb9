// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <stdexcept>

#include "engine/filter/steady_dots.hpp"
#include "engine/runs/gif_conversion.hpp"
#include "engine/runs/video_conversion.hpp"
#include "support/fixtures.hpp"

namespace tilvane {
namespace {

TEST(PlanVideo, Sampling) {
    struct Case {
        double rate;
        long long count;
        std::optional<int> fps;
        std::optional<double> limit;
        long long to_read, planned;
        double step;
    };
    const Case cases[] = {
        {30, 600, 10, 10.0, 300, 100, 3.0},
        {30000.0 / 1001, 600, 10, 10.0, 299, 100, 2.997},
        {24, 600, 30, 10.0, 240, 240, 1.0},             // faster than the source: every frame
        {30, 600, std::nullopt, 10.0, 300, 300, 1.0},   // no rate: the source's
        {0, 600, 10, 10.0, 300, 100, 3.0},              // unknown rate counts as 30
        {30, 90, 10, std::nullopt, 90, 30, 3.0},        // no limit: to the frame count
        {30, 0, 10, 2.0, 60, 20, 3.0},                  // unknown count: to the limit
        {30, -1, 10, std::nullopt, LLONG_MAX, 0, 3.0},  // unknown count, no limit: to the end
        // A damaged header's billions of frames are planned, not counted.
        {30, 30'000'000'000, 10, std::nullopt, 30'000'000'000, 10'000'000'000, 3.0},
        {24, 24'000'000'001, 8, std::nullopt, 24'000'000'001, 8'000'000'001, 3.0},
    };
    for (const auto& c : cases) {
        const VideoPlan plan = plan_video(c.rate, c.count, c.fps, c.limit);
        EXPECT_EQ(plan.frames_to_read, c.to_read) << c.rate << " " << c.count;
        EXPECT_EQ(plan.planned, c.planned) << c.rate << " " << c.count;
        EXPECT_NEAR(plan.step, c.step, 1e-3) << c.rate << " " << c.count;
    }
}

// Once a stop is asked, the frames already in flight are neither filtered
// on to the writer nor written, and nothing more is read; without a stop
// every frame arrives, in order.
TEST(FramePipeline, AStopDropsTheFramesInFlight) {
    const cv::Mat picture = testing::photo_like(64, 48);
    for (const bool stop_early : {false, true}) {
        std::atomic<bool> stop{false};
        RunControl control;
        control.cancel = &stop;
        int read = 0;
        std::vector<double> written;
        const bool stopped = filter_frames_in_order(
            FilterSettings{},
            [&]() -> std::optional<TimedFrame> {
                if (read == 40) return std::nullopt;
                return TimedFrame{picture.clone(), static_cast<double>(read++)};
            },
            [&](TimedFrame&& f) {
                written.push_back(f.duration_ms);
                if (stop_early && written.size() == 3) stop = true;
            },
            control, 8);
        EXPECT_EQ(stopped, stop_early);
        if (stop_early) {
            EXPECT_EQ(written, (std::vector<double>{0, 1, 2}));
            EXPECT_LE(read, 3 + 8);
        } else {
            ASSERT_EQ(written.size(), 40u);
            for (size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i], i);
        }
    }
}

// Steady dots depend on the frame before, so the pipeline takes the colour
// step in frame order: what it writes is what one frame after another
// gives, whatever runs in parallel.
TEST(FramePipeline, SteadyDotsFollowTheFrameOrder) {
    const cv::Mat picture = testing::photo_like(72, 48);
    FilterSettings filter;
    filter.palette = find_builtin_palette("pico-8");
    filter.dither = Dither::floyd_steinberg;
    std::vector<cv::Mat> frames;
    for (int n = 0; n < 24; ++n) {
        cv::Mat frame = picture.clone();
        frame.colRange(0, 24) += cv::Scalar::all(n % 3);
        frame(cv::Rect(2 * n, 10, 9, 9)).setTo(cv::Scalar(250, 40, 40));
        frames.push_back(frame);
    }
    SteadyDots steady(filter.steady);
    std::vector<cv::Mat> expected;
    for (const cv::Mat& frame : frames) {
        GriddedFrame g = grid_frame(FrameJob{frame, filter});
        steady.reduce(g.cells, filter);
        expected.push_back(finish_frame(g, filter));
    }
    size_t read = 0;
    std::vector<cv::Mat> written;
    filter_frames_in_order(
        filter,
        [&]() -> std::optional<TimedFrame> {
            if (read == frames.size()) return std::nullopt;
            return TimedFrame{frames[read++].clone(), 40};
        },
        [&](TimedFrame&& f) { written.push_back(f.image); }, RunControl{}, 8);
    ASSERT_EQ(written.size(), expected.size());
    for (size_t i = 0; i < written.size(); ++i)
        EXPECT_EQ(cv::norm(written[i], expected[i], cv::NORM_INF), 0) << i;
}

// A reader or writer that fails mid-run stops the run: the caller gets that
// failure once the frames in flight have drained (and are freed, which the
// sanitizer build checks), and reading goes no further than the window.
TEST(FramePipeline, AFailureSurfacesAfterTheFramesInFlightDrain) {
    const cv::Mat picture = testing::photo_like(64, 48);
    for (const Steady steady : {Steady::off, Steady::normal}) {
        for (const bool in_reader : {true, false}) {
            FilterSettings filter;
            filter.steady = steady;
            int read = 0;
            int written = 0;
            const auto run = [&] {
                filter_frames_in_order(
                    filter,
                    [&]() -> std::optional<TimedFrame> {
                        if (in_reader && read == 5) throw std::runtime_error("bad frame");
                        return TimedFrame{picture.clone(), static_cast<double>(read++)};
                    },
                    [&](TimedFrame&&) {
                        if (!in_reader && written == 3) throw std::runtime_error("disk full");
                        ++written;
                    },
                    RunControl{}, 8);
            };
            EXPECT_THROW(
                {
                    try {
                        run();
                    } catch (const std::runtime_error& e) {
                        EXPECT_STREQ(e.what(), in_reader ? "bad frame" : "disk full");
                        throw;
                    }
                },
                std::runtime_error);
            EXPECT_LE(read, in_reader ? 5 : 3 + 1 + 8);
            EXPECT_LE(written, in_reader ? 5 : 3);
        }
    }
}

}  // namespace
}  // namespace tilvane
