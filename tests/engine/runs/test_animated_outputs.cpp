// SPDX-License-Identifier: GPL-3.0-or-later
// Moving results saved as GIF, WebP or APNG carry the same frames at the
// same times; names that cannot hold the source are refused.
#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/formats/gif/gif_writer.hpp"
#include "engine/runs/file_conversion.hpp"
#include "engine/video/video_media.hpp"
#include "support/animation_decoders.hpp"
#include "support/fixtures.hpp"

namespace tilvane {
namespace {

namespace fs = std::filesystem;
using testing::as_shown;
using testing::decode_animation;
using testing::DecodedAnimation;

// A square moving over a photo-like picture, one frame shown twice, at
// uneven times.
fs::path moving_gif(const testing::TempDir& dir) {
    const cv::Mat background = testing::photo_like(64, 48);
    std::vector<cv::Mat> frames;
    std::vector<int> times;
    for (int n = 0; n < 8; ++n) {
        cv::Mat f;
        cv::cvtColor(background, f, cv::COLOR_BGR2BGRA);
        f(cv::Rect(4 + 6 * std::min(n, 5), 20, 8, 8)).setTo(cv::Scalar(20, 200, 240, 255));
        frames.push_back(f);
        times.push_back(40 + 30 * (n % 3));
    }
    const fs::path in = dir / "clip.gif";
    write_animated_gif(in, frames, times, WriteMode::keep_existing);
    return in;
}

ConversionSettings sixteen_colours() {
    ConversionSettings s;
    s.filter.dot_size = 4;
    s.filter.adaptive_colors = 16;
    return s;
}

void expect_same_frames(const DecodedAnimation& got, const DecodedAnimation& want) {
    ASSERT_EQ(got.frames.size(), want.frames.size());
    for (size_t i = 0; i < want.frames.size(); ++i)
        EXPECT_EQ(cv::norm(got.frames[i], want.frames[i], cv::NORM_INF), 0) << "frame " << i;
}

const char* const MOVING_NAMES[] = {"out.webp", "out.apng", "out.png"};

// The same settings give the GIF's frames and times in every format.
TEST(AnimatedOutputs, GifSourceGivesTheGifsFramesInEveryFormat) {
    testing::TempDir dir;
    const fs::path in = moving_gif(dir);
    const ConversionSettings s = sixteen_colours();
    ASSERT_TRUE(convert_file(in, dir / "out.gif", s, WriteMode::keep_existing, {}).ok());
    const DecodedAnimation gif = decode_animation(dir / "out.gif");
    ASSERT_EQ(gif.frames.size(), 8u);
    for (const char* name : MOVING_NAMES) {
        SCOPED_TRACE(name);
        const RunOutcome outcome = convert_file(in, dir / name, s, WriteMode::keep_existing, {});
        ASSERT_TRUE(outcome.ok()) << outcome.message;
        const DecodedAnimation got = as_shown(decode_animation(dir / name));
        expect_same_frames(got, as_shown(gif));
        EXPECT_EQ(got.durations_ms, as_shown(gif).durations_ms);
    }
}

// A video's start at 8 fps: the GIF holds 12 and 13 cs by turns, WebP and
// APNG 125 ms each (also when converted rather than exported), and the
// pictures are the GIF's.
TEST(AnimatedOutputs, VideoExportGivesTheGifsFramesAtExactTimes) {
    testing::TempDir dir;
    const ConversionSettings s = sixteen_colours();
    const auto exported = [&](const char* name) {
        const RunOutcome outcome =
            export_gif_file(media("s24.mp4"), dir / name, s, 2, 8, WriteMode::keep_existing, {});
        EXPECT_TRUE(outcome.ok()) << name << ": " << outcome.message;
        return decode_animation(dir / name);
    };
    const DecodedAnimation gif = exported("out.gif");
    ASSERT_EQ(gif.frames.size(), 16u);
    EXPECT_EQ(std::accumulate(gif.durations_ms.begin(), gif.durations_ms.end(), 0), 2000);
    for (const char* name : {"out.webp", "out.apng"}) {
        SCOPED_TRACE(name);
        const DecodedAnimation got = exported(name);
        expect_same_frames(got, gif);
        EXPECT_EQ(got.durations_ms, std::vector<int>(16, 125));
    }
    // A conversion into an animation takes the same road at its rate and
    // length.
    ConversionSettings converting = s;
    converting.fps = 8;
    converting.max_duration = 2;
    const RunOutcome outcome = convert_file(media("s24.mp4"), dir / "converted.png", converting,
                                            WriteMode::keep_existing, {});
    ASSERT_TRUE(outcome.ok()) << outcome.message;
    const DecodedAnimation converted = decode_animation(dir / "converted.png");
    expect_same_frames(converted, gif);
    EXPECT_EQ(converted.durations_ms, std::vector<int>(16, 125));
}

// A name that cannot hold the source is refused before any work, and a
// file that is there is kept: the folder is as it was.
TEST(AnimatedOutputs, RefusedNamesLeaveTheFolderAsItWas) {
    testing::TempDir dir;
    const fs::path gif = moving_gif(dir);
    const fs::path still = dir / "still.png";
    cv::imwrite(still.string(), testing::photo_like(16, 16));
    const fs::path kept = dir / "kept.webp";
    testing::write_bytes(kept, {'m', 'i', 'n', 'e'});
    const auto listing = [&] {
        std::set<fs::path> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path());
        return names;
    };
    const auto before = listing();
    struct Case {
        fs::path in;
        const char* out;
        bool export_start;
        FailureKind kind;
    };
    const Case cases[] = {
        {gif, "a.mp4", false, FailureKind::wrong_request},
        {still, "a.webp", false, FailureKind::wrong_request},
        {media("s5.mp4"), "a.bmp", false, FailureKind::wrong_request},
        {media("s5.mp4"), "a.mp4", true, FailureKind::wrong_request},
        {gif, "kept.webp", false, FailureKind::write_failed},
        {media("s5.mp4"), "kept.webp", true, FailureKind::other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.filename().string() + " -> " + c.out);
        const RunOutcome outcome =
            c.export_start
                ? export_gif_file(c.in, dir / c.out, sixteen_colours(), 1, 5,
                                  WriteMode::keep_existing, {})
                : convert_file(c.in, dir / c.out, sixteen_colours(), WriteMode::keep_existing, {});
        EXPECT_EQ(outcome.status, RunOutcome::Status::failed);
        EXPECT_EQ(outcome.kind, c.kind) << outcome.message;
        EXPECT_EQ(listing(), before);
    }
    EXPECT_EQ(testing::read_bytes(kept), (std::vector<unsigned char>{'m', 'i', 'n', 'e'}));
}

}  // namespace
}  // namespace tilvane
