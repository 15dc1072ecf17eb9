// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <atomic>

#include "engine/runs/gif_conversion.hpp"
#include "support/fixtures.hpp"

namespace tilvane {
namespace {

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

}  // namespace
}  // namespace tilvane
