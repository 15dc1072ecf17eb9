// SPDX-License-Identifier: GPL-3.0-or-later
// Conversions on a given dot grid through the one road in, and grid axes
// built from a pitch and a phase.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/formats/file_io.hpp"
#include "engine/formats/gif/gif_reader.hpp"
#include "engine/formats/gif/gif_writer.hpp"
#include "engine/runs/file_conversion.hpp"
#include "engine/runs/grid_redraw.hpp"
#include "support/fixtures.hpp"
#include "support/pixel_art_cases.hpp"

namespace tilvane {
namespace {

namespace fs = std::filesystem;

TEST(GridAxis, FromPitchAndPhase) {
    struct Case {
        double pitch, phase;
        int length;
        double want_phase, want_origin;
        int want_dots;
    } cases[] = {
        {6.8, 2.0, 435, 2.0, 2.0, 64},        // the first dot starts inside
        {6.8, 5.0, 435, 5.0, -1.8, 64},       // most of a cut dot shows: taken
        {6.8, -1.0, 435, 5.8, -1.0, 64},      // a phase below 0 wraps round
        {6.8, 6.8 + 2.0, 435, 2.0, 2.0, 64},  // and one past a whole dot
        {1.0, 0.0, 40, 0.0, 0.0, 20},         // pitches below two pixels are two
    };
    for (const Case& c : cases) {
        const GridAxis a = grid_axis(c.pitch, c.phase, c.length);
        EXPECT_NEAR(a.phase, c.want_phase, 1e-9) << c.pitch << " " << c.phase;
        EXPECT_NEAR(a.origin, c.want_origin, 1e-9) << c.pitch << " " << c.phase;
        EXPECT_EQ(a.dots, c.want_dots) << c.pitch << " " << c.phase;
    }
    // A found grid's axes are the ones its pitch and phase give.
    const auto spoilt = testing::spoil(testing::make_sprite(32, 3),
                                       {6, 0.3, 0.2, 0.0, 0.1, 0.98, cv::INTER_AREA, 1.0, 85}, 2);
    const auto grid = find_dot_grid(spoilt.image);
    ASSERT_TRUE(grid);
    const GridAxis x = grid_axis(grid->x.pitch, grid->x.phase, spoilt.image.cols);
    EXPECT_EQ(x.origin, grid->x.origin);
    EXPECT_EQ(x.dots, grid->x.dots);
}

// convert_file on a grid writes what the redraw of the file's frames on
// that grid gives, whatever the dot size.
TEST(GridConversion, ConvertFileRedrawsOnTheGridGiven) {
    testing::TempDir dir;
    const auto spoilt = testing::spoil(testing::make_sprite(24, 5),
                                       {5, 0.2, 0.1, 0.0, 0.0, 1.0, cv::INTER_LINEAR, 0.0, 0}, 1);
    const fs::path still = dir / "art.png";
    cv::imwrite(still.string(), spoilt.image);
    std::vector<cv::Mat> frames;
    for (std::uint32_t seed : {7u, 8u}) {
        cv::Mat big;
        cv::resize(testing::make_sprite(24, seed), big, {}, 4, 4, cv::INTER_NEAREST);
        cv::cvtColor(big, big, cv::COLOR_BGR2BGRA);
        frames.push_back(big);
    }
    const fs::path gif = dir / "anim.gif";
    write_animated_gif(gif, frames, {100, 250}, WriteMode::keep_existing);

    for (const fs::path& in : {still, gif}) {
        const bool is_gif = in == gif;
        GifFrames source;
        if (is_gif) {
            source = decode_gif_frames(in);
        } else {
            source.frames.push_back(cv::imread(in.string(), cv::IMREAD_UNCHANGED));
        }
        const auto grid = find_frames_grid(source.frames);
        ASSERT_TRUE(grid) << in;
        ConversionSettings s;
        s.grid = grid;
        s.filter.color_level = "color_few";
        s.filter.grid_scale = 2;
        const auto expected =
            encode_redraw(redraw_on_grid(source.frames, *grid, s.filter), source.durations);
        for (int dot : {3, 9}) {
            s.filter.dot_size = dot;
            const fs::path out = dir / ("out" + std::to_string(dot) + (is_gif ? ".gif" : ".png"));
            const RunOutcome r = convert_file(in, out, s, WriteMode::keep_existing, {});
            ASSERT_TRUE(r.ok()) << r.message;
            EXPECT_EQ(read_file_bytes(out), expected) << in << " at dot " << dot;
        }
    }
    // The dots of the GIF come back one pixel per dot, doubled by the scale.
    const GifFrames out = decode_gif_frames(dir / "out3.gif");
    ASSERT_EQ(out.frames.size(), 2u);
    EXPECT_EQ(out.frames[0].size(), cv::Size(48, 48));
    EXPECT_EQ(out.durations, (std::vector<double>{0.1, 0.25}));

    // Without a scale: flat dots at the picture's size, or at the output
    // size with the grid stretched to it; either way one colour per dot.
    const auto grid = find_frames_grid({spoilt.image});
    ASSERT_TRUE(grid);
    for (const std::optional<OutputSize> size :
         {std::optional<OutputSize>(), std::optional<OutputSize>(OutputSize{37, 90})}) {
        FilterSettings f;
        f.color_level = "color_original";
        f.output_size = size;
        const cv::Mat flat = redraw_on_grid({spoilt.image}, *grid, f).frames[0];
        const cv::Size want = size ? cv::Size(37, 90) : spoilt.image.size();
        ASSERT_EQ(flat.size(), want);
        const cv::Mat dots = resample_to_grid(spoilt.image, *grid, true);
        const double fx = double(want.width) / spoilt.image.cols;
        const double fy = double(want.height) / spoilt.image.rows;
        for (const auto& [i, j] : {std::pair{3, 4}, std::pair{10, 17}}) {
            const cv::Point centre(int((grid->x.origin + (i + 0.5) * grid->x.pitch) * fx),
                                   int((grid->y.origin + (j + 0.5) * grid->y.pitch) * fy));
            EXPECT_EQ(flat.at<cv::Vec3b>(centre), dots.at<cv::Vec3b>(j, i)) << i << "," << j;
        }
    }
}

}  // namespace
}  // namespace tilvane
