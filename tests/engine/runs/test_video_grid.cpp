// SPDX-License-Identifier: GPL-3.0-or-later
// Videos of enlarged pixel art: one dot grid for the clip, every picture
// redrawn on it, and clips without a grid refused.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "engine/runs/batch.hpp"
#include "engine/runs/file_conversion.hpp"
#include "engine/video/video_frames.hpp"
#include "support/fixtures.hpp"
#include "support/pixel_art_cases.hpp"

namespace tilvane {
namespace {

namespace fs = std::filesystem;

constexpr int SCALE = 6, OFFSET = 3, FRAMES = 12;

struct Clips : ::testing::Test {
    testing::TempDir dir;
    cv::Mat sprite = testing::make_sprite(24, 41u);
    std::vector<cv::Mat> frames = testing::rolling_sprite(sprite, SCALE, OFFSET, FRAMES);
    fs::path art = dir / "art.mp4";
    fs::path photo = dir / "photo.mp4";

    void SetUp() override {
        testing::write_clip(art, frames, 10);
        std::vector<cv::Mat> pan;
        const cv::Mat wide = testing::make_photo_like(200, 150, 5);
        for (int i = 0; i < 6; ++i) pan.push_back(wide(cv::Rect(i * 4, 0, 150, 150)).clone());
        testing::write_clip(photo, pan, 10);
    }
};

// The grid comes from the clip's pictures; each output picture holds the
// sprite's dots as that picture rolled them, a dot as 4 x 4 pixels.
TEST_F(Clips, EveryPictureIsRedrawnOnTheClipsGrid) {
    const auto grid = find_file_grid(art, std::nullopt);
    ASSERT_TRUE(grid);
    EXPECT_NEAR(grid->x.pitch, SCALE, 0.05);
    EXPECT_NEAR(grid->y.pitch, SCALE, 0.05);
    EXPECT_NEAR(grid->x.phase, OFFSET, 0.3);
    EXPECT_NEAR(grid->y.phase, OFFSET, 0.3);

    ConversionSettings s;
    s.grid = grid;
    s.filter.color_level = "color_original";
    s.filter.grid_scale = 4;
    s.filter.dot_size = 11;  // not read
    const fs::path out = dir / "dots.mp4";
    const RunOutcome r = convert_file(art, out, s, WriteMode::keep_existing, {});
    ASSERT_TRUE(r.ok()) << r.message;

    const auto video = VideoFrames::open(out);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->size(), cv::Size((grid->x.dots * 4 + 1) & ~1, (grid->y.dots * 4 + 1) & ~1));
    int k = 0, checked = 0, close = 0;
    while (auto picture = video->next()) {
        ASSERT_LT(k, FRAMES);
        const std::vector<cv::Mat> truth = testing::rolling_sprite(sprite, 1, 0, k + 1);
        for (int j = 0; j < grid->y.dots; ++j)
            for (int i = 0; i < grid->x.dots; ++i) {
                // The sprite's dot under this dot's centre.
                const auto dot = [](const GridAxis& a, int n) {
                    return static_cast<int>(
                        std::floor((a.origin + (n + 0.5) * a.pitch - OFFSET) / SCALE));
                };
                const int sx = dot(grid->x, i), sy = dot(grid->y, j);
                if (sx < 0 || sy < 0 || sx >= sprite.cols || sy >= sprite.rows) continue;
                const cv::Vec3b want = truth.back().at<cv::Vec3b>(sy, sx);
                const cv::Vec3b got = picture->image.at<cv::Vec3b>(j * 4 + 2, i * 4 + 2);
                ++checked;
                if (cv::norm(cv::Vec3i(want) - cv::Vec3i(got), cv::NORM_L1) <= 36) ++close;
            }
        ++k;
    }
    EXPECT_EQ(k, FRAMES);
    EXPECT_GE(checked, FRAMES * 24 * 24);
    EXPECT_GE(close, checked * 95 / 100) << close << " of " << checked;
}

// A clip with no regular grid has none, and a batch asked to find grids
// converts the clip that has one and fails the other alone.
TEST_F(Clips, ClipsWithoutAGridFailAlone) {
    EXPECT_FALSE(find_file_grid(photo, std::nullopt));
    const fs::path folder = dir / "out";
    fs::create_directory(folder);
    BatchOptions options;
    options.find_grid = true;
    std::vector<BatchFileOutcome> ended;
    options.finished = [&](const BatchFileOutcome& o) { ended.push_back(o); };
    ConversionSettings s;
    s.filter.color_level = "color_original";
    const BatchReport report = run_batch({photo, art}, folder, s, options, {});
    ASSERT_EQ(report.written.size(), 1u);
    EXPECT_EQ(report.written[0], folder / "art_dot.mp4");
    EXPECT_EQ(report.failed, 1);
    ASSERT_EQ(ended.size(), 2u);
    for (const auto& o : ended)
        if (o.input == photo) {
            EXPECT_EQ(o.kind, FailureKind::no_grid) << o.error;
        }
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
    EXPECT_EQ(files, 1u);
    // A file that is no video at all is unreadable, not gridless.
    testing::write_bytes(dir / "broken.mp4", std::vector<unsigned char>(64, 7));
    try {
        find_file_grid(dir / "broken.mp4", std::nullopt);
        ADD_FAILURE() << "a broken video was read";
    } catch (const RunError& e) {
        EXPECT_EQ(e.kind, FailureKind::unreadable);
    }
}

}  // namespace
}  // namespace tilvane
