// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "engine/formats/animation/animation_output.hpp"
#include "support/animation_decoders.hpp"
#include "support/fixtures.hpp"

namespace tilvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A small clip whose frames change in parts: a square moves over two
// colours, one frame repeats the one before, one changes a single pixel in
// the far corner. `alpha` gives the pixels 8-bit alpha, with colours under
// clear alpha that are not black.
std::vector<cv::Mat> clip(bool alpha) {
    std::vector<cv::Mat> frames;
    cv::Mat base(24, 40, CV_8UC4, cv::Scalar(40, 90, 200, 255));
    base(cv::Rect(0, 12, 40, 12)).setTo(cv::Scalar(10, 200, 30, 255));
    if (alpha) {
        base(cv::Rect(0, 0, 10, 6)).setTo(cv::Scalar(77, 66, 55, 0));
        base(cv::Rect(10, 0, 10, 6)).setTo(cv::Scalar(1, 2, 250, 64));
        base(cv::Rect(20, 0, 10, 6)).setTo(cv::Scalar(200, 100, 0, 201));
    }
    for (int i = 0; i < 3; ++i) {
        cv::Mat f = base.clone();
        f(cv::Rect(4 + 9 * i, 8, 6, 6)).setTo(cv::Scalar(255, 255, 255, alpha ? 128 : 255));
        frames.push_back(f);
    }
    frames.push_back(frames.back().clone());
    cv::Mat corner = frames.back().clone();
    corner.at<cv::Vec4b>(23, 39) = cv::Vec4b(0, 0, 0, 255);
    frames.push_back(corner);
    return frames;
}

struct WriterCase {
    const char* name;
    AnimatedFormat format;
    bool alpha;
    std::vector<double> times_ms;
    std::vector<int> shown_ms;  // as the decoder reads them back
};

class AnimationWriters : public ::testing::TestWithParam<WriterCase> {};

// Every frame and every time comes back exactly through another decoder
// (a repeated frame may come back as a longer one).
TEST_P(AnimationWriters, FramesAndTimesComeBackExactly) {
    const WriterCase& c = GetParam();
    TempDir dir;
    const fs::path out = dir / (std::string("clip.") + c.name);
    const auto frames = clip(c.alpha);
    {
        auto writer = open_animated_writer(c.format, out, WriteMode::keep_existing);
        for (size_t i = 0; i < frames.size(); ++i) {
            if (i == 1 && !c.alpha) {
                // Frames without alpha are taken as they come.
                cv::Mat bgr;
                cv::cvtColor(frames[i], bgr, cv::COLOR_BGRA2BGR);
                writer->add_frame(bgr, c.times_ms[i]);
            } else {
                writer->add_frame(frames[i], c.times_ms[i]);
            }
        }
        writer->finish();
    }
    const auto decoded = testing::as_shown(testing::decode_animation(out));
    const auto expected = testing::as_shown({frames, c.shown_ms});
    ASSERT_EQ(decoded.frames.size(), expected.frames.size());
    EXPECT_EQ(decoded.durations_ms, expected.durations_ms);
    if (c.format == AnimatedFormat::webp) {
        EXPECT_EQ(decoded.loop_count, 0);
    } else if (c.format == AnimatedFormat::apng) {
        // acTL after the signature and IHDR: the frame count, then plays
        // (0: forever).
        const auto b = testing::read_bytes(out);
        ASSERT_GT(b.size(), 49u);
        EXPECT_EQ(std::string(b.begin() + 37, b.begin() + 41), "acTL");
        EXPECT_EQ(std::vector<unsigned char>(b.begin() + 41, b.begin() + 49),
                  (std::vector<unsigned char>{0, 0, 0, static_cast<unsigned char>(frames.size()), 0,
                                              0, 0, 0}));
    }
    for (size_t i = 0; i < expected.frames.size(); ++i)
        EXPECT_EQ(cv::norm(decoded.frames[i], expected.frames[i], cv::NORM_INF), 0)
            << "frame " << i;
    // Only the result is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

const std::vector<double> TIMES{100, 40, 250, 70, 130};
const std::vector<double> THIRDS(5, 1000.0 / 3);

INSTANTIATE_TEST_SUITE_P(
    Formats, AnimationWriters,
    ::testing::Values(
        WriterCase{"gif", AnimatedFormat::gif, false, TIMES, {100, 40, 250, 70, 130}},
        WriterCase{"webp", AnimatedFormat::webp, false, TIMES, {100, 40, 250, 70, 130}},
        WriterCase{"apng", AnimatedFormat::apng, false, TIMES, {100, 40, 250, 70, 130}},
        // Times that are not whole keep their running total.
        WriterCase{"webp", AnimatedFormat::webp, true, THIRDS, {333, 334, 333, 333, 334}},
        WriterCase{"apng", AnimatedFormat::apng, true, THIRDS, {333, 334, 333, 333, 334}}),
    [](const auto& info) {
        return std::string(info.param.name) + (info.param.alpha ? "_alpha" : "_opaque");
    });

// A writer that fails or is dropped unfinished leaves nothing behind and
// never touches a file that is there.
TEST(AnimationWriters, FailuresLeaveNothingAndKeepFiles) {
    for (const auto format : {AnimatedFormat::gif, AnimatedFormat::webp, AnimatedFormat::apng}) {
        SCOPED_TRACE(animated_format_name(format));
        TempDir dir;
        const auto frames = clip(false);
        {
            auto dropped =
                open_animated_writer(format, dir / "dropped", WriteMode::replace_existing);
            dropped->add_frame(frames[0], 100);
            EXPECT_THROW(dropped->add_frame(frames[0](cv::Rect(0, 0, 8, 8)), 100), AnimationError);
            EXPECT_THROW(dropped->add_frame(frames[1], 0), AnimationError);
        }
        EXPECT_TRUE(fs::is_empty(dir.path()));

        const fs::path kept = dir / "kept";
        testing::write_bytes(kept, {'m', 'i', 'n', 'e'});
        try {
            auto writer = open_animated_writer(format, kept, WriteMode::keep_existing);
            writer->add_frame(frames[0], 100);
            writer->finish();
            ADD_FAILURE() << "a file was replaced";
        } catch (const AnimationError&) {
        }
        EXPECT_EQ(testing::read_bytes(kept), (std::vector<unsigned char>{'m', 'i', 'n', 'e'}));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
}

}  // namespace
}  // namespace tilvane
