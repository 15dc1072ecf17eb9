// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>

#include <gif_lib.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/filter/palette.hpp"
#include "engine/filter/pixelate.hpp"
#include "engine/formats/gif/gif_reader.hpp"
#include "engine/formats/gif/gif_writer.hpp"
#include "engine/runs/gif_conversion.hpp"
#include "gif_test_frames.hpp"
#include "support/fixtures.hpp"
#include "support/run_process.hpp"

namespace tilvane {
namespace {

using namespace gif_test;
using testing::GifFrameSpec;

TEST(WriteAnimatedGif, RoundTrip) {
    // Flat pixel-art frames: colours must survive exactly, transparency by
    // the 128 threshold, durations to the centisecond.
    cv::Mat a(6, 8, CV_8UC3, cv::Scalar(10, 20, 30));
    a(cv::Rect(0, 0, 4, 6)).setTo(cv::Scalar(200, 100, 0));
    cv::Mat b(6, 8, CV_8UC4, cv::Scalar(50, 60, 70, 255));
    b(cv::Rect(0, 0, 2, 2)).setTo(cv::Scalar(1, 2, 3, 127));
    b(cv::Rect(6, 4, 2, 2)).setTo(cv::Scalar(9, 9, 9, 128));
    cv::Mat c(6, 8, CV_8UC3);
    // These are 48 different colours, few enough for one colour table, so the frame must come back
    // without any loss.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            c.at<cv::Vec3b>(y, x) = {static_cast<uchar>(x * 30), static_cast<uchar>(y * 40), 7};
    // In centiseconds these become 4, 3 and 1.
    const std::vector<int> ms = {40, 33, 4};
    const auto bytes = encode_animated_gif({a, b, c}, ms);

    const std::string text(bytes.begin(), bytes.end());
    const auto loop = text.find("NETSCAPE2.0");
    // This has to stop the test, since the lines below index from the position found.
    ASSERT_NE(loop, std::string::npos);
    // The name is 11 characters long. After it come the sub-block's size 3, its id 1, and the loop
    // count as two bytes, low byte first.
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
    // Alpha 127 is one below the threshold, so the pixel comes back all zero and its colour 1, 2,
    // 3 is gone; alpha 128 just below is on the opaque side and comes back as 255.
    EXPECT_EQ(px(gif.frames[1], 0, 0), CLEAR);
    EXPECT_EQ(px(gif.frames[1], 7, 5), cv::Vec4b(9, 9, 9, 255));
    EXPECT_EQ(px(gif.frames[1], 4, 3), cv::Vec4b(50, 60, 70, 255));
    cv::cvtColor(c, want, cv::COLOR_BGR2BGRA);
    EXPECT_EQ(cv::norm(gif.frames[2], want, cv::NORM_INF), 0);
}

TEST(WriteAnimatedGif, ManyColoursStayClose) {
    const cv::Mat photo = testing::photo_like(64, 48);
    // The picture is given twice and the second frame is measured, so the one checked is the one
    // written after an identical frame.
    const auto gif = decode_gif_frames(encode_animated_gif({photo, photo}, {100, 100}));
    cv::Mat back;
    cv::cvtColor(gif.frames[1], back, cv::COLOR_BGRA2BGR);
    // The L1 norm sums over pixels and channels. Divided by both it is the mean error of one
    // channel, which has to stay under 6 of 255.
    EXPECT_LT(cv::norm(back, photo, cv::NORM_L1) / photo.total() / 3, 6.0);
}

// The colour tables as written: the global one, and whether each frame
// carries a table of its own.
struct GifTables {
    std::vector<cv::Vec3b> global;  // BGR
    std::vector<bool> local;
    // The transparent index of each frame, or -1 when the frame has none.
    std::vector<int> transparent;
    std::vector<cv::Rect> rects;
    std::vector<int> delays_cs;
    std::vector<int> disposal;
};

// Reads with giflib itself and not with decode_gif_frames, because the decoded pictures no longer
// tell which table, rectangle or disposal a frame was written with.
GifTables tables_of(const std::vector<unsigned char>& bytes) {
    struct Reader {
        const std::vector<unsigned char>* bytes;
        size_t pos = 0;
    } reader{&bytes};
    int err = 0;
    GifFileType* gif = DGifOpen(
        &reader,
        [](GifFileType* g, GifByteType* buf, int len) {
            // The callback is a plain function pointer and cannot capture, so the bytes and the
            // read position travel through UserData.
            auto* r = static_cast<Reader*>(g->UserData);
            // At the end of the data fewer bytes than asked for are copied. The short count
            // returned lets giflib report the end of the file, and nothing is read past the
            // vector.
            const size_t n = std::min(static_cast<size_t>(len), r->bytes->size() - r->pos);
            std::memcpy(buf, r->bytes->data() + r->pos, n);
            r->pos += n;
            return static_cast<int>(n);
        },
        &err);
    GifTables t;
    if (!gif || DGifSlurp(gif) != GIF_OK) {
        // ASSERT macros return without a value and cannot be used in a function that returns one,
        // so the failure is recorded here and empty tables go back to the caller.
        ADD_FAILURE() << "unreadable GIF";
        return t;
    }
    // The pointer is null when the GIF has no global table, and then the list stays empty.
    if (gif->SColorMap)
        for (int i = 0; i < gif->SColorMap->ColorCount; ++i) {
            const GifColorType c = gif->SColorMap->Colors[i];
            // giflib names the channels red, green, blue; they are stored in OpenCV's order so
            // that they compare directly with a Palette's colours.
            t.global.emplace_back(c.Blue, c.Green, c.Red);
        }
    for (int i = 0; i < gif->ImageCount; ++i) {
        const GifImageDesc& d = gif->SavedImages[i].ImageDesc;
        t.local.push_back(d.ColorMap != nullptr);
        t.rects.emplace_back(d.Left, d.Top, d.Width, d.Height);
        GraphicsControlBlock gcb{};
        // Without a graphics control block giflib fills in its defaults: no delay, unspecified
        // disposal and -1 for the transparent index.
        DGifSavedExtensionToGCB(gif, i, &gcb);
        t.transparent.push_back(gcb.TransparentColor);
        t.delays_cs.push_back(gcb.DelayTime);
        t.disposal.push_back(gcb.DisposalMode);
    }
    // Closing frees the colour maps and saved images, which is why all that is needed has been
    // copied out by value before.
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
    // Column x takes colour (x + shift) % 5, so each shift gives another picture from the same
    // five colours. With cn 4 the frame also gets an alpha channel, opaque throughout.
    auto striped = [&](int shift, int cn) {
        cv::Mat f(6, 10, CV_8UC3);
        for (int x = 0; x < f.cols; ++x) f.col(x).setTo(cv::Scalar(five[(x + shift) % 5]));
        return cn == 4 ? bgra(f) : f;
    };
    cv::Mat holed = striped(2, 4);
    // The colour 9, 9, 9 is not in the palette, but at alpha 40 it is never shown, so it must not
    // cost the frame the global table.
    holed(cv::Rect(0, 0, 3, 3)).setTo(cv::Scalar(9, 9, 9, 40));
    cv::Mat stranger = striped(3, 3);
    // One pixel outside the palette is enough to need a local table.
    stranger.at<cv::Vec3b>(5, 9) = {1, 2, 3};
    // A full palette leaves no room for a transparent entry.
    std::vector<cv::Vec3b> full(256);
    for (int i = 0; i < 256; ++i) full[i] = {static_cast<uchar>(i), 7, static_cast<uchar>(255 - i)};
    // Entry 3 of the full palette, which is (3, 7, 252). The clear corner cut in next needs an
    // index that the 256 colours have all used up.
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
        size_t global_size;
    };
    // Table sizes are powers of two, so five colours are stored in a table of 8. Entry 5, the
    // first after the colours, is then free to be the transparent index. With 256 colours there is
    // no such entry, and only the frame with a hole gets a table of its own.
    const Case cases[] = {
        {"opaque", five, {striped(0, 3), striped(1, 3)}, {false, false}, {-1, -1}, 8},
        {"transparent", five, {striped(0, 4), holed}, {false, false}, {5, 5}, 8},
        {"stranger", five, {striped(0, 3), stranger}, {false, true}, {-1, -1}, 8},
        {"full", full, {full_opaque, from_full}, {false, true}, {-1, SOME_INDEX}, 256},
    };
    for (const auto& c : cases) {
        GifWriteOptions options;
        options.palette = palette_of(c.palette);
        const auto bytes =
            encode_animated_gif(c.frames, std::vector<int>(c.frames.size(), 100), options);
        const GifTables t = tables_of(bytes);
        ASSERT_EQ(t.global.size(), c.global_size) << c.name;
        // Only the palette's own entries are compared; what fills the table up to the power of two
        // is left open.
        for (size_t i = 0; i < c.palette.size(); ++i)
            EXPECT_EQ(t.global[i], c.palette[i]) << c.name << " entry " << i;
        EXPECT_EQ(t.local, c.local) << c.name;
        ASSERT_EQ(t.transparent.size(), c.transparent.size()) << c.name;
        for (size_t i = 0; i < c.transparent.size(); ++i) {
            // A local table may put its transparent entry at any index, so all that is asked is
            // that there is one.
            if (c.transparent[i] == SOME_INDEX) {
                EXPECT_GE(t.transparent[i], 0) << c.name << " frame " << i;
            } else {
                EXPECT_EQ(t.transparent[i], c.transparent[i]) << c.name << " frame " << i;
            }
        }
        const auto decoded = decode_gif_frames(bytes);
        ASSERT_EQ(decoded.frames.size(), c.frames.size());
        for (size_t i = 0; i < c.frames.size(); ++i) {
            cv::Mat want = c.frames[i].channels() == 4 ? c.frames[i].clone() : bgra(c.frames[i]);
            for (auto it = want.begin<cv::Vec4b>(); it != want.end<cv::Vec4b>(); ++it)
                if ((*it)[3] < 128) *it = CLEAR;
            EXPECT_EQ(cv::norm(decoded.frames[i], want, cv::NORM_INF), 0)
                << c.name << " frame " << i;
        }
    }
    // A palette that is set but has no colours is an error, unlike a null pointer, which means
    // that no palette was asked for.
    GifWriteOptions empty;
    empty.palette = palette_of({});
    EXPECT_THROW(encode_animated_gif({striped(0, 3)}, {100}, empty), GifError);
}

TEST(WriteAnimatedGif, RefusesBadInputAndKeepsExistingFile) {
    const cv::Mat a(4, 4, CV_8UC3, cv::Scalar::all(1)), b(5, 4, CV_8UC3, cv::Scalar::all(1));
    // In turn: no frames, frames of different heights, more durations than frames, and a picture
    // of one channel.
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
    // One entry in the folder means that neither the refused write nor the replacing one left a
    // temporary file beside the GIF.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// ---- writing frame by frame ------------------------------------------------

const std::vector<cv::Vec3b> SCENE_COLOURS = {{0, 0, 0},     {255, 255, 255}, {10, 20, 200},
                                              {201, 90, 11}, {40, 161, 40},   {90, 90, 90}};

// A still striped background, a square that moves and changes colour, and a
// hole (transparent) that opens, grows and closes again.
cv::Mat scene(int i) {
    cv::Mat f(32, 48, CV_8UC4);
    for (int x = 0; x < f.cols; ++x) {
        // Stripes are 4 pixels wide and repeat every 12, from the first three colours.
        const cv::Vec3b c = SCENE_COLOURS[size_t(x / 4 % 3)];
        f.col(x).setTo(cv::Scalar(c[0], c[1], c[2], 255));
    }
    // The square takes colours 3 to 5, none of which the stripes use, so each of its pixels
    // differs from the background. It moves 3 pixels a frame and changes colour every time.
    const cv::Vec3b sq = SCENE_COLOURS[size_t(3 + i % 3)];
    f(cv::Rect(2 + 3 * i, 10, 8, 8)).setTo(cv::Scalar(sq[0], sq[1], sq[2], 255));
    // The hole is 9, 10 and 14 pixels wide in frames 1, 2 and 6. It keeps to rows 2 to 7, clear of
    // the square in rows 10 to 17, so the two changes do not mix. Its colour 7, 7, 7 is in no
    // palette.
    if (i == 1 || i == 2 || i == 6) f(cv::Rect(30, 2, 8 + i, 6)).setTo(cv::Scalar(7, 7, 7, 20));
    return f;
}

// What a decoder should show for a frame: alpha below 128 is clear.
cv::Mat as_shown(const cv::Mat& frame) {
    // The clone keeps the caller's frame unchanged, since the loop below writes to the pixels in
    // place.
    cv::Mat want = frame.channels() == 4 ? frame.clone() : bgra(frame);
    for (auto it = want.begin<cv::Vec4b>(); it != want.end<cv::Vec4b>(); ++it)
        *it = (*it)[3] < 128 ? CLEAR : cv::Vec4b((*it)[0], (*it)[1], (*it)[2], 255);
    return want;
}

// Frames come back exactly, each after the first covering only what
// changed; a hole opening is cleared by "restore to background" of the
// frame before it, and closing it again draws the pixels back.
TEST(GifStreamWriter, FramesComeBackExactlyFromChangedRectangles) {
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 8; ++i) frames.push_back(scene(i));
    struct Case {
        const char* name;
        std::shared_ptr<const Palette> palette;
    };
    // The scene has six opaque colours, so it fits one table without a palette given, and both
    // cases can ask for exact pixels.
    const Case cases[] = {{"fixed palette", palette_of(SCENE_COLOURS)},
                          {"colours that fit a table", nullptr}};
    for (const auto& c : cases) {
        GifWriteOptions options;
        options.palette = c.palette;
        GifStreamWriter writer(options);
        for (const auto& f : frames) writer.add_frame(f, 100);
        writer.finish();
        // The bytes are read only after finish(), which completes the GIF.
        const auto& bytes = writer.bytes();

        const auto decoded = decode_gif_frames(bytes);
        ASSERT_EQ(decoded.frames.size(), frames.size()) << c.name;
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(cv::norm(decoded.frames[i], as_shown(frames[i]), cv::NORM_INF), 0)
                << c.name << " frame " << i;

        const GifTables t = tables_of(bytes);
        const cv::Rect screen(0, 0, 48, 32);
        EXPECT_EQ(t.rects[0], screen) << c.name;
        // From frame 3 to 4 only the square moves (x 11-18 to 14-21).
        EXPECT_EQ(t.rects[4], cv::Rect(11, 10, 11, 8)) << c.name;
        // Frames 0 and 1 are followed by a hole that opens or grows.
        EXPECT_EQ(t.disposal[0], DISPOSE_BACKGROUND) << c.name;
        // A transparent pixel in a GIF leaves what lies below it and cannot erase, so pixels
        // become clear only through the disposal of the frame before. From frame 1 to 2 the hole
        // grows from 9 to 10 columns, which needs that again.
        EXPECT_EQ(t.disposal[1], DISPOSE_BACKGROUND) << c.name;
        // Nothing turns clear in frame 4, so frame 3 can stay in place and frame 4 need only draw
        // its changes.
        EXPECT_EQ(t.disposal[3], DISPOSE_DO_NOT) << c.name;
        if (c.palette) {
            EXPECT_EQ(t.local, std::vector<bool>(frames.size(), false));
        }
    }
}

// The frames as ffmpeg's decoder shows them (BGRA), a second decoder beside
// our own: decoders differ in how they read disposal and transparency.
std::vector<cv::Mat> ffmpeg_frames(const std::vector<unsigned char>& bytes) {
    testing::TempDir dir;
    testing::write_bytes(dir / "in.gif", bytes);
    // Passthrough keeps ffmpeg from dropping or doubling frames to fit a steady rate, so the
    // number of pictures is the number of frames in the GIF.
    const auto r = testing::run_process(
        "/usr/bin/ffmpeg", {"-v", "error", "-i", (dir / "in.gif").string(), "-fps_mode",
                            "passthrough", "-pix_fmt", "bgra", (dir / "f_%03d.png").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<cv::Mat> frames;
    // ffmpeg numbers its pictures from 1. imread gives an empty Mat for a file that does not
    // exist, which ends the loop after the last one.
    for (int i = 1;; ++i) {
        std::string name = std::to_string(i);
        // Pads to three digits, so 7 becomes f_007.png. The min keeps the unsigned subtraction
        // from wrapping for numbers of more than three digits.
        name = "f_" + std::string(3 - std::min<size_t>(3, name.size()), '0') + name + ".png";
        cv::Mat f = cv::imread((dir / name).string(), cv::IMREAD_UNCHANGED);
        if (f.empty()) break;
        // Puts the picture in the same form as the expected frames: four channels, with clear
        // pixels all zero whatever colour they carried.
        frames.push_back(as_shown(f));
    }
    return frames;
}

// A frame that shows nothing new is still a frame of its own, and a frame
// that clears pixels leaves them clear, in our decoder and in ffmpeg's; with
// a full 256-colour palette too, whose table has no room for transparency.
TEST(GifStreamWriter, RepeatedAndClearedFrames) {
    std::vector<cv::Vec3b> full;
    for (int i = 0; i < 256; ++i) full.emplace_back(i, 255 - i, i / 2);
    // This is entry 3 of the palette above, (3, 252, 1), so only the clear pixel set next falls
    // outside it.
    cv::Mat corner(2, 2, CV_8UC4, cv::Scalar(3, 252, 1, 255));
    corner.at<cv::Vec4b>(0, 0) = CLEAR;
    const cv::Mat a = scene(0);
    const cv::Mat clear(a.size(), CV_8UC4, cv::Scalar::all(0));
    const cv::Mat red(1, 1, CV_8UC4, cv::Scalar(RED)), green(1, 1, CV_8UC4, cv::Scalar(GREEN));
    struct Case {
        const char* name;
        std::vector<cv::Mat> frames;
        std::shared_ptr<const Palette> palette;
    };
    // The scene repeats a full and a clear picture, then draws the first one again. With one pixel
    // there is no smaller rectangle to fall back on, and going from green to clear has to work
    // through disposal alone.
    const Case cases[] = {
        {"scene", {a, a, clear, clear, a}, nullptr},
        {"one pixel", {red, green, cv::Mat(1, 1, CV_8UC4, cv::Scalar::all(0)), green}, nullptr},
        {"full palette, clear corner repeated", {corner, corner, corner}, palette_of(full)},
    };
    for (const auto& c : cases) {
        GifWriteOptions options;
        options.palette = c.palette;
        GifStreamWriter writer(options);
        for (const auto& f : c.frames) writer.add_frame(f, 50);
        writer.finish();
        const auto ours = decode_gif_frames(writer.bytes()).frames;
        const auto theirs = ffmpeg_frames(writer.bytes());
        // Both counts must hold before the loop below indexes the lists, and a frame merged with
        // its repeat would already fail here.
        ASSERT_EQ(ours.size(), c.frames.size()) << c.name;
        ASSERT_EQ(theirs.size(), c.frames.size()) << c.name;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            EXPECT_EQ(cv::norm(ours[i], as_shown(c.frames[i]), cv::NORM_INF), 0)
                << c.name << " frame " << i;
            EXPECT_EQ(cv::norm(theirs[i], as_shown(c.frames[i]), cv::NORM_INF), 0)
                << c.name << " frame " << i << " in ffmpeg";
        }
    }
}

// Centiseconds come from the running total: 125 ms frames alternate 13 and
// 12, 64 frames at 8 fps last exactly 8 s, and thirds of a second sum up.
TEST(GifStreamWriter, FrameTimesKeepAnExactRunningTotal) {
    struct Case {
        const char* name;
        double ms;
        int frames;
        int total_cs;
    };
    // At 125 ms the total runs 12.5, 25, 37.5, 50 cs and is rounded to 13, 25, 38, 50, which gives
    // delays of 13, 12, 13, 12. Rounding each frame alone would make the 64 frames 832 cs long
    // instead of 800, and the nine at 3 fps 297 instead of 300.
    const Case cases[] = {{"125 ms", 125.0, 8, 100},
                          {"8 fps", 1000.0 / 8, 64, 800},
                          {"3 fps", 1000.0 / 3, 9, 300},
                          {"10 fps", 100.0, 5, 50}};
    const cv::Mat a = scene(0), b = scene(1);
    for (const auto& c : cases) {
        GifStreamWriter writer;
        for (int i = 0; i < c.frames; ++i) writer.add_frame(i % 2 ? b : a, c.ms);
        writer.finish();
        const GifTables t = tables_of(writer.bytes());
        ASSERT_EQ(static_cast<int>(t.delays_cs.size()), c.frames) << c.name;
        EXPECT_EQ(std::accumulate(t.delays_cs.begin(), t.delays_cs.end(), 0), c.total_cs) << c.name;
        // Carrying the remainder may move a single delay only to the whole centisecond on either
        // side of its true length.
        for (int d : t.delays_cs) {
            EXPECT_GE(d, static_cast<int>(std::floor(c.ms / 10))) << c.name;
            EXPECT_LE(d, static_cast<int>(std::ceil(c.ms / 10))) << c.name;
        }
        // Only the 125 ms case has eight frames.
        if (c.frames == 8) {
            EXPECT_EQ(t.delays_cs, (std::vector<int>{13, 12, 13, 12, 13, 12, 13, 12}));
        }
    }
}

// Times the format cannot hold are cut to what it can (1 to 65535 cs), and
// what was cut is not taken from or added to the frames after.
TEST(GifStreamWriter, TimesOutsideTheFormatAreCutAlone) {
    struct Case {
        const char* name;
        std::vector<double> ms;
        std::vector<int> cs;
    };
    // 700000 ms is 70000 cs and is cut to 65535; the 4465 cs lost do not lengthen the next frame.
    // Four frames of 0.1 cs are raised to 1 cs each, and the 3.6 cs gained are not taken from the
    // 100 ms frame after them, which stays at 10.
    const Case cases[] = {
        {"over 655.35 s", {700000, 100, 100}, {65535, 10, 10}},
        {"under 1 cs", {1, 1, 1, 1, 100, 125, 125}, {1, 1, 1, 1, 10, 13, 12}},
    };
    const cv::Mat a = scene(0), b = scene(1);
    for (const auto& c : cases) {
        GifStreamWriter writer;
        for (size_t i = 0; i < c.ms.size(); ++i) writer.add_frame(i % 2 ? b : a, c.ms[i]);
        writer.finish();
        EXPECT_EQ(tables_of(writer.bytes()).delays_cs, c.cs) << c.name;
    }
}

// Frames of many colours are quantised: they stay close, and a still area
// is not written again because its quantised colours differ from the source.
TEST(GifStreamWriter, QuantisedFramesStayCloseAndStillAreasUnwritten) {
    const cv::Mat photo = testing::photo_like(64, 48);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 5; ++i) {
        cv::Mat f = photo.clone();
        // The patch moves by its own width, so its old and new place touch and together cover 12 x
        // 6 pixels.
        f(cv::Rect(4 + 6 * i, 20, 6, 6)).setTo(cv::Scalar(20, 200, 250));
        frames.push_back(f);
    }
    GifStreamWriter writer;
    for (const auto& f : frames) writer.add_frame(f, 100);
    writer.finish();
    const auto decoded = decode_gif_frames(writer.bytes());
    ASSERT_EQ(decoded.frames.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        cv::Mat back;
        cv::cvtColor(decoded.frames[i], back, cv::COLOR_BGRA2BGR);
        EXPECT_LT(cv::norm(back, frames[i], cv::NORM_L1) / frames[i].total() / 3, 6.0) << i;
    }
    const GifTables t = tables_of(writer.bytes());
    // The first frame has nothing before it to differ from, so the check starts at the second.
    for (size_t i = 1; i < t.rects.size(); ++i) {
        // Only the patch moves: its old and new place.
        EXPECT_LE(t.rects[i].height, 6) << i;
        EXPECT_LE(t.rects[i].width, 12) << i;
    }
}

TEST(GifStreamWriter, RefusesBadInputAndLeavesNothingBehind) {
    testing::TempDir dir;
    const cv::Mat a = scene(0);
    {
        GifStreamWriter writer(dir / "never.gif", WriteMode::keep_existing);
        writer.add_frame(a, 100);
        writer.add_frame(scene(1), 100);
        // The first frame has fixed the size at 48x32. The second bad frame has that size but one
        // channel, and the third is a good picture with no duration, so each call fails for one
        // reason.
        EXPECT_THROW(writer.add_frame(cv::Mat(4, 4, CV_8UC3), 100), GifError);
        EXPECT_THROW(writer.add_frame(cv::Mat(32, 48, CV_8UC1), 100), GifError);
        EXPECT_THROW(writer.add_frame(a, 0), GifError);
    }  // dropped unfinished
    // The writer went out of scope without finish(), and neither the GIF nor a temporary file may
    // remain.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);

    GifStreamWriter empty(dir / "empty.gif", WriteMode::keep_existing);
    EXPECT_THROW(empty.finish(), GifError);
    EXPECT_FALSE(std::filesystem::exists(dir / "empty.gif"));

    testing::write_bytes(dir / "taken.gif", {'k', 'e', 'e', 'p'});
    // A taken name is refused on construction, before any frame has been encoded.
    EXPECT_THROW(GifStreamWriter(dir / "taken.gif", WriteMode::keep_existing), GifError);
    EXPECT_EQ(testing::read_bytes(dir / "taken.gif").size(), 4u);
    // The writer whose finish() failed is still alive here, so the count also shows that it holds
    // no file in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// ---- streamed conversion ---------------------------------------------------

// A 640x360 clip of 60 frames with fewer than 256 colours a frame, so it is
// quick to write: colour bands that slide, a moving square and a hole.
std::vector<unsigned char> make_clip(std::vector<int>& delays_cs) {
    GifStreamWriter writer;
    for (int i = 0; i < 60; ++i) {
        cv::Mat f(360, 640, CV_8UC4);
        for (int x = 0; x < f.cols; ++x) {
            // Forty bands of 16 pixels fill the 640 columns and slide left by 4 pixels a frame.
            // With the square's colour and the hole that makes at most 42 entries, so no frame
            // needs quantising.
            const int band = (x + 4 * i) / 16 % 40;
            f.col(x).setTo(cv::Scalar(band * 6, 255 - band * 5, (band * 37) % 256, 255));
        }
        f(cv::Rect(100 + 5 * i, 120, 60, 60)).setTo(cv::Scalar(250, 250, 250, 255));
        if (i % 10 < 5) f(cv::Rect(400, 20, 90, 40)).setTo(cv::Scalar::all(0));
        // Delays run from 3 to 9 cs and are whole, so the writer's running total has nothing to
        // round and the list is exactly what the file holds.
        const int cs = 3 + i % 7;
        delays_cs.push_back(cs);
        writer.add_frame(f, cs * 10.0);
    }
    writer.finish();
    // bytes() gives access to the writer's own buffer, and moving from it hands the clip over
    // without a copy. The writer is not used again.
    return std::move(writer.bytes());
}

TEST(ConvertAnimatedGif, StreamedEqualsAllInMemory) {
    testing::TempDir dir;
    std::vector<int> delays_cs;
    testing::write_bytes(dir / "in.gif", make_clip(delays_cs));
    const GifFrames source = decode_gif_frames(dir / "in.gif");

    struct Case {
        const char* name;
        FilterSettings filter;
    };
    FilterSettings levels, paletted, adaptive;
    levels.dot_size = 4;
    paletted.dot_size = 5;
    paletted.palette = palette_of(SCENE_COLOURS);
    adaptive.adaptive_colors = 12;
    const Case cases[] = {{"levels", levels}, {"palette", paletted}, {"adaptive", adaptive}};
    for (const auto& c : cases) {
        const auto out = dir / (std::string(c.name) + ".gif");
        const GifConversionRun run{.input = dir / "in.gif", .output = out, .filter = c.filter};
        // Starting at -1 lets the first report be 0. Each report must then be higher than the
        // last, so a repeated value fails as well.
        int last = -1;
        const RunControl control{.progress = [&](int v) {
            EXPECT_GT(v, last);
            last = v;
        }};
        ASSERT_TRUE(convert_animated_gif(run, control).ok()) << c.name;
        EXPECT_EQ(last, 100) << c.name;
        const GifFrames streamed = decode_gif_frames(out);
        ASSERT_EQ(streamed.frames.size(), source.frames.size()) << c.name;
        // The filter changes pixels only; each frame keeps the duration it had in the source.
        for (size_t i = 0; i < delays_cs.size(); ++i)
            EXPECT_DOUBLE_EQ(streamed.durations[i], delays_cs[i] / 100.0) << c.name << " " << i;

        const GifTables t = tables_of(testing::read_bytes(out));
        if (c.filter.adaptive_colors) {
            // One palette for the whole clip: the global table, no other.
            EXPECT_LE(t.global.size(), 16u) << c.name;
            EXPECT_EQ(t.local, std::vector<bool>(source.frames.size(), false)) << c.name;
            continue;
        }
        // The same clip is filtered here with all its frames in memory, as the reference for the
        // streamed result.
        const FilterSettings f = with_clip_palette(c.filter, source.frames);
        std::vector<cv::Mat> filtered;
        for (const auto& frame : source.frames) filtered.push_back(process_frame({frame, f}));
        GifWriteOptions options;
        options.palette = f.palette;
        const auto in_memory = decode_gif_frames(
            encode_animated_gif(filtered, std::vector<int>(filtered.size(), 100), options));
        for (size_t i = 0; i < filtered.size(); ++i) {
            EXPECT_EQ(cv::norm(streamed.frames[i], in_memory.frames[i], cv::NORM_INF), 0)
                << c.name << " frame " << i;
            // With a palette the filtered colours are all in the table, so the file must match the
            // filter's output itself. Otherwise it is enough that both ways of writing agree.
            if (f.palette) {
                EXPECT_EQ(cv::norm(streamed.frames[i], as_shown(filtered[i]), cv::NORM_INF), 0)
                    << c.name << " frame " << i;
            }
        }
    }
}

TEST(ConvertAnimatedGif, CancelledOrDamagedLeavesNothing) {
    testing::TempDir dir;
    auto bytes = testing::make_gif({4, 4, PALETTE, {full(0), full(1), full(2), full(3)}});
    testing::write_bytes(dir / "in.gif", bytes);
    // The flag is set before the run starts, so the run has to notice it without any progress
    // first.
    std::atomic<bool> cancel{true};
    const GifConversionRun c{.input = dir / "in.gif", .output = dir / "out.gif"};
    EXPECT_TRUE(convert_animated_gif(c, {.cancel = &cancel}).was_cancelled());
    EXPECT_FALSE(std::filesystem::exists(c.output));

    // The header and first frames are still whole, so the damage lies further on in the file. The
    // run must still fail as unreadable and leave only in.gif in the folder.
    bytes.resize(bytes.size() - 20);
    testing::write_bytes(dir / "in.gif", bytes);
    RunOutcome damaged = convert_animated_gif(c, {});
    EXPECT_EQ(damaged.status, RunOutcome::Status::failed);
    EXPECT_EQ(damaged.kind, FailureKind::unreadable) << damaged.message;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    testing::write_bytes(dir / "in.gif", {'G', 'I', 'F'});
    damaged = convert_animated_gif(c, {});
    EXPECT_EQ(damaged.kind, FailureKind::unreadable) << damaged.message;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Big frames keep fewer in flight; a frame whose work cannot fit at all is
// refused before anything is written.
TEST(ConvertAnimatedGif, MemoryBudgetBoundsTheRun) {
    testing::TempDir dir;
    testing::write_bytes(dir / "in.gif",
                         testing::make_gif({64, 64, PALETTE, {full(0), full(1), full(2)}}));
    const std::uint64_t picture = 64 * 64 * 4;
    GifConversionRun c{.input = dir / "in.gif", .output = dir / "out.gif"};
    // A picture is 16384 bytes, so this budget is 11 pictures or 180224 bytes. The run must finish
    // with all three frames even though they cannot be worked on side by side.
    c.memory_budget = 8 * picture + 3 * picture;  // room for one frame in flight
    ASSERT_TRUE(convert_animated_gif(c, {}).ok());
    EXPECT_EQ(decode_gif_frames(c.output).frames.size(), 3u);

    // The first run has left out.gif behind, so a name of its own is needed to show that the
    // refused run creates nothing.
    c.output = dir / "refused.gif";
    // With the three further pictures gone, the 131072 bytes left do not hold the work of even one
    // frame.
    c.memory_budget = 8 * picture;
    const RunOutcome refused = convert_animated_gif(c, {});
    EXPECT_EQ(refused.kind, FailureKind::too_large) << refused.message;
    EXPECT_FALSE(std::filesystem::exists(c.output));
}

}  // namespace
}  // namespace tilvane
