// SPDX-License-Identifier: GPL-3.0-or-later
// The last colour step: channel levels, and how dithering keeps a picture's
// light and leaves transparent dots out.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include <opencv2/imgproc.hpp>

#include "engine/filter/color_distance.hpp"
#include "engine/filter/color_reduction.hpp"
#include "support/fixtures.hpp"
#include "support/reference_filter.hpp"

namespace tilvane {
namespace {

TEST(Levels, SpanTheWholeRangeForEveryDivisor) {
    for (int d = 2; d <= 255; ++d) {
        const cv::Mat lut = level_table(d);
        std::set<int> levels;
        for (int v = 0; v < 256; ++v) {
            const int level = lut.at<uchar>(v);
            ASSERT_EQ(level, testing::level_reference(v, d)) << "divisor " << d << " value " << v;
            levels.insert(level);
        }
        EXPECT_EQ(*levels.begin(), 0) << d;
        EXPECT_EQ(*levels.rbegin(), 255) << d;
        EXPECT_EQ(static_cast<long>(levels.size()), std::max(1L, std::lround(255.0 / d)) + 1) << d;
    }
    // The standard levels are the multiples of 17.
    const cv::Mat standard = level_table(17);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(standard.at<uchar>(v), (v + 8) / 17 * 17) << v;
}

// Every dithering gives only the levels, and with none the grid is the
// table's.
TEST(Levels, ReductionUsesTheTableLevels) {
    const cv::Mat photo = testing::photo_like(41, 29, 3);
    for (int d : {2, 11, 17, 28, 50, 200})
        for (Dither dither : DITHERS) {
            cv::Mat grid = photo.clone();
            reduce_to_levels(grid, d, dither);
            if (dither == Dither::none) {
                cv::Mat want;
                cv::LUT(photo, level_table(d), want);
                EXPECT_EQ(cv::norm(grid, want, cv::NORM_INF), 0) << d;
            }
            for (auto it = grid.begin<cv::Vec3b>(); it != grid.end<cv::Vec3b>(); ++it)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(testing::level_reference((*it)[c], d), (*it)[c])
                        << d << " " << dither_key(dither);
        }
}

double luminance(cv::Vec3b bgr) {
    const auto& lin = srgb_linear();
    return 0.0722 * lin[bgr[0]] + 0.7152 * lin[bgr[1]] + 0.2126 * lin[bgr[2]];
}

// The mean luminance of a picture's dots, each held to [low, high].
double mean_luminance(const cv::Mat& bgr, double low = 0.0, double high = 1.0) {
    double sum = 0;
    for (auto it = bgr.begin<cv::Vec3b>(); it != bgr.end<cv::Vec3b>(); ++it)
        sum += std::clamp(luminance(*it), low, high);
    return sum / static_cast<double>(bgr.total());
}

// Dithering keeps the light of the picture on average, as far as the
// palette's colours reach, on palettes of one hue that cannot follow the
// picture's colours as on colourful ones. Floyd-Steinberg keeps it on flat
// colours too; ordered dithering mixes two colours per dot, and Atkinson
// lets a quarter of the error fade (too much for black and white alone), so
// those are held to it on a photograph (a little less closely where two
// colours are all there is to mix).
TEST(Dithering, KeepsTheMeanLightness) {
    const cv::Mat photo = testing::photo_like(160, 120, 5);
    const cv::Mat orange(60, 80, CV_8UC3, cv::Scalar(40, 120, 220));
    const cv::Mat flat(60, 80, CV_8UC3, cv::Scalar::all(100));
    for (const char* name : {"gameboy", "grey-4", "pico-8", "bw"}) {
        const auto palette = find_builtin_palette(name);
        double low = 1.0, high = 0.0;
        for (const auto& c : palette->colors) {
            low = std::min(low, luminance(c));
            high = std::max(high, luminance(c));
        }
        const auto lookup = palette_lookup(*palette);
        for (const cv::Mat& picture : {photo, orange, flat})
            for (Dither dither : DITHERS) {
                const bool flat_colour = picture.data != photo.data;
                const bool two = palette->colors.size() < 3;
                if (dither == Dither::none ||
                    (flat_colour && (dither != Dither::floyd_steinberg || two)) ||
                    (dither == Dither::atkinson && two))
                    continue;
                cv::Mat grid = picture.clone();
                reduce_to_palette(grid, *lookup, dither);
                EXPECT_NEAR(mean_luminance(grid), mean_luminance(picture, low, high),
                            two ? 0.04 : 0.03)
                    << name << " " << dither_key(dither) << " " << picture.at<cv::Vec3b>(0, 0);
            }
    }
    for (int d : {28, 85, 128})
        for (const cv::Mat& picture : {photo, orange, flat})
            for (Dither dither : DITHERS) {
                if (dither == Dither::none) continue;
                cv::Mat grid = picture.clone();
                reduce_to_levels(grid, d, dither);
                EXPECT_NEAR(mean_luminance(grid), mean_luminance(picture),
                            dither == Dither::atkinson ? 0.04 : 0.01)
                    << d << " " << dither_key(dither) << " " << picture.at<cv::Vec3b>(0, 0);
            }
}

// A red disc on fully transparent green: the green gives no error to the
// disc and takes none, whatever the dithering.
TEST(Dithering, TransparentDotsNeverTintDrawnOnes) {
    const auto pico8 = find_builtin_palette("pico-8");
    const cv::Vec3b red = pico8->colors[8];
    cv::Mat grid(40, 50, CV_8UC4, cv::Scalar(0, 255, 0, 0));
    cv::circle(grid, {25, 20}, 14, cv::Scalar(red[0], red[1], red[2], 255), cv::FILLED);
    const auto lookup = palette_lookup(*pico8);
    for (bool palette : {true, false})
        for (Dither dither : DITHERS) {
            cv::Mat got = grid.clone();
            if (palette) {
                reduce_to_palette(got, *lookup, dither);
            } else {
                for (int y = 0; y < got.rows; ++y)
                    for (auto* p = got.ptr<cv::Vec4b>(y); p != got.ptr<cv::Vec4b>(y) + got.cols;
                         ++p)
                        if ((*p)[3] == 255) *p = {0, 0, 255, 255};
                cv::Mat want = got.clone();
                reduce_to_levels(got, 17, dither);
                EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0) << dither_key(dither);
                continue;
            }
            EXPECT_EQ(cv::norm(got, grid, cv::NORM_INF), 0) << dither_key(dither);
        }
}

}  // namespace
}  // namespace tilvane
