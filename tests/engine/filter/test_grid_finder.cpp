// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/filter/color_distance.hpp"
#include "engine/filter/grid_finder.hpp"
#include "support/pixel_art_cases.hpp"

namespace tilvane {
namespace {

using testing::Spoiling;

// Small sprites are drawn from a seed, enlarged, and in many cases resized, compressed and noised.
// The grid finder must then recover the dot grid from the spoilt picture alone. Its answer goes to
// resample_to_grid, which gives one pixel per dot, and that small picture is held against the
// sprite it came from. The finder answers with an optional, so the tests assert that a grid was
// found before they read it. Pictures with no square dot grid must give nothing, and frames of a
// clip are searched together for one shared grid.
constexpr int SPRITE = 32;

// Share of the sprite's dots whose colour came back: nearer (CIEDE2000)
// to their own colour than to any other of the sprite's colours. A grid
// off by part of a dot reads a neighbour's colour and fails this.
double dots_back(const cv::Mat& sprite, const cv::Mat& dots) {
    // Distinct sprite colours in CIELAB. Exact comparison of doubles is enough to drop repeats,
    // because equal BGR pixels go through the same arithmetic and give equal results.
    std::vector<std::array<double, 3>> palette;
    for (auto it = sprite.begin<cv::Vec3b>(); it != sprite.end<cv::Vec3b>(); ++it) {
        const auto lab = to_cielab(*it);
        if (std::find(palette.begin(), palette.end(), lab) == palette.end()) palette.push_back(lab);
    }
    int back = 0;
    for (int y = 0; y < sprite.rows; ++y)
        for (int x = 0; x < sprite.cols; ++x) {
            const auto truth = to_cielab(sprite.at<cv::Vec3b>(y, x));
            const auto got = to_cielab(dots.at<cv::Vec3b>(y, x));
            const double d = ciede2000(truth, got);
            // The true colour is skipped and the comparison is strict, so a tie still counts as
            // back. With the truth at distance 3, a rival at 5 leaves the dot counted and a rival
            // at 2 loses it.
            back += std::none_of(palette.begin(), palette.end(), [&](const auto& p) {
                return p != truth && ciede2000(p, got) < d;
            });
        }
    // The sprite has 32 x 32 = 1024 dots, so a share of 0.95 leaves room for 51 wrong ones.
    return static_cast<double>(back) / sprite.total();
}

int colour_count(const cv::Mat& bgr) {
    // Arrays stand in for cv::Vec3b because std::set needs an ordering, which std::array has and
    // cv::Vec3b lacks.
    std::set<std::array<uchar, 3>> seen;
    for (auto it = bgr.begin<cv::Vec3b>(); it != bgr.end<cv::Vec3b>(); ++it)
        seen.insert({(*it)[0], (*it)[1], (*it)[2]});
    return static_cast<int>(seen.size());
}

// One seed serves both the drawing of the sprite and its spoiling, so a failing case can be
// repeated exactly.
struct SpoiltCase {
    Spoiling how;
    std::uint32_t seed;
};

// Enlargements from 2 to 16, cut anywhere in the first dot, resized by
// 90-110 % three ways, compressed at quality 60-95 and lightly noised. A
// two-pixel dot cannot be resized and stay readable, so x2 keeps its size.
const SpoiltCase SPOILT[] = {
    {{2, 0.0, 0.0, 0.0, 0.0, 1.0, cv::INTER_LINEAR, 1.0, 90}, 1},
    {{3, 0.3, 0.1, 0.2, 0.0, 1.07, cv::INTER_CUBIC, 1.5, 85}, 2},
    {{4, 0.2, 0.3, 0.1, 0.3, 0.93, cv::INTER_AREA, 0.0, 75}, 3},
    {{5, 0.1, 0.0, 0.3, 0.2, 1.04, cv::INTER_LINEAR, 2.0, 60}, 4},
    {{6, 0.35, 0.2, 0.0, 0.1, 0.91, cv::INTER_CUBIC, 1.0, 70}, 5},
    {{7, 0.15, 0.25, 0.25, 0.05, 0.97, cv::INTER_LINEAR, 0.5, 80}, 6},
    {{8, 0.0, 0.35, 0.3, 0.3, 1.1, cv::INTER_AREA, 2.5, 65}, 7},
    {{9, 0.25, 0.05, 0.1, 0.2, 0.95, cv::INTER_CUBIC, 1.0, 95}, 8},
    {{11, 0.05, 0.15, 0.35, 0.0, 1.02, cv::INTER_LINEAR, 3.0, 60}, 9},
    {{12, 0.3, 0.3, 0.05, 0.15, 0.9, cv::INTER_AREA, 1.5, 88}, 10},
    {{14, 0.2, 0.1, 0.2, 0.25, 1.06, cv::INTER_CUBIC, 2.0, 72}, 11},
    {{16, 0.1, 0.2, 0.15, 0.35, 0.99, cv::INTER_LINEAR, 0.5, 62}, 12},
};

TEST(GridFinder, SpoiltSpritesGiveBackTheirGridAndColours) {
    for (const SpoiltCase& c : SPOILT) {
        const cv::Mat sprite = testing::make_sprite(SPRITE, c.seed);
        const auto spoilt = testing::spoil(sprite, c.how, c.seed);
        // A failed assertion inside the loop does not say which case it belongs to, so the trace
        // adds the scale, resize factor and JPEG quality to its message.
        SCOPED_TRACE("x" + std::to_string(c.how.scale) + " resized " +
                     std::to_string(c.how.resize) + " jpeg " + std::to_string(c.how.jpeg_quality));
        const auto grid = find_dot_grid(spoilt.image);
        ASSERT_TRUE(grid);
        EXPECT_EQ(grid->x.dots, SPRITE);
        EXPECT_EQ(grid->y.dots, SPRITE);
        // A pitch error of 0.3 % drifts a tenth of a dot over the sprite.
        EXPECT_NEAR(grid->x.pitch, spoilt.pitch_x, 0.003 * spoilt.pitch_x);
        EXPECT_NEAR(grid->y.pitch, spoilt.pitch_y, 0.003 * spoilt.pitch_y);
        // The allowance has a fixed part and one that grows with the dot: 0.4 pixels at a pitch of
        // 2, 0.7 at a pitch of 8.
        EXPECT_NEAR(grid->x.origin, spoilt.origin_x, 0.3 + 0.05 * spoilt.pitch_x);
        EXPECT_NEAR(grid->y.origin, spoilt.origin_y, 0.3 + 0.05 * spoilt.pitch_y);
        EXPECT_GE(grid->confidence, MIN_GRID_CONFIDENCE);
        EXPECT_LE(grid->confidence, 1.0);
        const cv::Mat dots = resample_to_grid(spoilt.image, *grid, true);
        // dots_back reads `dots` at the sprite's coordinates, so the sizes must agree before it is
        // called.
        ASSERT_EQ(dots.size(), sprite.size());
        EXPECT_GE(dots_back(sprite, dots), 0.95);
    }
}

TEST(GridFinder, SnappingJoinsTheNoiseOfOneColour) {
    const cv::Mat sprite = testing::make_sprite(SPRITE, 21);
    const auto spoilt =
        testing::spoil(sprite, {7, 0.1, 0.2, 0, 0, 0.97, cv::INTER_CUBIC, 2.0, 70}, 3);
    const auto grid = find_dot_grid(spoilt.image);
    ASSERT_TRUE(grid);
    const cv::Mat raw = resample_to_grid(spoilt.image, *grid, false);
    const cv::Mat snapped = resample_to_grid(spoilt.image, *grid, true);
    const int truth = colour_count(sprite);
    // Without enough noise in the raw dots, the halving checked next would prove nothing. A sprite
    // of 8 colours, for example, needs at least 25 raw ones here.
    EXPECT_GT(colour_count(raw), 3 * truth) << "the case must carry compression noise";
    EXPECT_LE(colour_count(snapped), colour_count(raw) / 2);
    // Snapping moves a dot only to a near colour, never across the palette.
    EXPECT_GE(dots_back(sprite, snapped), dots_back(sprite, raw) - 0.01);
}

TEST(GridFinder, ExactEnlargementComesBackPixelForPixel) {
    const cv::Mat sprite = testing::make_sprite(SPRITE, 5);
    cv::Mat big;
    cv::resize(sprite, big, {}, 8, 8, cv::INTER_NEAREST);
    const auto grid = find_dot_grid(big);
    ASSERT_TRUE(grid);
    // Rounding to thousandths forgives the last digits of the fit: 7.9996 passes as 8, while
    // 8.0006 becomes 8.001 and fails.
    EXPECT_DOUBLE_EQ(std::round(grid->x.pitch * 1000) / 1000, 8.0);
    EXPECT_NEAR(grid->x.phase, 0.0, 0.05);
    const cv::Mat dots = resample_to_grid(big, *grid, true);
    EXPECT_EQ(cv::norm(dots, sprite, cv::NORM_INF), 0);
    // The way back is exact too: drawing the dots on the found grid rebuilds the enlarged picture
    // without a single differing pixel.
    EXPECT_EQ(cv::norm(draw_on_grid(dots, *grid, big.size()), big, cv::NORM_INF), 0);
}

TEST(GridFinder, TransparentDotsKeepTheirAlphaByMajority) {
    const cv::Mat sprite = testing::make_sprite(SPRITE, 9);
    cv::Mat bgra;
    cv::cvtColor(sprite, bgra, cv::COLOR_BGR2BGRA);
    // The corner's colour is taken as the background, and each dot of that colour turns
    // transparent, also where it lies inside the figure.
    const cv::Vec3b background = sprite.at<cv::Vec3b>(0, 0);
    for (auto it = bgra.begin<cv::Vec4b>(); it != bgra.end<cv::Vec4b>(); ++it)
        if (cv::Vec3b((*it)[0], (*it)[1], (*it)[2]) == background) *it = {0, 0, 0, 0};
    cv::Mat big;
    cv::resize(bgra, big, {}, 6, 6, cv::INTER_NEAREST);
    // The linear resize takes 192 pixels to 184, a pitch of about 5.75, and leaves in-between
    // alpha values along the outlines. Those are what the majority has to settle to 0 or 255.
    cv::resize(big, big, {}, 0.96, 0.96, cv::INTER_LINEAR);
    const auto grid = find_dot_grid(big);
    ASSERT_TRUE(grid);
    const cv::Mat dots = resample_to_grid(big, *grid, true);
    ASSERT_EQ(dots.size(), sprite.size());
    ASSERT_EQ(dots.type(), CV_8UC4);
    int wrong = 0;
    for (int y = 0; y < SPRITE; ++y)
        for (int x = 0; x < SPRITE; ++x) {
            const uchar a = dots.at<cv::Vec4b>(y, x)[3];
            EXPECT_TRUE(a == 0 || a == 255);
            wrong += (a == 255) != (bgra.at<cv::Vec4b>(y, x)[3] == 255);
        }
    // At most 10 of the 1024 dots may fall on the wrong side.
    EXPECT_LE(wrong, SPRITE * SPRITE / 100);
}

TEST(GridFinder, PicturesWithoutADotGridAreRefused) {
    std::vector<std::pair<std::string, cv::Mat>> pictures;
    for (std::uint32_t seed : {1u, 2u, 3u})
        pictures.emplace_back("photo-like " + std::to_string(seed),
                              testing::make_photo_like(320 + 60 * seed, 240, seed));
    // Heavy compression lays a grid of 8-pixel blocks over a photo, but
    // the blocks keep its shading.
    for (int quality : {15, 30}) {
        // The photo goes through a real JPEG encoder and decoder in memory, so the block edges are
        // those of the format and not an imitation.
        std::vector<uchar> bytes;
        cv::imencode(".jpg", testing::make_photo_like(400, 300, 4), bytes,
                     {cv::IMWRITE_JPEG_QUALITY, quality});
        pictures.emplace_back("compressed photo-like " + std::to_string(quality),
                              cv::imdecode(bytes, cv::IMREAD_COLOR));
    }
    cv::Mat noise(300, 400, CV_8UC3);
    // cv::randu draws from this shared generator, so fixing its state gives the same noise on each
    // run.
    cv::theRNG().state = 77;
    cv::randu(noise, 0, 256);
    pictures.emplace_back("noise", noise);
    pictures.emplace_back("flat", cv::Mat(200, 200, CV_8UC3, cv::Scalar(10, 120, 200)));
    cv::Mat ramp(256, 256, CV_8UC3);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) ramp.at<cv::Vec3b>(y, x) = {uchar(x), uchar(y), 128};
    pictures.emplace_back("ramp", ramp);
    // Dots twice as wide as high are no square grid.
    cv::Mat stretched;
    cv::resize(testing::make_sprite(SPRITE, 4), stretched, {}, 8, 4, cv::INTER_NEAREST);
    pictures.emplace_back("stretched", stretched);
    // Too few dots to tell a grid from shapes.
    cv::Mat few;
    // Four dots a side, each 20 pixels wide: the edges are perfectly clean, and only their small
    // number speaks against a grid.
    cv::resize(testing::make_sprite(SPRITE, 4)(cv::Rect(0, 0, 4, 4)), few, {}, 20, 20,
               cv::INTER_NEAREST);
    pictures.emplace_back("few dots", few);
    pictures.emplace_back("empty", cv::Mat());
    for (const auto& [name, picture] : pictures) EXPECT_FALSE(find_dot_grid(picture)) << name;
}

TEST(GridFinder, ClipFramesShareOneGrid) {
    const Spoiling how{5, 0.2, 0.1, 0, 0, 1.05, cv::INTER_LINEAR, 1.0, 85};
    std::vector<cv::Mat> frames;
    // The seeds change the sprite and the noise, but `how` stays the same, so the frames differ in
    // content and agree in grid.
    for (std::uint32_t seed = 30; seed < 34; ++seed)
        frames.push_back(testing::spoil(testing::make_sprite(SPRITE, seed), how, seed).image);
    // Repeats the spoiling of the first frame to get its true pitch and origin, which the loop
    // above dropped when it kept the image alone.
    const auto truth = testing::spoil(testing::make_sprite(SPRITE, 30), how, 30);
    // A frame of another size is no frame of this clip.
    frames.push_back(cv::Mat(50, 70, CV_8UC3, cv::Scalar::all(0)));
    const auto grid = find_clip_grid(frames);
    ASSERT_TRUE(grid);
    EXPECT_NEAR(grid->x.pitch, truth.pitch_x, 0.002 * truth.pitch_x);
    EXPECT_NEAR(grid->y.origin, truth.origin_y, 0.3);
    EXPECT_EQ(grid->x.dots, SPRITE);
    // Stops before the last frame, the odd-sized one that does not belong to the clip.
    for (size_t i = 0; i + 1 < frames.size(); ++i)
        EXPECT_EQ(resample_to_grid(frames[i], *grid, true).size(), cv::Size(SPRITE, SPRITE));
    // Frames with no grid give none together.
    const std::vector<cv::Mat> photos = {testing::make_photo_like(400, 300, 1),
                                         testing::make_photo_like(400, 300, 2)};
    EXPECT_FALSE(find_clip_grid(photos));
    EXPECT_FALSE(find_clip_grid({}));
}

}  // namespace
}  // namespace tilvane
