// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <array>

#include <opencv2/imgproc.hpp>

#include "engine/filter/pixelate.hpp"
#include "support/fixtures.hpp"
#include "support/reference_filter.hpp"

namespace tilvane {
namespace {

// Size and type are compared first because cv::norm throws on matrices that differ in either; the
// short circuit turns such a mismatch into a plain false. NORM_INF of the pair is the largest
// absolute channel difference, so 0 means bit-for-bit equality.
bool identical(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// cv::Mat takes rows before columns, so the width and height swap places in the constructor call.
cv::Mat uniform(int w, int h, cv::Vec3b bgr) {
    return cv::Mat(h, w, CV_8UC3, cv::Scalar(bgr));
}

// One uniform 4x4 picture filtered with dot size 2: pixelation keeps the
// value, so what comes out is the colour arithmetic alone.
uchar filtered_value(uchar v, std::string_view level, int b = 0, int c = 0) {
    // Reading the blue channel of the top-left pixel is enough: the picture is uniform and its
    // three channels hold the same value.
    return pixelate_image(uniform(4, 4, {v, v, v}), 2, level, b, c).at<cv::Vec3b>(0, 0)[0];
}

// One row of the arithmetic table: in and out are single channel values, and brightness and
// contrast use the filter's own scale, where 10 of brightness adds 25.5.
struct ValueCase {
    const char* level;
    int brightness, contrast;
    uchar in, out;
};

TEST(PixelateImage, ChannelArithmetic) {
    // With divisor 17, 8 is nearer to 0 and 9 nearer to 17, so the first two rows pin the rounding
    // boundary. Levels are not plain multiples of the divisor: custom:13 turns 241 into 242, not
    // 247, and keeps 255 as it is. For the unclipped row, 250 + 127.5 is 377.5, and halving its
    // distance from the middle of the range gives 252; clipping to 255 first would give about 191.
    const ValueCase cases[] = {
        {"color_standard", 0, 0, 8, 0},
        {"color_standard", 0, 0, 9, 17},
        {"color_standard", 0, 0, 255, 255},
        {"color_few", 0, 0, 255, 255},
        {"color_many", 0, 0, 255, 255},
        {"custom:13", 0, 0, 255, 255},
        {"custom:13", 0, 0, 241, 242},
        {"no_such_level", 0, 0, 9, 17},
        {"color_original", 0, 0, 9, 9},
        // Brightness, then contrast, with no clipping between them.
        {"color_original", 10, 0, 100, 125},
        {"color_original", 50, -50, 250, 252},
        {"color_original", 0, 50, 20, 0},
        {"color_original", 0, 50, 200, 236},
        {"color_original", -50, 0, 10, 0},
        // The reduction comes last: 100 + 25.5 gives 125, whose nearest
        // level is 119; 200 stretched by contrast gives 236, then 227.
        {"color_standard", 10, 0, 100, 119},
        {"color_few", 0, 50, 200, 227},
        {"custom:50", -50, 0, 140, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(filtered_value(c.in, c.level, c.brightness, c.contrast), c.out)
            << c.level << " b=" << c.brightness << " c=" << c.contrast << " v=" << int(c.in);
}

// Whatever the adjustments, only the chosen levels come out: "Few" with
// the Monochrome preset gives at most the ten grey levels of divisor 28.
TEST(PixelateImage, ReductionIsTheLastColourStep) {
    // A varied picture sends many different averages through the adjustments, which a uniform one
    // could not do.
    const cv::Mat photo = testing::photo_like(90, 60, 5);
    const char* levels[] = {"color_many", "color_standard", "color_few", "custom:40"};
    struct Adjust {
        const char* name;
        int b, c, s, h;
    };
    // The values follow the parameter order of pixelate_image: brightness, contrast, saturation,
    // hue.
    const Adjust adjusts[] = {{"monochrome", 0, 10, -100, 0},
                              {"sepia", 5, 10, -50, 15},
                              {"vivid", 5, 20, 40, 0},
                              {"bright", 50, -50, 0, 0},
                              {"hue", 0, 0, 0, 90}};
    for (const char* level : levels) {
        // The optional is dereferenced unchecked, so the list of levels must not include
        // color_original, which has no divisor.
        const int d = *color_level_divisor(level);
        std::array<bool, 256> allowed{};
        // Running all 256 inputs through the reference yields the complete set of values the level
        // can produce. The check below is membership only: it catches a colour step that runs
        // after the reduction, but not a pixel given the wrong level.
        for (int v = 0; v < 256; ++v) allowed[testing::level_reference(v, d)] = true;
        for (const auto& a : adjusts) {
            const cv::Mat out = pixelate_image(photo, 3, level, a.b, a.c, a.s, a.h);
            // ASSERT ends the test at the first stray value, so a broken reduction does not report
            // every pixel of every combination.
            for (auto it = out.begin<cv::Vec3b>(); it != out.end<cv::Vec3b>(); ++it)
                for (int c = 0; c < 3; ++c)
                    ASSERT_TRUE(allowed[(*it)[c]])
                        << level << " " << a.name << " " << int((*it)[c]);
        }
    }
}

TEST(PixelateImage, ColorLevelTokens) {
    // An empty optional means no reduction at all, which differs from any divisor. Custom numbers
    // are clamped to 2 through 50, so 1 and -5 become 2 while 99 and a number too long for an int
    // become 50. Text after a second colon is ignored, a custom token without a number falls back
    // to 17, and names are case-sensitive.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"color_original", std::nullopt},
        {"color_many", 11},
        {"color_standard", 17},
        {"color_few", 28},
        {"custom:13", 13},
        {"custom:1", 2},
        {"custom:99", 50},
        {"custom:abc", 17},
        {"custom:", 17},
        {"custom:7:extra", 7},
        {"custom:-5", 2},
        {"custom:123456789012345678901234567890", 50},
        {"", 17},
        {"COLOR_FEW", 17},
    };
    for (const auto& [token, divisor] : cases)
        EXPECT_EQ(color_level_divisor(token), divisor) << token;
}

TEST(PixelateImage, NoPixelationReturnsExactCopy) {
    const cv::Mat photo = testing::photo_like(40, 30);
    // Dot size 1, and pictures narrower or lower than one dot.
    const std::tuple<cv::Mat, int> cases[] = {
        {photo, 1}, {testing::photo_like(20, 40), 32}, {testing::photo_like(40, 20), 32}};
    for (const auto& [img, dot] : cases) {
        // The colour settings are deliberately far from neutral: when no pixelation takes place,
        // the level and the adjustments must be skipped as well.
        const cv::Mat out = pixelate_image(img, dot, "color_few", 20, 20, 50, 90);
        EXPECT_TRUE(identical(out, img)) << img.cols << "x" << img.rows << " dot " << dot;
        // Different data pointers show that the result has its own pixels. Sharing them would let
        // a caller who edits the result change the source picture.
        EXPECT_NE(out.data, img.data);
    }
}

TEST(PixelateImage, CellsSpreadOverFullWidth) {
    cv::Mat img(6, 100, CV_8UC3);
    // Each column gets its own blue value, at most 198 and so within a byte. Neighbouring dots
    // therefore have different averages, and a colour change along a row marks a dot boundary.
    for (int x = 0; x < 100; ++x) img.col(x).setTo(cv::Scalar(x * 2, 0, 0));
    const cv::Mat out = pixelate_image(img, 3, "color_original");
    // The first column already counts as a run of one, which is why the scan starts at x = 1. Here
    // width is the length of the current run and widest the longest seen so far.
    int runs = 1, widest = 1, width = 1;
    for (int x = 1; x < 100; ++x) {
        if (out.at<cv::Vec3b>(0, x) != out.at<cv::Vec3b>(0, x - 1)) {
            ++runs;
            width = 1;
        } else {
            widest = std::max(widest, ++width);
        }
    }
    // Whole dots of 3 pixels, the last one partial at the right edge.
    EXPECT_EQ(runs, 34);
    // No dot may be stretched to absorb the remainder: 100 columns are 33 dots of 3 plus one
    // column.
    EXPECT_EQ(widest, 3);
    // After the loop, width still holds the length of the last run, which is the single leftover
    // column.
    EXPECT_EQ(width, 1);
}

TEST(PixelateImage, SaturationAndHue) {
    const cv::Mat photo = testing::photo_like(32, 32, 7);

    // Saturation -100 removes all colour, so the hue turn of 90 passed with it has nothing to act
    // on. The comparison with hue 0 further down checks exactly that.
    const cv::Mat grey = pixelate_image(photo, 2, "color_original", 0, 0, -100, 90);
    std::vector<cv::Mat> ch;
    cv::split(grey, ch);
    // Blue equal to green and green equal to red makes every pixel grey.
    EXPECT_EQ(cv::norm(ch[0], ch[1], cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(ch[1], ch[2], cv::NORM_INF), 0);
    EXPECT_TRUE(identical(grey, pixelate_image(photo, 2, "color_original", 0, 0, -100, 0)));

    // Half a turn in either direction ends at the same hue, so the two ends of the range must
    // agree even after reduction.
    EXPECT_TRUE(identical(pixelate_image(photo, 2, "color_standard", 0, 0, 0, 180),
                          pixelate_image(photo, 2, "color_standard", 0, 0, 0, -180)));

    // Hue 10 moves to 32 (32.5 truncated), hue 170 to 12 (192.5 mod 180).
    for (auto [from, to] : {std::pair{10, 32}, std::pair{170, 12}}) {
        cv::Mat hsv(4, 4, CV_8UC3, cv::Scalar(from, 200, 220)), bgr;
        cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
        cv::Mat in_hsv;
        // Going through 8-bit BGR can shift saturation and value by rounding. The expected picture
        // therefore takes both from the converted-back pixel instead of the 200 and 220 used
        // above.
        cv::cvtColor(bgr, in_hsv, cv::COLOR_BGR2HSV);
        cv::Vec3b px = in_hsv.at<cv::Vec3b>(0, 0);
        // The expected hues are worked out from the starting hue, so they hold only if it survived
        // the round trip unchanged.
        ASSERT_EQ(px[0], from);
        cv::Mat expect_hsv(4, 4, CV_8UC3, cv::Scalar(to, px[1], px[2])), expect;
        cv::cvtColor(expect_hsv, expect, cv::COLOR_HSV2BGR);
        EXPECT_TRUE(identical(pixelate_image(bgr, 2, "color_original", 0, 0, 0, 45), expect))
            << "hue " << from;
    }
}

TEST(PixelateImage, AlphaResampledButNeverReduced) {
    // Alpha 200 is not one of the color_few levels, the nearest being 198, so reducing it along
    // with the colours would show. The nonzero adjustments would likewise reveal themselves if
    // they reached the fourth channel.
    cv::Mat bgra(8, 8, CV_8UC4, cv::Scalar(9, 100, 250, 200));
    const cv::Mat out = pixelate_image(bgra, 2, "color_few", 10, 10, 10, 10);
    ASSERT_EQ(out.type(), CV_8UC4);
    std::vector<cv::Mat> ch;
    cv::split(out, ch);
    // Comparing a channel with a number gives a mask that is nonzero where the values differ, so a
    // count of 0 means every alpha is still 200.
    EXPECT_EQ(cv::countNonZero(ch[3] != 200), 0);
}

TEST(PixelateImage, InputNeverWritten) {
    const cv::Mat photo = testing::photo_like(33, 17);
    // A deep copy is needed here: assigning a cv::Mat shares its pixels, and a filter writing in
    // place would then change both sides of the comparison. The const on photo does not protect
    // the pixel data either.
    const cv::Mat keep = photo.clone();
    pixelate_image(photo, 4, "color_few", 30, -20, 40, 60);
    EXPECT_TRUE(identical(photo, keep));
}

TEST(PixelateImage, RejectsOtherMatrixKinds) {
    // The three rejected kinds are a single channel, 16-bit channels and an empty matrix. All must
    // fail with OpenCV's own exception type.
    EXPECT_THROW(pixelate_image(cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)), 2), cv::Exception);
    EXPECT_THROW(pixelate_image(cv::Mat(4, 4, CV_16UC3, cv::Scalar::all(1)), 2), cv::Exception);
    EXPECT_THROW(pixelate_image(cv::Mat(), 2), cv::Exception);
}

// The fast filter works on the cell grid; it must give the same bits as the
// literal full-resolution steps for every setting.
TEST(PixelateImage, MatchesLiteralStepsBitForBit) {
    struct Adjust {
        int b, c, s, h;
    };
    // The rows include the borders where a shortcut could go wrong: saturation -100 against -99,
    // where colour just survives, and hue -180 and 179 at the ends of the turn.
    const Adjust adjusts[] = {{0, 0, 0, 0},      {10, 10, 20, 15},   {50, -50, 0, 0},
                              {-10, 10, -30, 0}, {0, 10, -100, 0},   {5, 10, -50, 15},
                              {0, 0, 100, -180}, {-50, 50, -99, 179}};
    const char* levels[] = {"color_original", "color_many", "color_standard",
                            "color_few",      "custom:2",   "custom:50"};
    // Some sizes are smaller than a dot, which tests the unpixelated copy, and others leave
    // partial dots at the edges. Height 7 with dot size 7 gives exactly one row of dots.
    const cv::Size sizes[] = {{97, 61}, {64, 64}, {5, 3}, {1, 1}, {200, 7}};
    const int dots[] = {2, 3, 7, 32};
    unsigned variant = 1;
    for (const auto& size : sizes) {
        cv::Mat bgr = testing::photo_like(size.width, size.height, variant++);
        cv::Mat bgra;
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
        cv::Mat alpha(size, CV_8U);
        // The upper bound of randu is exclusive, so 256 lets alpha take every byte value.
        cv::randu(alpha, 0, 256);
        // The conversion to BGRA sets alpha to 255 throughout; overwriting channel 3 gives the
        // alpha averages something to differ on.
        cv::insertChannel(alpha, bgra, 3);
        for (const cv::Mat& img : {bgr, bgra})
            for (int dot : dots)
                for (const char* level : levels)
                    for (const auto& a : adjusts) {
                        for (DotColor mode : {DotColor::average, DotColor::sample}) {
                            // Aggregate initialisation fills the fields by position: dot size,
                            // level, brightness, contrast, saturation, hue. Reordering the struct
                            // would silently change these tests, while dot_color is set by name.
                            FilterSettings s{dot, level, a.b, a.c, a.s, a.h};
                            s.dot_color = mode;
                            const cv::Mat fast = pixelate_image(img, s);
                            const cv::Mat slow = testing::pixelate_reference(img, dot, level, a.b,
                                                                             a.c, a.s, a.h, mode);
                            // With 5 sizes, 2 channel counts, 4 dot sizes, 6 levels, 8 adjustments
                            // and 2 modes there are 3840 comparisons, so the test stops at the
                            // first mismatch.
                            ASSERT_TRUE(identical(fast, slow))
                                << size.width << "x" << size.height << " cn " << img.channels()
                                << " dot " << dot << " " << level << " adjust " << a.b << "," << a.c
                                << "," << a.s << "," << a.h << " " << dot_color_key(mode);
                        }
                    }
    }
}

TEST(ProcessFrame, OriginalSizeIsThePixelatedPicture) {
    const cv::Mat photo = testing::photo_like(64, 48);
    // The empty last value is the output size, which leaves the frame at the size of its source.
    const FrameJob job{photo, {4, "color_few", 5, 5, 10, 15, std::nullopt}};
    EXPECT_TRUE(identical(process_frame(job), pixelate_image(photo, 4, "color_few", 5, 5, 10, 15)));
}

// Whether every dot lying wholly inside the picture is one flat colour, for
// dots laid from (x0, y0) with side `dot`.
bool whole_dots_flat(const cv::Mat& out, int dot, int x0, int y0) {
    // The loop conditions leave out dots cut off at the right and bottom. A picture with no whole
    // dot passes without any comparison.
    for (int y = y0; y + dot <= out.rows; y += dot)
        for (int x = x0; x + dot <= out.cols; x += dot) {
            // Negative starting points are allowed; dots that begin outside the picture are
            // skipped because a rectangle there would be invalid.
            if (x < 0 || y < 0) continue;
            const cv::Mat block = out(cv::Rect(x, y, dot, dot));
            cv::Mat first;
            // The dot's top-left pixel is tiled to the dot's size, so one norm compares the whole
            // block with it.
            cv::repeat(block(cv::Rect(0, 0, 1, 1)), dot, dot, first);
            if (cv::norm(block, first, cv::NORM_INF) != 0) return false;
        }
    return true;
}

struct FlatCase {
    const char* name;
    int b, c, s, h;
};

// Each adjustment alone and together: every dot of the result is one flat
// colour, at the end of a row as in its middle. The widths are whole dots
// but no multiple of 16 or 32 pixels, so any vector loop over a row would
// end in a scalar tail somewhere inside the last dots.
TEST(PixelateImage, AdjustedDotsAreFlat) {
    const FlatCase adjusts[] = {
        {"brightness", 30, 0, 0, 0},
        {"contrast", 0, 40, 0, 0},
        {"saturation", 0, 0, 60, 0},
        {"desaturation", 0, 0, -40, 0},
        {"grey", 0, 0, -100, 0},
        {"hue", 0, 0, 0, 75},
        {"all", 10, -20, 35, -120},
        {"all, grey", -25, 30, -100, 45},
        {"all, hue back", 5, 15, -60, -179},
    };
    const int dots[] = {2, 3, 5, 8};
    const int columns[] = {37, 45};
    for (int dot : dots)
        for (int cols : columns) {
            const cv::Mat bgr =
                testing::photo_like(dot * cols, dot * 5, static_cast<unsigned>(cols));
            cv::Mat bgra;
            cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
            cv::Mat alpha(bgr.size(), CV_8U);
            // Seeding the generator with the dot size gives the same alpha on every run, whatever
            // other tests drew from OpenCV's shared generator.
            cv::RNG(static_cast<uint64>(dot)).fill(alpha, cv::RNG::UNIFORM, 0, 256);
            cv::insertChannel(alpha, bgra, 3);
            for (const cv::Mat& img : {bgr, bgra})
                for (const auto& a : adjusts) {
                    // Without level reduction, a difference of one unit inside a dot stays
                    // visible; rounding to levels would often hide it.
                    const cv::Mat plain =
                        pixelate_image(img, dot, "color_original", a.b, a.c, a.s, a.h);
                    EXPECT_TRUE(whole_dots_flat(plain, dot, 0, 0))
                        << a.name << " dot " << dot << " width " << img.cols << " cn "
                        << img.channels();
                    // Error diffusion has to pass from dot to dot. Carried from pixel to pixel, it
                    // would break up the flat squares, which the check on this result would catch.
                    FilterSettings diffused{dot, "color_few", a.b, a.c, a.s, a.h};
                    diffused.dither = Dither::floyd_steinberg;
                    EXPECT_TRUE(whole_dots_flat(pixelate_image(img, diffused), dot, 0, 0))
                        << a.name << " diffused, dot " << dot << " width " << img.cols << " cn "
                        << img.channels();
                }
        }
}

struct SizedCase {
    cv::Size source;
    OutputSize target;
    int dot;
};

TEST(ProcessFrame, SizedOutputsKeepSquareFlatDotsAndTheLevels) {
    const SizedCase cases[] = {
        {{200, 150}, {160, 120}, 4},  // 80 %
        {{200, 150}, {500, 375}, 4},  // 250 %
        {{120, 90}, {1280, 720}, 6},  // enlarged and cut
        {{300, 300}, {101, 57}, 5},   // odd sides, shrunk and cut
        {{64, 48}, {3, 2}, 4},        // smaller than one dot
    };
    for (const auto& c : cases) {
        const cv::Mat photo = testing::photo_like(c.source.width, c.source.height);
        // Divisor 50 gives the six levels 0, 51, 102, 153, 204 and 255, so a remainder of 51
        // recognises them without a table.
        const FrameJob job{photo, {c.dot, "custom:50", 0, 0, 0, 0, c.target}};
        const cv::Mat out = process_frame(job);
        ASSERT_EQ(out.size(), cv::Size(c.target.width, c.target.height)) << c.source;
        // Dots are laid over whole dots covering the size, centred.
        const int covered_w = (c.target.width + c.dot - 1) / c.dot * c.dot;
        const int covered_h = (c.target.height + c.dot - 1) / c.dot * c.dot;
        // Half the surplus is cut from the left, and the first whole dot starts after what remains
        // of the cut one. For width 101 and dot 5, 105 is covered, 4 / 2 = 2 columns are cut and
        // x0 is 3. The outer remainder turns a full dot into 0 when nothing is cut.
        const int x0 = (c.dot - (covered_w - c.target.width) / 2 % c.dot) % c.dot;
        const int y0 = (c.dot - (covered_h - c.target.height) / 2 % c.dot) % c.dot;
        // The 3x2 target holds no whole dot of 4, so there this check passes by itself and only
        // the size and level checks count.
        EXPECT_TRUE(whole_dots_flat(out, c.dot, x0, y0))
            << c.target.width << "x" << c.target.height;
        // No blend between dots: every channel is one of the levels.
        for (auto it = out.begin<cv::Vec3b>(); it != out.end<cv::Vec3b>(); ++it)
            for (int ch = 0; ch < 3; ++ch) ASSERT_EQ((*it)[ch] % 51, 0) << int((*it)[ch]);
    }
}

struct GridCase {
    int dot, channels;
    FilterSettings settings;
};

// The dot grid shares the colour work of the full-size picture: enlarged by
// the dot size it is that picture wherever the dot size divides the sides.
TEST(ProcessFrame, DotGridEnlargedByTheDotSizeIsTheFullPicture) {
    const auto pico = find_builtin_palette("pico-8");
    // The palette goes into several settings below, so a failed lookup must end the test here
    // instead of producing cases without a palette.
    ASSERT_TRUE(pico);
    std::vector<GridCase> cases;
    for (int dot : {2, 3, 5})
        for (int channels : {3, 4}) {
            cases.push_back({dot, channels, {dot, "color_few", 10, -5, 0, 0, std::nullopt}});
            cases.push_back({dot, channels, {dot, "color_standard", 0, 20, 30, 40, std::nullopt}});
            // Fields beyond the leading ones are set by name, and whatever is not mentioned keeps
            // its default. The five settings cover plain levels, adjusted levels, diffusion, a
            // fixed palette and an adaptive one.
            FilterSettings dithered{dot, "color_few"};
            dithered.dither = Dither::floyd_steinberg;
            cases.push_back({dot, channels, dithered});
            FilterSettings paletted{dot};
            paletted.palette = pico;
            paletted.dither = Dither::bayer4;
            cases.push_back({dot, channels, paletted});
            FilterSettings adaptive{dot};
            adaptive.adaptive_colors = 8;
            cases.push_back({dot, channels, adaptive});
        }
    for (const auto& c : cases) {
        // 32 dots a row: OpenCV's HSV conversion takes another path in a
        // row's tail, which would leave the last full-size dots uneven.
        cv::Mat photo = testing::photo_like(c.dot * 32, c.dot * 16);
        if (c.channels == 4) {
            cv::cvtColor(photo, photo, cv::COLOR_BGR2BGRA);
            // The left third becomes fully transparent and the rest stays opaque. For each of the
            // three dot sizes the border falls inside a dot, for example at column 21 with dot
            // size 2, so dots of mixed opacity are tested too.
            for (int y = 0; y < photo.rows; ++y)
                for (int x = 0; x < photo.cols / 3; ++x) photo.at<cv::Vec4b>(y, x)[3] = 0;
        }
        FrameJob job{photo, c.settings};
        const cv::Mat full = process_frame(job);
        // Scale 1 makes each dot a single pixel. The same job is reused, so nothing but the scale
        // differs from the full-size run.
        job.settings.grid_scale = 1;
        const cv::Mat grid = process_frame(job);
        ASSERT_EQ(grid.size(), cv::Size(32, 16));
        // The predicted size must match the frame that process_frame really delivers.
        EXPECT_EQ(output_frame_size(photo.size(), job.settings), grid.size());
        cv::Mat enlarged;
        // Nearest-neighbour enlargement by a whole factor copies each pixel into a square block
        // without blending, so it adds no colours of its own.
        cv::resize(grid, enlarged, full.size(), 0, 0, cv::INTER_NEAREST);
        EXPECT_TRUE(identical(enlarged, full))
            << "dot " << c.dot << " channels " << c.channels << " " << c.settings.color_level;
        job.settings.grid_scale = 3;
        cv::Mat by3;
        cv::resize(grid, by3, cv::Size(96, 48), 0, 0, cv::INTER_NEAREST);
        EXPECT_TRUE(identical(process_frame(job), by3));
    }
}

// A scale of 0 asks for the full-size picture and anything above it for the dot grid at that many
// pixels per dot.
struct EvenCase {
    cv::Size source;
    int dot, scale;
    std::optional<OutputSize> size;
    cv::Size expected;
};

TEST(ProcessFrame, EvenSidesRepeatTheLastDotsOrCutAPixel) {
    // Grids grow by a whole dot: at scale 3, 21x15 pixels gain one column and one row of dots and
    // become 24x18. Full-size and sized pictures lose a pixel instead, so 33x17 becomes 32x16. A
    // side of 1 is the exception and grows to 2, since cutting would leave nothing.
    const EvenCase cases[] = {
        {{28, 20}, 4, 1, std::nullopt, {8, 6}},    // 7 x 5 dots: last column and row repeated
        {{28, 20}, 4, 3, std::nullopt, {24, 18}},  // 21 x 15 pixels
        {{28, 20}, 4, 2, std::nullopt, {14, 10}},  // already even
        {{31, 21}, 3, 0, std::nullopt, {30, 20}},  // full size loses the odd pixel
        {{64, 48}, 4, 0, OutputSize{33, 17}, {32, 16}}, {{64, 48}, 4, 0, OutputSize{1, 1}, {2, 2}},
    };
    for (const auto& c : cases) {
        FilterSettings s{c.dot, "color_few", 0, 0, 0, 0, c.size};
        s.grid_scale = c.scale;
        s.even_sides = true;
        const cv::Mat photo = testing::photo_like(c.source.width, c.source.height);
        const cv::Mat out = process_frame({photo, s});
        // The size is asserted before the checks below, which address column 7 and row 5 directly.
        ASSERT_EQ(out.size(), c.expected) << c.source << " scale " << c.scale;
        EXPECT_EQ(output_frame_size(photo.size(), s), c.expected);
        if (c.scale == 1) {
            EXPECT_TRUE(identical(out.col(7), out.col(6)));
            EXPECT_TRUE(identical(out.row(5), out.row(4)));
            // Running the same settings without even sides gives the plain 7x5 grid. It must
            // reappear unchanged in the top-left corner, so padding is added only at the right and
            // bottom.
            s.even_sides = false;
            const cv::Mat odd = process_frame({photo, s});
            EXPECT_TRUE(identical(out(cv::Rect(0, 0, 7, 5)), odd));
        }
    }
}

}  // namespace
}  // namespace tilvane

namespace tilvane {
namespace {

struct KeptGridCase {
    const char* what;
    cv::Size source;
    FilterSettings settings;
    int channels;
};

// A still kept as its dot grid enlarges to exactly the picture the whole
// filter gives, whatever the colour step and wherever the dots are cut.
TEST(DotPicture, EnlargesToTheFullPicture) {
    const auto pico = find_builtin_palette("pico-8");
    ASSERT_TRUE(pico);
    FilterSettings dithered{4};
    dithered.color_level = "color_few";
    dithered.dither = Dither::floyd_steinberg;
    FilterSettings paletted{7};
    paletted.palette = pico;
    paletted.dither = Dither::bayer4;
    FilterSettings flat_palette{5};
    flat_palette.palette = pico;
    FilterSettings adaptive{3};
    adaptive.adaptive_colors = 6;
    adaptive.dither = Dither::floyd_steinberg;
    FilterSettings adjusted{6, "custom:9", 20, -15, 30, 40};
    FilterSettings sized{4};
    sized.output_size = OutputSize{101, 57};
    // The copy has to come after the palette and dither are set on paletted, because it takes over
    // both and then adds only the size.
    FilterSettings sized_paletted = paletted;
    sized_paletted.output_size = OutputSize{90, 90};
    FilterSettings scaled{5};
    scaled.grid_scale = 3;
    FilterSettings original{3, "color_original"};
    // Widths are chosen for where the last dot falls: 96 divides into 24 dots of 4, while 101
    // leaves one column for a partial dot. The sized rows also cut dots on the left and top.
    const KeptGridCase cases[] = {
        {"levels, dot divides", {96, 64}, FilterSettings{4}, 3},
        {"levels, partial dots", {101, 67}, FilterSettings{4}, 3},
        {"dithered levels", {101, 67}, dithered, 3},
        {"dithered palette", {103, 70}, paletted, 3},
        {"palette", {103, 70}, flat_palette, 3},
        {"adaptive", {100, 61}, adaptive, 3},
        {"adjusted", {100, 61}, adjusted, 3},
        {"original colours", {100, 61}, original, 3},
        {"alpha", {101, 67}, paletted, 4},
        {"sized, cut from the middle", {200, 150}, sized, 3},
        {"sized palette", {160, 120}, sized_paletted, 3},
        {"grid scale", {101, 67}, scaled, 3},
        {"dot size 1", {40, 30}, FilterSettings{1}, 3},
    };
    for (const auto& c : cases) {
        cv::Mat photo = testing::photo_like(c.source.width, c.source.height);
        if (c.channels == 4) {
            cv::cvtColor(photo, photo, cv::COLOR_BGR2BGRA);
            // Column 33 is the first opaque one and lies inside the fifth dot of 7, so one column
            // of dots mixes transparent and opaque pixels.
            for (int y = 0; y < photo.rows; ++y)
                for (int x = 0; x < photo.cols / 3; ++x) photo.at<cv::Vec4b>(y, x)[3] = 0;
        }
        const FrameJob job{photo, c.settings};
        const DotPicture dots = dot_picture(job);
        EXPECT_TRUE(identical(enlarge_dots(dots), process_frame(job))) << c.what;
        // At dot size 1 there is no pixelation and one cell stands for one pixel, so the checks on
        // the grid's shape are left out.
        if (c.settings.dot_size > 1) {
            // The grid itself, not a full-size picture in disguise.
            EXPECT_LE(dots.cells.cols, (dots.size.width + dots.offset.x) / dots.dot + 1) << c.what;
            // With a grid scale set, a cell is enlarged to that scale and not to the dot size, so
            // the scaled case expects 3 although its dots cover 5 source pixels.
            EXPECT_EQ(dots.dot, c.settings.grid_scale ? c.settings.grid_scale : c.settings.dot_size)
                << c.what;
        }
    }
}

}  // namespace
}  // namespace tilvane
