// SPDX-License-Identifier: GPL-3.0-or-later
// The command line's animated outputs: the name chooses GIF, WebP or APNG.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <opencv2/imgproc.hpp>

#include "engine/formats/gif/gif_writer.hpp"
#include "engine/video/video_media.hpp"
#include "support/animation_decoders.hpp"
#include "support/fixtures.hpp"
#include "support/run_process.hpp"

namespace tilvane {
namespace {

namespace fs = std::filesystem;

// Runs the built command-line program on a four-frame GIF made in a temporary folder and decodes
// what it writes. The GIF result is decoded first and becomes the reference for the WebP and APNG
// ones, so the formats are held to each other and not to stored pictures. The same folder then
// takes a video export and, last, the refused names, which are judged by listing the folder before
// and after them.
testing::ProcessResult cli(const std::vector<std::string>& args) {
    return testing::run_process(TILVANE_CLI_PATH, args);
}

std::string at(const testing::TempDir& dir, const char* name) {
    return (dir / name).string();
}

TEST(CliAnimation, ConvertAndExportWriteTheFormatTheNameAsks) {
    testing::TempDir dir;
    std::vector<cv::Mat> frames;
    // The square starts at x = 3, 10, 17 and 24; the last one covers columns 24 to 29, still
    // inside the 32-pixel width. OpenCV throws on a region that leaves the picture, so a fifth
    // frame would need a smaller step.
    for (int n = 0; n < 4; ++n) {
        cv::Mat f(24, 32, CV_8UC4, cv::Scalar(30, 60, 90, 255));
        f(cv::Rect(3 + 7 * n, 6, 6, 6)).setTo(cv::Scalar(250, 250, 20, 255));
        frames.push_back(f);
    }
    // Four different durations let a swapped or evened-out delay show. They are multiples of 10 ms
    // because GIF stores delays in hundredths of a second.
    write_animated_gif(dir / "clip.gif", frames, {50, 70, 90, 110}, WriteMode::keep_existing);
    const std::vector<std::string> options = {"--dot-size", "2", "--colors", "8", "-q"};
    const auto convert = [&](const char* out) {
        std::vector<std::string> args = {"convert", at(dir, "clip.gif"), "-o", at(dir, out)};
        args.insert(args.end(), options.begin(), options.end());
        return cli(args);
    };
    ASSERT_EQ(convert("out.gif").exit_code, 0);
    const auto gif = testing::as_shown(testing::decode_animation(dir / "out.gif"));
    for (const char* name : {"out.webp", "out.apng"}) {
        SCOPED_TRACE(name);
        const auto run = convert(name);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const auto got = testing::as_shown(testing::decode_animation(dir / name));
        // The counts must agree before the loop below indexes both lists by the GIF's count.
        ASSERT_EQ(got.frames.size(), gif.frames.size());
        EXPECT_EQ(got.durations_ms, gif.durations_ms);
        for (size_t i = 0; i < gif.frames.size(); ++i)
            EXPECT_EQ(cv::norm(got.frames[i], gif.frames[i], cv::NORM_INF), 0) << i;
    }

    const auto exported = cli({"export-gif", media("s5.mp4").string(), "-o", at(dir, "start.apng"),
                               "--duration", "1", "--fps", "5", "-q"});
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    // One second at 5 frames per second is five frames of 1000 / 5 = 200 ms.
    EXPECT_EQ(testing::decode_animation(dir / "start.apng").durations_ms, std::vector<int>(5, 200));

    // Names that cannot hold the source: refused as a usage error, nothing
    // written.
    std::set<fs::path> before;
    // Taken after the conversions above, so their outputs belong to the expected listing.
    for (const auto& e : fs::directory_iterator(dir.path())) before.insert(e.path());
    const auto refused = convert("out.mp4");
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find(".webp"), std::string::npos) << refused.err;
    EXPECT_EQ(cli({"export-gif", media("s5.mp4").string(), "-o", at(dir, "start.jpg")}).exit_code,
              2);
    std::set<fs::path> after;
    for (const auto& e : fs::directory_iterator(dir.path())) after.insert(e.path());
    EXPECT_EQ(after, before);

    const auto usage = cli({"--help"});
    EXPECT_NE(usage.out.find("OUT.gif|.webp|.apng"), std::string::npos);
}

}  // namespace
}  // namespace tilvane
