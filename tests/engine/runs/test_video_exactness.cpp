// SPDX-License-Identifier: GPL-3.0-or-later
// A converted video's frames decode to what the still filter makes of the
// same source frames, within the codec's loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "engine/filter/palette.hpp"
#include "engine/filter/pixelate.hpp"
#include "engine/runs/video_conversion.hpp"
#include "engine/video/video_frames.hpp"
#include "engine/video/video_media.hpp"
#include "support/fixtures.hpp"

namespace tilvane {
namespace {

namespace fs = std::filesystem;

std::vector<cv::Mat> pictures(const fs::path& video, int count) {
    std::vector<cv::Mat> out;
    const auto frames = VideoFrames::open(video);
    if (!frames) return out;
    while (static_cast<int>(out.size()) < count)
        if (auto p = frames->next()) {
            out.push_back(p->image);
        } else {
            break;
        }
    return out;
}

// Pixels inside dots (their 3 x 3 neighbourhood one colour in `expected`),
// where the codec's loss is least: the mean channel error over them, and
// the share of them off by more than 10 levels in a channel.
struct Error {
    double mean = 0, off_share = 0;
};

Error inner_error(const cv::Mat& expected, const cv::Mat& decoded) {
    cv::Mat lo, hi, flat;
    const cv::Mat kernel = cv::Mat::ones(3, 3, CV_8U);
    cv::erode(expected, lo, kernel);
    cv::dilate(expected, hi, kernel);
    cv::Mat spread;
    cv::absdiff(lo, hi, spread);
    cv::cvtColor(spread, spread, cv::COLOR_BGR2GRAY);
    flat = spread == 0;
    cv::Mat diff;
    cv::absdiff(expected, decoded, diff);
    double sum = 0;
    long long n = 0, off = 0;
    for (int y = 0; y < diff.rows; ++y)
        for (int x = 0; x < diff.cols; ++x) {
            if (!flat.at<uchar>(y, x)) continue;
            const cv::Vec3b d = diff.at<cv::Vec3b>(y, x);
            const int worst = std::max({d[0], d[1], d[2]});
            sum += (d[0] + d[1] + d[2]) / 3.0;
            off += worst > 10;
            ++n;
        }
    return {n ? sum / static_cast<double>(n) : 255.0,
            n ? static_cast<double>(off) / static_cast<double>(n) : 1.0};
}

TEST(VideoExactness, FramesDecodeToTheStillFiltersDots) {
    const auto palette = builtin_palettes().front();
    const struct {
        const char* name;
        const char* source;
        int dot;
        const char* level;
        std::shared_ptr<const Palette> palette;
        Dither dither;
        std::optional<OutputSize> size;
        int grid_scale;
        // The codec's loss at its default quality on these small pictures
        // (the mean error and share of pixels off, a third above what it
        // measured), which a dot out of place or a colour matrix mixed up
        // goes far past.
        double mean, off;
    } cases[] = {
        {"levels", "s30.mp4", 4, "color_standard", nullptr, Dither::none, {}, 0, 3.0, 0.13},
        // Dots of 5 meet inside chroma blocks; the odd source loses its
        // last column and row.
        {"levels dithered, odd source",
         "odd.mp4",
         5,
         "color_few",
         nullptr,
         Dither::bayer4,
         {},
         0,
         4.5,
         0.26},
        {"palette", "s30.mp4", 3, "color_standard", palette, Dither::none, {}, 0, 3.7, 0.01},
        {"palette dithered, cut to a size", "s30.mp4", 6, "color_standard", palette,
         Dither::floyd_steinberg, OutputSize{98, 70}, 0, 9.5, 0.05},
        // 23 x 17 dots of 3 pixels: a column and a row of dots repeated for
        // even sides.
        {"grid scale, odd grid",
         "odd.mp4",
         7,
         "color_many",
         nullptr,
         Dither::none,
         {},
         3,
         4.0,
         0.27},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        VideoRun run;
        run.input = media(c.source);
        run.output = dir / "out.mp4";
        run.max_duration = 0.5;
        run.include_audio = false;
        run.filter.dot_size = c.dot;
        run.filter.color_level = c.level;
        run.filter.palette = c.palette;
        run.filter.dither = c.dither;
        run.filter.output_size = c.size;
        run.filter.grid_scale = c.grid_scale;
        // The still filter holds no dot from an earlier frame.
        run.filter.steady = Steady::off;
        ASSERT_TRUE(convert_video(run, {}).ok()) << c.name;
        const std::vector<cv::Mat> made = pictures(run.output, 15);
        const std::vector<cv::Mat> sources = pictures(run.input, 15);
        ASSERT_EQ(made.size(), 15u) << c.name;
        ASSERT_EQ(sources.size(), 15u) << c.name;
        FilterSettings still = run.filter;
        still.even_sides = true;
        for (size_t i = 0; i < made.size(); ++i) {
            const cv::Mat expected = process_frame(FrameJob{sources[i], still});
            ASSERT_EQ(expected.size(), made[i].size()) << c.name;
            const Error e = inner_error(expected, made[i]);
            EXPECT_LT(e.mean, c.mean) << c.name << ", frame " << i;
            EXPECT_LT(e.off_share, c.off) << c.name << ", frame " << i;
        }
    }
}

}  // namespace
}  // namespace tilvane
