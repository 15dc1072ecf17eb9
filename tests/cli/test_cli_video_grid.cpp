// SPDX-License-Identifier: GPL-3.0-or-later
// The command line's found dot grids of clips: `info` tells a GIF's and a
// video's, and `--dot-size auto` redraws a video on its one grid.
#include <gtest/gtest.h>

#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "engine/formats/file_io.hpp"
#include "engine/formats/gif/gif_writer.hpp"
#include "engine/video/video_frames.hpp"
#include "support/fixtures.hpp"
#include "support/pixel_art_cases.hpp"
#include "support/run_process.hpp"

namespace tilvane {
namespace {

namespace fs = std::filesystem;

testing::ProcessResult cli(const std::vector<std::string>& args) {
    return testing::run_process(TILVANE_CLI_PATH, args);
}

// The pitch and dots of `info`'s grid line; pitch 0 without one.
struct InfoGrid {
    double pitch_x = 0, pitch_y = 0;
    int across = 0, down = 0;
};
InfoGrid info_grid(const fs::path& in) {
    const auto r = cli({"info", in.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    InfoGrid g;
    const auto at = r.out.find("grid: ");
    if (at == std::string::npos) {
        ADD_FAILURE() << r.out;
        return g;
    }
    std::sscanf(r.out.c_str() + at, "grid: %lf x %lf px, %d x %d dots", &g.pitch_x, &g.pitch_y,
                &g.across, &g.down);
    return g;
}

TEST(CliClipGrid, InfoAndAutoForGifsAndVideos) {
    testing::TempDir dir;
    const cv::Mat sprite = testing::make_sprite(24, 43u);
    const auto frames = testing::rolling_sprite(sprite, 6, 0, 8);
    const fs::path gif = dir / "anim.gif", art = dir / "art.mp4", photo = dir / "photo.mp4";
    write_animated_gif(gif, frames, std::vector<int>(frames.size(), 100), WriteMode::keep_existing);
    testing::write_clip(art, frames, 10);
    std::vector<cv::Mat> pan;
    const cv::Mat wide = testing::make_photo_like(200, 150, 9);
    for (int i = 0; i < 6; ++i) pan.push_back(wide(cv::Rect(i * 4, 0, 150, 150)).clone());
    testing::write_clip(photo, pan, 10);

    for (const fs::path& in : {gif, art}) {
        const InfoGrid g = info_grid(in);
        EXPECT_NEAR(g.pitch_x, 6.0, 0.05) << in;
        EXPECT_NEAR(g.pitch_y, 6.0, 0.05) << in;
        EXPECT_EQ(g.across, 25) << in;  // the sprite and the dot its edge repeats
        EXPECT_EQ(g.down, 25) << in;
    }
    auto r = cli({"info", photo.string()});
    EXPECT_NE(r.out.find("grid: no dot grid\n"), std::string::npos) << r.out;

    // One pixel per true dot (even sides for the encoder), every picture.
    r = cli({"convert", art.string(), "--dot-size", "auto", "--scale", "grid", "-q", "-o",
             (dir / "dots.mp4").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto video = VideoFrames::open(dir / "dots.mp4");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->size(), cv::Size(26, 26));
    EXPECT_EQ(video->frame_count(), 8);

    // A clip without a grid: one line naming it, nothing written.
    r = cli({"convert", photo.string(), "--dot-size", "auto", "-o", (dir / "out.mp4").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "tilvane-cli: " + photo.string() + ": no dot grid was found; nothing was written\n");
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
}

}  // namespace
}  // namespace tilvane
