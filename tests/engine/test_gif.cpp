// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cstring>

#include <gif_lib.h>
#include <opencv2/imgproc.hpp>

#include "engine/gif_codec.hpp"
#include "engine/palette.hpp"
#include "support/fixtures.hpp"

namespace tilvane {
namespace {

using testing::GifFrameSpec;
using testing::GifSpec;

// Palette: 0 red, 1 green, 2 blue, 3 white.
const std::vector<testing::Rgb> PALETTE = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
// Channels are in OpenCV's blue, green, red, alpha order, the reverse of the RGB palette above.
// CLEAR has zero colour as well as zero alpha, so comparisons with it also require erased pixels
// to carry no leftover colour.
const cv::Vec4b RED{0, 0, 255, 255}, GREEN{0, 255, 0, 255}, BLUE{255, 0, 0, 255},
    WHITE{255, 255, 255, 255}, CLEAR{0, 0, 0, 0};

// Covers the whole 4 x 4 canvas with one palette index.
GifFrameSpec full(int index, int disposal = 0) {
    return {0,  0,       4, 4, std::vector<unsigned char>(16, static_cast<unsigned char>(index)),
            {}, disposal};
}
// A 2x2 patch at (1,1).
GifFrameSpec patch(int index, int disposal = 0, int transparent = -1) {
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
    // The frame's pixels and its transparent index are both 2, so drawing it changes nothing.
    GifFrameSpec f = full(2);
    f.transparent = 2;
    return f;
}

// Takes x before y and swaps them for OpenCV's row-first access. The image must be CV_8UC4, which
// callers assert where it is in doubt.
cv::Vec4b px(const cv::Mat& m, int x, int y) {
    return m.at<cv::Vec4b>(y, x);
}

// The corner pixel (0,0) lies outside the patch and the centre pixel (1,1) inside it, so the pair
// tells whether a disposal touched the patch's rectangle alone or the whole canvas.
struct DisposalCase {
    const char* name;
    std::vector<GifFrameSpec> frames;
    // Expected (corner pixel, centre pixel) of the last frame.
    cv::Vec4b corner, centre;
};

TEST(DecodeGifFrames, ComposesByDisposalMethod) {
    // Disposal 1 leaves a frame, 2 clears its rectangle and 3 brings back what was there before
    // it. In "restore to previous" the green patch is undone, then the blue one paints nothing
    // because index 2 is transparent, so the centre is red. A first frame with disposal 3 has
    // nothing before it, so the canvas goes back to empty.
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
        // Checked before px reads the image, since at<> with the wrong element type would read the
        // wrong bytes.
        ASSERT_EQ(last.type(), CV_8UC4) << c.name;
        ASSERT_EQ(last.size(), cv::Size(4, 4)) << c.name;
        EXPECT_EQ(px(last, 0, 0), c.corner) << c.name;
        EXPECT_EQ(px(last, 1, 1), c.centre) << c.name;
    }
}

TEST(DecodeGifFrames, PreviousFramesStayAsShown) {
    const auto gif = decode_gif_frames(
        testing::make_gif({4, 4, PALETTE, {full(0, 1), patch(1, 2), patch(2, 1)}}));
    // Each returned frame needs pixels of its own. If the frames shared one canvas, all three
    // would show the final blue patch.
    ASSERT_EQ(gif.frames.size(), 3u);
    EXPECT_EQ(px(gif.frames[0], 1, 1), RED);
    EXPECT_EQ(px(gif.frames[1], 1, 1), GREEN);
    EXPECT_EQ(px(gif.frames[2], 1, 1), BLUE);
    EXPECT_EQ(px(gif.frames[2], 3, 3), RED);
}

TEST(DecodeGifFrames, InterlaceLocalPaletteAndClipping) {
    // 1x10 column, interlaced, with rows 0..9 taking indices 0..9 of a local palette.
    GifFrameSpec column{0, 0, 1, 10, {}, {}, 0};
    column.interlace = true;
    // Interlacing stores ten rows in the order 0, 8, 4, 2, 6, 1, 3, 5, 7, 9. Row y has red value
    // 20 * y, so a row put in the wrong place shows a wrong shade: row 3 must read 60.
    for (int i = 0; i < 10; ++i) {
        column.indices.push_back(static_cast<unsigned char>(i));
        column.local_palette.push_back({static_cast<unsigned char>(i * 20), 0, 0});
    }
    // A frame sticking out past the screen is clipped, not refused.
    GifFrameSpec outside{3, 8, 4, 4, std::vector<unsigned char>(16, 3)};
    const auto gif = decode_gif_frames(testing::make_gif({4, 10, PALETTE, {column, outside}}));
    for (int y = 0; y < 10; ++y)
        EXPECT_EQ(px(gif.frames[0], 0, y), cv::Vec4b(0, 0, static_cast<uchar>(y * 20), 255)) << y;
    // The frame starts at (3,8), so on a 4 x 10 canvas just its pixels at (3,8) and (3,9) are
    // visible. The next check shows that it was cut off there and not shifted left to fit.
    EXPECT_EQ(px(gif.frames[1], 3, 9), WHITE);
    EXPECT_EQ(px(gif.frames[1], 2, 9), CLEAR);
}

TEST(DecodeGifFrames, Durations) {
    // Two ways to have no usable delay, a missing control block and a delay of 0, both give 0.1
    // seconds. The 4 centisecond frame stays at 0.04, so 0.1 is a default and not a minimum.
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
    auto good = testing::make_gif({4, 4, PALETTE, {full(0), full(1), full(2)}});
    auto truncated = good;
    // Cutting 12 bytes removes the end of the last frame. The decoder must throw rather than
    // return the frames before it.
    truncated.resize(good.size() - 12);
    // The text holds the six signature bytes alone, with no canvas description after them.
    std::vector<unsigned char> empty, text = {'G', 'I', 'F', '8', '9', 'a'};
    for (const auto* bytes : {&truncated, &empty, &text})
        EXPECT_THROW(decode_gif_frames(*bytes), GifError);
    // Three 4x4 frames need 192 bytes; refuse them under a 100-byte budget.
    EXPECT_THROW(decode_gif_frames(good, 100), GifError);
    EXPECT_NO_THROW(decode_gif_frames(good, 1 << 20));
    EXPECT_EQ(count_gif_frames(good), 3);
    // The second argument caps the count: with three frames and a limit of 2, the answer is 2.
    EXPECT_EQ(count_gif_frames(good, 2), 2);
}

TEST(WriteAnimatedGif, RoundTrip) {
    // Flat pixel-art frames: colours must survive exactly, transparency by
    // the 128 threshold, durations to the centisecond.
    cv::Mat a(6, 8, CV_8UC3, cv::Scalar(10, 20, 30));
    a(cv::Rect(0, 0, 4, 6)).setTo(cv::Scalar(200, 100, 0));
    cv::Mat b(6, 8, CV_8UC4, cv::Scalar(50, 60, 70, 255));
    // Alpha 127 and 128 sit on either side of the threshold: the first must become fully
    // transparent, the second fully opaque.
    b(cv::Rect(0, 0, 2, 2)).setTo(cv::Scalar(1, 2, 3, 127));
    b(cv::Rect(6, 4, 2, 2)).setTo(cv::Scalar(9, 9, 9, 128));
    cv::Mat c(6, 8, CV_8UC3);
    // Gives 48 different colours, few enough for one GIF table, so this frame too can be compared
    // exactly.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            c.at<cv::Vec3b>(y, x) = {static_cast<uchar>(x * 30), static_cast<uchar>(y * 40), 7};
    // GIF delays are whole centiseconds: 40 ms is 4, 33 ms becomes 3, and 4 ms would round to 0
    // but must be raised to 1.
    const std::vector<int> ms = {40, 33, 4};
    const auto bytes = encode_animated_gif({a, b, c}, ms);

    // Built from iterators so that zero bytes do not end the string and positions in it match
    // those in bytes.
    const std::string text(bytes.begin(), bytes.end());
    const auto loop = text.find("NETSCAPE2.0");
    ASSERT_NE(loop, std::string::npos);
    // The name is 11 characters long, so this is the byte after it: a block length of 3, followed
    // by the id 1 and a two-byte loop count.
    EXPECT_EQ(bytes[loop + 11], 3);
    EXPECT_EQ(bytes[loop + 12], 1);
    EXPECT_EQ(bytes[loop + 13], 0);  // loop count 0: forever
    EXPECT_EQ(bytes[loop + 14], 0);

    const auto gif = decode_gif_frames(bytes);
    ASSERT_EQ(gif.frames.size(), 3u);
    EXPECT_DOUBLE_EQ(gif.durations[0], 0.04);
    EXPECT_DOUBLE_EQ(gif.durations[1], 0.03);
    EXPECT_DOUBLE_EQ(gif.durations[2], 0.01);  // never rounded to 0
    cv::Mat want;
    cv::cvtColor(a, want, cv::COLOR_BGR2BGRA);
    EXPECT_EQ(cv::norm(gif.frames[0], want, cv::NORM_INF), 0);
    // The first frame was opaque here, so this also shows that it does not shine through the hole
    // in the second.
    EXPECT_EQ(px(gif.frames[1], 0, 0), CLEAR);
    EXPECT_EQ(px(gif.frames[1], 7, 5), cv::Vec4b(9, 9, 9, 255));
    EXPECT_EQ(px(gif.frames[1], 4, 3), cv::Vec4b(50, 60, 70, 255));
    cv::cvtColor(c, want, cv::COLOR_BGR2BGRA);
    EXPECT_EQ(cv::norm(gif.frames[2], want, cv::NORM_INF), 0);
}

TEST(WriteAnimatedGif, ManyColoursStayClose) {
    const cv::Mat photo = testing::photo_like(64, 48);
    const auto gif = decode_gif_frames(encode_animated_gif({photo, photo}, {100, 100}));
    cv::Mat back;
    cv::cvtColor(gif.frames[1], back, cv::COLOR_BGRA2BGR);
    // The sum of differences is divided by pixels and by 3 channels, so the limit is a mean error
    // below 6 levels. Exact colours cannot be expected once a photo has more than 256 of them.
    EXPECT_LT(cv::norm(back, photo, cv::NORM_L1) / photo.total() / 3, 6.0);
}

// The colour tables as written: the global one, and whether each frame
// carries a table of its own.
struct GifTables {
    std::vector<cv::Vec3b> global;  // BGR
    std::vector<bool> local;
    // One entry per frame, with -1 for a frame that has no transparent index.
    std::vector<int> transparent;
};

// Reads the file with giflib directly, because decode_gif_frames returns composed pixels and does
// not show which table a colour came from.
GifTables tables_of(const std::vector<unsigned char>& bytes) {
    struct Reader {
        const std::vector<unsigned char>* bytes;
        size_t pos = 0;
    } reader{&bytes};
    int err = 0;
    GifFileType* gif = DGifOpen(
        &reader,
        [](GifFileType* g, GifByteType* buf, int len) {
            auto* r = static_cast<Reader*>(g->UserData);
            // Never hands out more than is left, so a read past the end returns a short count,
            // which giflib treats as an error.
            const size_t n = std::min(static_cast<size_t>(len), r->bytes->size() - r->pos);
            std::memcpy(buf, r->bytes->data() + r->pos, n);
            r->pos += n;
            return static_cast<int>(n);
        },
        &err);
    GifTables t;
    if (!gif || DGifSlurp(gif) != GIF_OK) {
        ADD_FAILURE() << "unreadable GIF";
        return t;
    }
    if (gif->SColorMap)
        for (int i = 0; i < gif->SColorMap->ColorCount; ++i) {
            const GifColorType c = gif->SColorMap->Colors[i];
            t.global.emplace_back(c.Blue, c.Green, c.Red);
        }
    for (int i = 0; i < gif->ImageCount; ++i) {
        t.local.push_back(gif->SavedImages[i].ImageDesc.ColorMap != nullptr);
        GraphicsControlBlock gcb{};
        // The result is not needed: giflib sets the transparent index to -1 before it looks for
        // the extension, so a frame without one reads as opaque.
        DGifSavedExtensionToGCB(gif, i, &gcb);
        t.transparent.push_back(gcb.TransparentColor);
    }
    // Frees the colour maps and saved images, so what the tests need has been copied into t before
    // this.
    DGifCloseFile(gif, &err);
    return t;
}

std::shared_ptr<const Palette> palette_of(std::vector<cv::Vec3b> colors) {
    return std::make_shared<Palette>(Palette{"test", std::move(colors)});
}

cv::Mat bgra(const cv::Mat& bgr) {
    cv::Mat out;
    cv::cvtColor(bgr, out, cv::COLOR_BGR2BGRA);
    return out;
}

// Frames drawn from a palette are written against it as the global table,
// colour for colour; other frames still get a table of their own.
TEST(WriteAnimatedGif, PaletteFramesKeepExactColours) {
    const std::vector<cv::Vec3b> five = {
        {0, 0, 0}, {255, 255, 255}, {10, 20, 200}, {201, 90, 11}, {40, 161, 40}};
    // Column x gets colour (x + shift) % 5, so all five colours appear in each frame and the shift
    // makes frames differ. The second argument chooses 3 or 4 channels.
    auto striped = [&](int shift, int cn) {
        cv::Mat f(6, 10, CV_8UC3);
        for (int x = 0; x < f.cols; ++x) f.col(x).setTo(cv::Scalar(five[(x + shift) % 5]));
        return cn == 4 ? bgra(f) : f;
    };
    cv::Mat holed = striped(2, 4);
    // The colour 9, 9, 9 is not in the palette, but alpha 40 is below 128, so it must not force a
    // table of the frame's own.
    holed(cv::Rect(0, 0, 3, 3)).setTo(cv::Scalar(9, 9, 9, 40));
    cv::Mat stranger = striped(3, 3);
    // A single pixel outside the palette is enough to rule out the global table for this frame.
    stranger.at<cv::Vec3b>(5, 9) = {1, 2, 3};
    // A full palette leaves no room for a transparent entry.
    std::vector<cv::Vec3b> full(256);
    // The first channel counts from 0 to 255, so all 256 entries differ and none can be spared for
    // transparency.
    for (int i = 0; i < 256; ++i) full[i] = {static_cast<uchar>(i), 7, static_cast<uchar>(255 - i)};
    cv::Mat from_full(4, 4, CV_8UC4, cv::Scalar(full[3][0], 7, full[3][2], 255));
    from_full(cv::Rect(0, 0, 2, 2)).setTo(cv::Scalar(0, 0, 0, 0));
    cv::Mat full_opaque(4, 4, CV_8UC3, cv::Scalar(full[200]));

    // A frame with a table of its own has its transparent index anywhere.
    constexpr int SOME_INDEX = -2;
    struct Case {
        const char* name;
        std::vector<cv::Vec3b> palette;
        std::vector<cv::Mat> frames;
        std::vector<bool> local;
        std::vector<int> transparent;
        // GIF tables have a power-of-two size, so five colours are stored in a table of 8.
        size_t global_size;
    };
    // In "transparent" the colours take indices 0 to 4 and the hole gets 5, the first spare slot,
    // with no growth beyond 8. In "full" the opaque frame uses the global table, while the one
    // with a hole needs its own to find room for a transparent index.
    const Case cases[] = {
        {"opaque", five, {striped(0, 3), striped(1, 3)}, {false, false}, {-1, -1}, 8},
        {"transparent", five, {striped(0, 4), holed}, {false, false}, {-1, 5}, 8},
        {"stranger", five, {striped(0, 3), stranger}, {false, true}, {-1, -1}, 8},
        {"full", full, {full_opaque, from_full}, {false, true}, {-1, SOME_INDEX}, 256},
    };
    for (const auto& c : cases) {
        GifWriteOptions options;
        options.palette = palette_of(c.palette);
        const auto bytes =
            encode_animated_gif(c.frames, std::vector<int>(c.frames.size(), 100), options);
        const GifTables t = tables_of(bytes);
        // Stops the test before the loop below can index past the end of the table.
        ASSERT_EQ(t.global.size(), c.global_size) << c.name;
        for (size_t i = 0; i < c.palette.size(); ++i)
            EXPECT_EQ(t.global[i], c.palette[i]) << c.name << " entry " << i;
        EXPECT_EQ(t.local, c.local) << c.name;
        ASSERT_EQ(t.transparent.size(), c.transparent.size()) << c.name;
        for (size_t i = 0; i < c.transparent.size(); ++i) {
            // For SOME_INDEX the exact number is left open; it just has to be a real index and not
            // -1.
            if (c.transparent[i] == SOME_INDEX) {
                EXPECT_GE(t.transparent[i], 0) << c.name << " frame " << i;
            } else {
                EXPECT_EQ(t.transparent[i], c.transparent[i]) << c.name << " frame " << i;
            }
        }
        const auto decoded = decode_gif_frames(bytes);
        ASSERT_EQ(decoded.frames.size(), c.frames.size());
        for (size_t i = 0; i < c.frames.size(); ++i) {
            // Copying a cv::Mat shares its pixels, so a four-channel frame is cloned before the
            // loop below clears pixels in it.
            cv::Mat want = c.frames[i].channels() == 4 ? c.frames[i].clone() : bgra(c.frames[i]);
            for (auto it = want.begin<cv::Vec4b>(); it != want.end<cv::Vec4b>(); ++it)
                if ((*it)[3] < 128) *it = CLEAR;
            EXPECT_EQ(cv::norm(decoded.frames[i], want, cv::NORM_INF), 0)
                << c.name << " frame " << i;
        }
    }
    GifWriteOptions empty;
    // A palette that is present but has no colours must be refused, not treated as if none had
    // been set.
    empty.palette = palette_of({});
    EXPECT_THROW(encode_animated_gif({striped(0, 3)}, {100}, empty), GifError);
}

TEST(WriteAnimatedGif, RefusesBadInputAndKeepsExistingFile) {
    const cv::Mat a(4, 4, CV_8UC3, cv::Scalar::all(1)), b(5, 4, CV_8UC3, cv::Scalar::all(1));
    // The four refusals are no frames at all, frames of different heights, more delays than
    // frames, and a single-channel image.
    EXPECT_THROW(encode_animated_gif({}, {}), GifError);
    EXPECT_THROW(encode_animated_gif({a, b}, {10, 10}), GifError);
    EXPECT_THROW(encode_animated_gif({a}, {10, 10}), GifError);
    EXPECT_THROW(encode_animated_gif({cv::Mat(4, 4, CV_8UC1)}, {10}), GifError);

    testing::TempDir dir;
    testing::write_bytes(dir / "taken.gif", {'k', 'e', 'e', 'p'});
    EXPECT_THROW(write_animated_gif(dir / "taken.gif", {a}, {10}, WriteMode::keep_existing),
                 GifError);
    EXPECT_EQ(testing::read_bytes(dir / "taken.gif").size(), 4u);
    write_animated_gif(dir / "taken.gif", {a}, {10}, WriteMode::replace_existing);
    EXPECT_EQ(decode_gif_frames(dir / "taken.gif").frames.size(), 1u);
    // One entry in the folder means that neither the refused write nor the successful one left a
    // temporary file beside the target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace tilvane
