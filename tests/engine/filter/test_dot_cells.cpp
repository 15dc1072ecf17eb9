// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <tuple>

#include <opencv2/imgproc.hpp>

#include "engine/filter/dot_cells.hpp"
#include "engine/filter/pixelate.hpp"
#include "support/fixtures.hpp"

namespace tilvane {
namespace {

constexpr DotColor ALL_MODES[] = {DotColor::average, DotColor::crisp, DotColor::dominant,
                                  DotColor::sample};

FilterSettings plain(int dot, DotColor mode) {
    FilterSettings s;
    s.dot_size = dot;
    s.color_level = "color_original";
    s.dot_color = mode;
    return s;
}

// Rings whose frequency rises from nothing at the centre to the pixel
// grid's limit at the edge: any point sampling folds them into false rings.
cv::Mat zone_plate(int size) {
    cv::Mat img(size, size, CV_8UC3);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double dx = x - size / 2.0, dy = y - size / 2.0;
            const auto v = cv::saturate_cast<uchar>(
                127.5 + 127.5 * std::cos(CV_PI * (dx * dx + dy * dy) / size));
            img.at<cv::Vec3b>(y, x) = {v, v, v};
        }
    return img;
}

// RMS difference of the two pictures seen from afar (blurred by one dot).
double from_afar(const cv::Mat& a, const cv::Mat& b, int dot) {
    cv::Mat fa, fb;
    cv::GaussianBlur(a, fa, {0, 0}, dot);
    cv::GaussianBlur(b, fb, {0, 0}, dot);
    return cv::norm(fa, fb, cv::NORM_L2) / std::sqrt(static_cast<double>(a.total() * 3));
}

TEST(DotColors, ZonePlateFoldsOnlyUnderTheCentreSample) {
    const cv::Mat plate = zone_plate(512);
    double moire[4];
    for (DotColor mode : ALL_MODES)
        moire[static_cast<int>(mode)] = from_afar(pixelate_image(plate, plain(8, mode)), plate, 8);
    const double sample = moire[static_cast<int>(DotColor::sample)];
    EXPECT_LT(moire[static_cast<int>(DotColor::average)], sample / 3);
    EXPECT_LT(moire[static_cast<int>(DotColor::crisp)], sample / 1.5);
}

// Two flat colours meeting along a slanted line that cuts cells anywhere.
cv::Mat two_sides(int w, int h, cv::Vec3b left, cv::Vec3b right) {
    cv::Mat img(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.at<cv::Vec3b>(y, x) = 3 * x + y < 2 * w ? left : right;
    return img;
}

TEST(DotColors, CrispAndDominantKeepAnEdgeWithoutBlends) {
    const cv::Vec3b navy{90, 20, 10}, sand{140, 200, 230};
    const cv::Mat img = two_sides(61, 43, navy, sand);
    for (DotColor mode : ALL_MODES) {
        const cv::Mat grid = cell_colors(img, 6, mode);
        int blends = 0;
        for (auto it = grid.begin<cv::Vec3b>(); it != grid.end<cv::Vec3b>(); ++it)
            blends += *it != navy && *it != sand;
        if (mode == DotColor::crisp || mode == DotColor::dominant) {
            EXPECT_EQ(blends, 0) << dot_color_key(mode);
        } else if (mode == DotColor::average) {
            EXPECT_GT(blends, 5) << "the average blends the cells the edge cuts";
        }
    }
}

TEST(DotColors, ThinLinesAndTexture) {
    // A one-pixel dark line through white cells: the dominant colour is the
    // ground; the average is a light grey; crisp keeps the ground too (the
    // line cuts the ground in two, still a clean edge).
    cv::Mat lined(16, 16, CV_8UC3, cv::Scalar::all(255));
    lined.col(3).setTo(cv::Scalar::all(0));
    lined.col(11).setTo(cv::Scalar::all(0));
    const cv::Vec3b white{255, 255, 255};
    EXPECT_EQ(cell_colors(lined, 8, DotColor::dominant).at<cv::Vec3b>(0, 0), white);
    EXPECT_EQ(cell_colors(lined, 8, DotColor::crisp).at<cv::Vec3b>(0, 1), white);
    EXPECT_EQ(cell_colors(lined, 8, DotColor::average).at<cv::Vec3b>(0, 0),
              cv::Vec3b(223, 223, 223));
    // A fine checkerboard is texture, not an edge: crisp gives its average.
    cv::Mat checks(8, 8, CV_8UC3);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            checks.at<cv::Vec3b>(y, x) = (x + y) % 2 ? cv::Vec3b(0, 0, 0) : white;
    EXPECT_EQ(cell_colors(checks, 8, DotColor::crisp).at<cv::Vec3b>(0, 0),
              cv::Vec3b(128, 128, 128));
}

// A red disc on fully transparent ground: whatever colour the ground hides
// (green, or the disc's own red), every drawn dot comes out the same, in
// every mode, with levels, palettes and every dithering.
TEST(DotColors, TransparentPixelsNeverTintADot) {
    cv::Mat alpha(45, 45, CV_8U, cv::Scalar(0));
    cv::circle(alpha, {22, 22}, 17, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
    const auto disc_on = [&](cv::Scalar hidden) {
        cv::Mat disc(45, 45, CV_8UC4, hidden);
        disc.setTo(cv::Scalar(0, 0, 255, 0), alpha);
        cv::insertChannel(alpha, disc, 3);
        return disc;
    };
    const cv::Mat on_green = disc_on({0, 255, 0, 0}), on_red = disc_on({0, 0, 255, 0});
    const auto pico = find_builtin_palette("pico-8");
    for (DotColor mode : ALL_MODES)
        for (Dither dither : DITHERS)
            for (bool palette : {false, true}) {
                FilterSettings s = plain(4, mode);
                s.color_level = "color_standard";
                s.dither = dither;
                if (palette) s.palette = pico;
                const cv::Mat a = pixelate_image(on_green, s), b = pixelate_image(on_red, s);
                int drawn = 0;
                for (int y = 0; y < a.rows; ++y)
                    for (int x = 0; x < a.cols; ++x) {
                        const cv::Vec4b p = a.at<cv::Vec4b>(y, x), q = b.at<cv::Vec4b>(y, x);
                        ASSERT_EQ(p[3], q[3]);
                        if (p[3] < 128) continue;
                        ++drawn;
                        ASSERT_EQ(p, q) << dot_color_key(mode) << " " << dither_key(dither)
                                        << " palette " << palette << " at " << x << "," << y;
                    }
                EXPECT_GT(drawn, 500);
            }
}

TEST(DotColors, AlphaIsTheCellsMeanOrItsMajority) {
    // One 10 x 10 cell, 70 columns of opaque blue and 30 % transparent.
    cv::Mat cell(10, 10, CV_8UC4, cv::Scalar(200, 0, 0, 255));
    cell.colRange(7, 10).setTo(cv::Scalar(0, 0, 255, 0));
    struct Case {
        DotColor mode;
        cv::Vec4b want;
    };
    const Case cases[] = {
        {DotColor::average, {200, 0, 0, 179}},
        {DotColor::crisp, {200, 0, 0, 255}},
        {DotColor::dominant, {200, 0, 0, 255}},
        {DotColor::sample, {200, 0, 0, 255}},  // the middle pixels are opaque
    };
    for (const auto& c : cases)
        EXPECT_EQ(cell_colors(cell, 10, c.mode).at<cv::Vec4b>(0, 0), c.want)
            << dot_color_key(c.mode);
    // With the transparent part the bigger one, the majority is transparent.
    cell.colRange(3, 10).setTo(cv::Scalar(0, 0, 255, 0));
    EXPECT_EQ(cell_colors(cell, 10, DotColor::dominant).at<cv::Vec4b>(0, 0)[3], 0);
}

TEST(DotColors, WholeDotsAtEverySize) {
    // 451 x 61 at dot 8: 56 whole dots and one of 3 pixels across, 7 whole
    // rows and one of 5 pixels.
    const cv::Mat photo = testing::photo_like(451, 61, 5);
    for (DotColor mode : ALL_MODES) {
        const cv::Mat out = pixelate_image(photo, plain(8, mode));
        ASSERT_EQ(out.size(), photo.size());
        const cv::Mat grid = cell_colors(photo, 8, mode);
        ASSERT_EQ(grid.size(), cv::Size(57, 8));
        cv::Mat enlarged;
        cv::resize(grid, enlarged, {57 * 8, 64}, 0, 0, cv::INTER_NEAREST);
        EXPECT_EQ(cv::norm(enlarged(cv::Rect(0, 0, 451, 61)), out, cv::NORM_INF), 0)
            << dot_color_key(mode);
    }
    FilterSettings grid = plain(8, DotColor::average);
    grid.grid_scale = 1;
    EXPECT_EQ(output_frame_size({451, 61}, grid), cv::Size(57, 8));
    // Smaller than one dot: the picture as it is.
    EXPECT_EQ(cell_grid_size({7, 30}, 8), cv::Size(7, 30));
}

TEST(DotColors, KeysRoundTrip) {
    std::set<std::string_view> keys;
    for (const auto& c : DOT_COLORS) {
        EXPECT_EQ(dot_color_from_key(c.key), c.mode);
        EXPECT_EQ(dot_color_key(c.mode), c.key);
        keys.insert(c.key);
    }
    EXPECT_EQ(keys.size(), std::size(DOT_COLORS));
    EXPECT_FALSE(dot_color_from_key("Average"));
    EXPECT_EQ(FilterSettings{}.dot_color, DotColor::average);
}

}  // namespace
}  // namespace tilvane
