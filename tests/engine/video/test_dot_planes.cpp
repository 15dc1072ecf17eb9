// SPDX-License-Identifier: GPL-3.0-or-later
// A dot picture written straight into 4:2:0 planes, against swscale's
// conversion of the same picture enlarged.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "engine/filter/pixelate.hpp"
#include "engine/video/av_util.hpp"
#include "engine/video/dot_planes.hpp"

namespace tilvane {
namespace {

cv::Mat plane(const AVFrame& f, int i) {
    const int w = i == 0 ? f.width : f.width / 2, h = i == 0 ? f.height : f.height / 2;
    return cv::Mat(h, w, CV_8U, f.data[i], static_cast<size_t>(f.linesize[i])).clone();
}

// Largest difference between two planes over rows [from, to).
double worst(const cv::Mat& a, const cv::Mat& b, int from, int to) {
    return cv::norm(a.rowRange(from, to), b.rowRange(from, to), cv::NORM_INF);
}

TEST(DotPlanes, MatchSwscaleOnTheEnlargedPicture) {
    // Dot sizes that do and do not line up with the 2 x 2 chroma blocks;
    // sizes reaching past the last whole dot (which repeats); a middle cut.
    const struct {
        cv::Size cells;
        int dot;
        cv::Point offset;
        cv::Size size;
    } cases[] = {
        {{40, 30}, 2, {}, {80, 60}}, {{27, 21}, 3, {}, {80, 62}},      {{17, 13}, 5, {}, {84, 66}},
        {{9, 7}, 1, {}, {10, 8}},    {{30, 20}, 4, {3, 1}, {110, 74}}, {{12, 11}, 7, {}, {84, 78}},
    };
    cv::RNG rng(7);
    av::FramePool pool;
    for (const auto& c : cases) {
        DotPicture dots;
        dots.cells = cv::Mat(c.cells, CV_8UC3);
        rng.fill(dots.cells, cv::RNG::UNIFORM, 0, 256);
        dots.dot = c.dot;
        dots.offset = c.offset;
        dots.size = c.size;
        ASSERT_TRUE(av::fits_dot_planes(dots));
        const av::FramePtr ours = av::dot_planes(dots, pool);
        av::Scaler scaler;
        const av::FramePtr theirs = scaler.to_yuv420(enlarge_dots(dots));
        ASSERT_EQ(ours->width, c.size.width);
        ASSERT_EQ(ours->height, c.size.height);
        EXPECT_LE(worst(plane(*ours, 0), plane(*theirs, 0), 0, c.size.height), 1)
            << "luma, dot " << c.dot;
        // swscale takes the top-left pixel for its first and last chroma
        // rows, the mean of the block for all others.
        for (int i : {1, 2})
            EXPECT_LE(worst(plane(*ours, i), plane(*theirs, i), 1, c.size.height / 2 - 1), 1)
                << "chroma plane " << i << ", dot " << c.dot;
    }
}

TEST(DotPlanes, BlocksWhereDotsMeetTakeTheMean) {
    // Red and blue dots of one pixel side by side: every chroma block holds
    // two of each, so its chroma is the mean of red's and blue's.
    DotPicture dots;
    dots.cells = cv::Mat(4, 4, CV_8UC3);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            dots.cells.at<cv::Vec3b>(y, x) = x % 2 ? cv::Vec3b(255, 0, 0) : cv::Vec3b(0, 0, 255);
    dots.size = {4, 4};
    av::FramePool pool;
    const av::FramePtr f = av::dot_planes(dots, pool);
    // BT.601 limited: red U 90, V 240; blue U 240, V 110.
    EXPECT_EQ(f->data[0][0], 81);
    EXPECT_EQ(f->data[0][1], 41);
    EXPECT_NEAR(f->data[1][0], (90 + 240) / 2, 1);
    EXPECT_NEAR(f->data[2][0], (240 + 110) / 2, 1);
    // A dot of 2 covers its block: exactly its own chroma.
    dots.dot = 2;
    dots.size = {8, 8};
    const av::FramePtr g = av::dot_planes(dots, pool);
    EXPECT_EQ(g->data[1][0], 90);
    EXPECT_EQ(g->data[2][0], 240);
    EXPECT_EQ(g->data[1][1], 240);
    EXPECT_EQ(g->data[2][1], 110);
}

}  // namespace
}  // namespace tilvane
