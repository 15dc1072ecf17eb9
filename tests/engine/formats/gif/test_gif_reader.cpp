// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "engine/formats/gif/gif_reader.hpp"
#include "gif_test_frames.hpp"
#include "support/fixtures.hpp"

namespace tilvane {
namespace {

using namespace gif_test;
using testing::GifFrameSpec;

// A 2x2 patch at (1,1).
GifFrameSpec patch(int index, int disposal = 0, int transparent = -1) {
    // Index and transparent may be the same number, and then the patch draws nothing: patch(2, 1,
    // 2) leaves the canvas as it was, so the frame shows what the frame before left in this
    // square.
    return {1,
            1,
            2,
            2,
            std::vector<unsigned char>(4, static_cast<unsigned char>(index)),
            {},
            disposal,
            transparent};
}

// A full frame of transparent pixels: shows the canvas as disposal left it.
GifFrameSpec see_through() {
    // Each pixel holds index 2 and index 2 is transparent, so decoding it changes no pixel. What
    // the decoded frame holds is the canvas after the previous frame's disposal.
    GifFrameSpec f = full(2);
    f.transparent = 2;
    return f;
}

// One GIF and the two pixels that tell the disposal methods apart: the corner at (0,0) lies
// outside every patch, the centre at (1,1) inside.
struct DisposalCase {
    const char* name;
    std::vector<GifFrameSpec> frames;
    // Expected (corner pixel, centre pixel) of the last frame.
    cv::Vec4b corner, centre;
};

// Disposal acts after a frame has been shown, so it shows up only in the frame that follows. In
// "restore to background" the green patch is cleared before the third frame, whose own pixels are
// all transparent, so the centre is clear while the corner keeps the first frame's red.
TEST(DecodeGifFrames, ComposesByDisposalMethod) {
    const DisposalCase cases[] = {
        {"leave in place", {full(0, 1), patch(1, 1), patch(2, 1, 2)}, RED, GREEN},
        {"restore to background", {full(0, 1), patch(1, 2), patch(2, 0, 2)}, RED, CLEAR},
        {"background clears to transparent", {full(0, 2), patch(1)}, CLEAR, GREEN},
        {"restore to previous", {full(0, 1), patch(1, 3), patch(2, 0, 2)}, RED, RED},
        {"previous on the first frame", {patch(1, 3), see_through()}, CLEAR, CLEAR},
        {"transparent index shows what lies below", {full(3, 1), patch(2, 1, 2)}, WHITE, WHITE},
    };
    for (const auto& c : cases) {
        const auto gif = decode_gif_frames(testing::make_gif({4, 4, PALETTE, c.frames}));
        ASSERT_EQ(gif.frames.size(), c.frames.size()) << c.name;
        const cv::Mat& last = gif.frames.back();
        ASSERT_EQ(last.type(), CV_8UC4) << c.name;
        ASSERT_EQ(last.size(), cv::Size(4, 4)) << c.name;
        EXPECT_EQ(px(last, 0, 0), c.corner) << c.name;
        EXPECT_EQ(px(last, 1, 1), c.centre) << c.name;
    }
}

// Copies of a cv::Mat share their pixels, so a decoder that handed out its one canvas for each
// frame would show the last picture three times. Here (1,1) must read red, green and blue in turn.
TEST(DecodeGifFrames, PreviousFramesStayAsShown) {
    const auto gif = decode_gif_frames(
        testing::make_gif({4, 4, PALETTE, {full(0, 1), patch(1, 2), patch(2, 1)}}));
    ASSERT_EQ(gif.frames.size(), 3u);
    EXPECT_EQ(px(gif.frames[0], 1, 1), RED);
    EXPECT_EQ(px(gif.frames[1], 1, 1), GREEN);
    EXPECT_EQ(px(gif.frames[2], 1, 1), BLUE);
    // The middle frame's disposal clears its own rectangle only, so the red outside it lasts to
    // the end.
    EXPECT_EQ(px(gif.frames[2], 3, 3), RED);
}

// Interlaced rows are stored in four passes, for ten rows 0 8, 4, 2 6, 1 3 5 7 9. Each row gets a
// red of its own, 20 times its number, so a row put in the wrong place is seen.
TEST(DecodeGifFrames, InterlaceLocalPaletteAndClipping) {
    // 1x10 column, interlaced, with rows 0..9 taking indices 0..9 of a local palette.
    GifFrameSpec column{0, 0, 1, 10, {}, {}, 0};
    column.interlace = true;
    for (int i = 0; i < 10; ++i) {
        column.indices.push_back(static_cast<unsigned char>(i));
        column.local_palette.push_back({static_cast<unsigned char>(i * 20), 0, 0});
    }
    // A frame sticking out past the screen is clipped, not refused.
    GifFrameSpec outside{3, 8, 4, 4, std::vector<unsigned char>(16, 3)};
    const auto gif = decode_gif_frames(testing::make_gif({4, 10, PALETTE, {column, outside}}));
    for (int y = 0; y < 10; ++y)
        EXPECT_EQ(px(gif.frames[0], 0, y), cv::Vec4b(0, 0, static_cast<uchar>(y * 20), 255)) << y;
    // Of the 4x4 frame at (3,8) only column 3, rows 8 and 9, falls on the 4x10 screen. The pixel
    // left of it was drawn by neither frame and stays clear.
    EXPECT_EQ(px(gif.frames[1], 3, 9), WHITE);
    EXPECT_EQ(px(gif.frames[1], 2, 9), CLEAR);
}

// A missing graphics control block and a delay of 0 both read as 0.1 s, while a delay of 4 cs is
// kept as 0.04 s.
TEST(DecodeGifFrames, Durations) {
    GifFrameSpec no_control = full(0);
    no_control.graphics_control = false;
    GifFrameSpec zero = full(1), forty = full(2);
    zero.delay_cs = 0;
    forty.delay_cs = 4;
    const auto gif =
        decode_gif_frames(testing::make_gif({4, 4, PALETTE, {no_control, zero, forty}}));
    ASSERT_EQ(gif.durations.size(), 3u);
    EXPECT_DOUBLE_EQ(gif.durations[0], 0.1);
    EXPECT_DOUBLE_EQ(gif.durations[1], 0.1);
    EXPECT_DOUBLE_EQ(gif.durations[2], 0.04);
}

TEST(DecodeGifFrames, DamagedOrOversizedInputThrows) {
    // The same bytes serve both ways: cut short they must throw, whole they must decode once the
    // budget allows it.
    auto good = testing::make_gif({4, 4, PALETTE, {full(0), full(1), full(2)}});
    auto truncated = good;
    truncated.resize(good.size() - 12);
    std::vector<unsigned char> empty, text = {'G', 'I', 'F', '8', '9', 'a'};
    for (const auto* bytes : {&truncated, &empty, &text})
        EXPECT_THROW(decode_gif_frames(*bytes), GifError);
    // Three 4x4 frames need 192 bytes; refuse them under a 100-byte budget.
    EXPECT_THROW(decode_gif_frames(good, 100), GifError);
    EXPECT_NO_THROW(decode_gif_frames(good, 1 << 20));
    EXPECT_EQ(count_gif_frames(good), 3);
    // The second argument is where counting stops, so three frames count as 2.
    EXPECT_EQ(count_gif_frames(good, 2), 2);
}

// ---- reading frame by frame ------------------------------------------------

// Only one frame's memory counts: a GIF whose frames together pass the
// budget streams, while one whose single frame cannot fit is refused.
TEST(GifStreamReader, BudgetIsPerFrame) {
    // Decoded together the frames take 40 x 64 = 2560 bytes against a budget of 512, so only a
    // reader that lets go of earlier frames can pass.
    std::vector<GifFrameSpec> many(40, full(1));
    const auto bytes = testing::make_gif({4, 4, PALETTE, many});
    const std::uint64_t budget = 4 * 4 * 4 * 8;  // eight frames
    EXPECT_THROW(decode_gif_frames(bytes, budget), GifError);
    GifStreamReader reader(bytes, budget);
    int n = 0;
    while (auto f = reader.next_frame()) {
        EXPECT_EQ(px(f->image, 2, 2), GREEN);
        ++n;
    }
    EXPECT_EQ(n, 40);
    // 64 bytes is exactly one 4x4 picture of four channels, and still too little: the reader
    // counts more than the bare picture for a frame.
    EXPECT_THROW(GifStreamReader(bytes, 4 * 4 * 4), GifError);

    // Skipping must step over the same frames that reading returns, and end with a false result
    // after the last.
    GifStreamReader skipper(bytes);
    int skipped = 0;
    while (skipper.skip_frame()) ++skipped;
    EXPECT_EQ(skipped, 40);

    testing::TempDir dir;
    EXPECT_THROW(GifStreamReader(dir / "missing.gif"), GifError);
}

}  // namespace
}  // namespace tilvane
