// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include <png.h>
#include <zlib.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/filter/output_size.hpp"
#include "engine/formats/file_io.hpp"
#include "engine/formats/file_kind.hpp"
#include "engine/formats/gif/gif_reader.hpp"
#include "engine/formats/still_image.hpp"
#include "engine/video/video_reader.hpp"
#include "support/fixtures.hpp"

namespace tilvane {
namespace {

using testing::TempDir;

// Exercises the engine's file handling from the outside: placing finished files, cutting names to
// fit, telling media kinds apart, decoding stills to BGR or BGRA, and scaling them to an output
// size. Tests that touch the disk build their inputs in a TempDir, mostly from bytes made in
// memory, so the expected pixels follow from the literals beside them. load_cases() supplies the
// table that ChannelsAndValues writes out and loads again, while two_frame_gif() takes its frame
// count as an argument and alternates two solid colours, which gives MediaKindOf both single-frame
// and moving GIFs. The last test hands FIFOs to the readers, so a reader that opens one shows up
// as a hang and not as a failed check.
std::vector<unsigned char> two_frame_gif(int frames) {
    testing::GifSpec layout{2, 2, {{255, 0, 0}, {0, 0, 255}}, {}};
    for (int i = 0; i < frames; ++i)
        layout.frames.push_back({0, 0, 2, 2, std::vector<unsigned char>(4, i % 2)});
    return testing::make_gif(layout);
}

// A finished file goes to its name only when nothing is there, also on a
// filesystem without hard links, where the name is taken without a gap in
// which another file could be replaced; a dangling link counts as a file.
TEST(MoveWithoutReplacing, NeverReplacesAFile) {
    // The flag picks between the way with hard links and the way without, so both are tested on
    // whatever filesystem runs the test. The folder is new in each round, otherwise free.png from
    // the first round would already be taken in the second.
    for (const bool links : {true, false}) {
        TempDir dir;
        const auto tmp = dir / "work.part", free = dir / "free.png", mine = dir / "mine.png",
                   dangling = dir / "dangling.png";
        testing::write_bytes(mine, {'m'});
        // The target is never created, so a plain existence check that follows links would report
        // this name as free.
        std::filesystem::create_symlink(dir / "nowhere.png", dangling);
        for (const auto& taken : {mine, dangling}) {
            testing::write_bytes(tmp, {'n'});
            // The result is an errno value, with 0 for success. A refused move must leave the
            // working file where it is, since the caller still needs it to try another name; the
            // move to the free name below uses the file left by the last refusal.
            EXPECT_EQ(move_without_replacing(tmp, taken, links), EEXIST) << links;
            EXPECT_TRUE(std::filesystem::exists(tmp)) << links;
        }
        EXPECT_EQ(*read_file_bytes(mine), std::vector<unsigned char>{'m'}) << links;
        // If the move had written through the dangling link, its target would now exist.
        EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.png")) << links;
        EXPECT_EQ(move_without_replacing(tmp, free, links), 0) << links;
        EXPECT_FALSE(std::filesystem::exists(tmp)) << links;
        EXPECT_EQ(*read_file_bytes(free), std::vector<unsigned char>{'n'}) << links;
    }
}

// Working names stay within the longest name a folder takes, beside their
// file and ending in the extension asked for.
TEST(TemporarySibling, FitsTheLongestName) {
    TempDir dir;
    // A name of 255 bytes leaves no room for anything added, so the stem has to be shortened
    // there, while a name of one byte has room to spare.
    for (const size_t length : {size_t(1), size_t(200), size_t(255)}) {
        const auto name = dir / std::string(length, 'x');
        for (const std::string ext : {"", ".png"}) {
            const auto tmp = temporary_sibling(name, ext);
            EXPECT_LE(tmp.filename().string().size(), 255u) << length;
            // Staying in the same folder keeps the later move on one filesystem, where it can be a
            // rename or a hard link.
            EXPECT_EQ(tmp.parent_path(), dir.path()) << length;
            EXPECT_TRUE(tmp.string().ends_with(ext)) << length;
            // Creating the file shows that the filesystem itself accepts the name, beyond the
            // length check above.
            testing::write_bytes(tmp, {1});
            EXPECT_TRUE(std::filesystem::exists(tmp)) << length;
        }
    }
}

// Sources named at the file system's limit get their results, again and
// again, under names cut to fit and never inside a UTF-8 character.
TEST(ResultNames, LongStemsAreCutToFit) {
    TempDir dir;
    std::string stem;
    // The two-byte characters fill bytes 0 to 251, so any cut that makes room for a suffix falls
    // among them: "_dot.png" takes 8 bytes and leaves at most 247 for the stem, which has to drop
    // to 246 to end on a whole character.
    for (int i = 0; i < 126; ++i) stem += "\xC3\xA9";  // é, two bytes each
    stem += "abc";                                     // 255 bytes in all
    std::set<std::string> names;
    for (int run = 0; run < 3; ++run) {
        // A new working file is needed in each run because the previous one has been moved to its
        // result name.
        const auto tmp = temporary_sibling(dir / "work", ".png");
        testing::write_bytes(tmp, {1});
        std::filesystem::path placed;
        // An empty string means success; otherwise the returned text is the reason and the
        // assertion prints it.
        ASSERT_EQ(place_under_free_name(tmp, dir.path(), stem, ".png", placed), "") << run;
        const std::string name = placed.filename().string();
        EXPECT_LE(name.size(), 255u);
        // The first result has no number and the second starts at 2, so the three runs end in
        // "_dot.png", "_dot(2).png" and "_dot(3).png".
        EXPECT_TRUE(
            name.ends_with(run == 0 ? "_dot.png" : "_dot(" + std::to_string(run + 1) + ").png"))
            << name;
        const std::string kept = name.substr(0, name.find("_dot"));
        // A match at position 0 means that the kept part is an unchanged beginning of the stem.
        EXPECT_EQ(stem.rfind(kept, 0), 0u);
        // Every character in the part that can remain is two bytes long, so an odd length would
        // mean half a character.
        EXPECT_EQ(kept.size() % 2, 0u) << "cut inside a character";
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 3u);
    // Short stems are kept whole.
    EXPECT_EQ(result_name(dir.path(), "cat", ".gif", 2).filename(), "cat_dot(2).gif");
}

TEST(MediaKindOf, ByExtensionAndGifContent) {
    TempDir dir;
    testing::write_bytes(dir / "still.gif", two_frame_gif(1));
    testing::write_bytes(dir / "moving.GIF", two_frame_gif(3));
    testing::write_bytes(dir / "png-inside.gif",
                         testing::make_png({1, 1, PNG_COLOR_TYPE_GRAY, 8, {7}}));
    testing::write_bytes(dir / "empty.gif", {});
    // Names other than .gif are never created here, so their kind must come from the extension
    // alone, in either case. A .gif is opened: only one with several frames counts as animated,
    // and one that is empty, missing or of another format is still.
    const std::pair<std::string, std::optional<MediaKind>> cases[] = {
        {"photo.JPG", MediaKind::still},
        {"a.jpeg", MediaKind::still},
        {"b.png", MediaKind::still},
        {"c.bmp", MediaKind::still},
        {"d.webp", MediaKind::still},
        {"clip.MOV", MediaKind::video},
        {"e.mp4", MediaKind::video},
        {"f.webm", MediaKind::video},
        {"film.AVI", MediaKind::video},
        {"g.mkv", MediaKind::video},
        {"h.m4v", MediaKind::video},
        {"i.flv", std::nullopt},
        {"notes.txt", std::nullopt},
        {"README", std::nullopt},
        {"archive.png.zip", std::nullopt},
        {"still.gif", MediaKind::still},
        {"moving.GIF", MediaKind::animated_gif},
        {"png-inside.gif", MediaKind::still},
        {"empty.gif", MediaKind::still},
        {"missing.gif", MediaKind::still},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(media_kind(dir / name), type) << name;
    // The table covers twelve accepted extensions, five for stills, six for videos and gif. A new
    // extension fails this count until the table is looked at again.
    EXPECT_EQ(ALL_EXTENSIONS.size(), 12u);
}

// 2x1 pictures whose first pixel is transparent wherever the format allows.
struct LoadCase {
    const char* name;
    std::vector<unsigned char> bytes;
    // The channel count is part of the contract: 4 where the file carries transparency, 3
    // otherwise, with grey widened to colour.
    int channels;
    cv::Vec4b first;  // B, G, R, A (A ignored for 3 channels)
};

std::vector<LoadCase> load_cases() {
    using testing::make_png;
    std::vector<LoadCase> c;
    c.push_back({"rgb.png",
                 make_png({2, 1, PNG_COLOR_TYPE_RGB, 8, {10, 20, 30, 40, 50, 60}}),
                 3,
                 {30, 20, 10, 0}});
    c.push_back({"rgba.png",
                 make_png({2, 1, PNG_COLOR_TYPE_RGBA, 8, {10, 20, 30, 0, 40, 50, 60, 255}}),
                 4,
                 {30, 20, 10, 0}});
    c.push_back({"palette-trns.png",
                 make_png({2, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1}, {{1, 2, 3}, {4, 5, 6}}, {0}}),
                 4,
                 {3, 2, 1, 0}});
    c.push_back({"palette.png",
                 make_png({2, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1}, {{1, 2, 3}, {4, 5, 6}}}),
                 3,
                 {3, 2, 1, 0}});
    c.push_back(
        {"grey.png", make_png({2, 1, PNG_COLOR_TYPE_GRAY, 8, {90, 91}}), 3, {90, 90, 90, 0}});
    c.push_back({"grey-alpha.png",
                 make_png({2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {90, 0, 91, 255}}),
                 4,
                 {90, 90, 90, 0}});
    // A colour key makes one exact value transparent: 90 matches the first pixel, which gets alpha
    // 0, and 91 stays opaque. The result therefore needs four channels although the file has no
    // alpha channel.
    testing::PngSpec grey_trns{2, 1, PNG_COLOR_TYPE_GRAY, 8, {90, 91}};
    grey_trns.trns_colour = std::array<std::uint16_t, 3>{90, 0, 0};
    c.push_back({"grey-trns.png", make_png(grey_trns), 4, {90, 90, 90, 0}});
    testing::PngSpec rgb_trns{2, 1, PNG_COLOR_TYPE_RGB, 8, {10, 20, 30, 40, 50, 60}};
    rgb_trns.trns_colour = std::array<std::uint16_t, 3>{10, 20, 30};
    c.push_back({"rgb-trns.png", make_png(rgb_trns), 4, {30, 20, 10, 0}});
    // Samples of 16 bits come down to 8: 0xFFFF becomes 255 and 0x8080 becomes 128. Red comes
    // first in the file and last in the matrix.
    c.push_back({"rgb16.png",
                 make_png({2,
                           1,
                           PNG_COLOR_TYPE_RGB,
                           16,
                           {0xFF, 0xFF, 0x80, 0x80, 0x00, 0x00, 0, 0, 0, 0, 0, 0}}),
                 3,
                 {0, 128, 255, 0}});
    // The indices are 1 then 0, so the first pixel is the second palette entry, 4 5 6, read back
    // as B, G, R.
    c.push_back({"still.gif",
                 testing::make_gif({2, 1, {{1, 2, 3}, {4, 5, 6}}, {{0, 0, 2, 1, {1, 0}}}}),
                 3,
                 {6, 5, 4, 0}});
    c.push_back(
        {"transparent.gif",
         testing::make_gif({2, 1, {{1, 2, 3}, {4, 5, 6}}, {{0, 0, 2, 1, {0, 1}, {}, 0, 0}}}),
         4,
         {0, 0, 0, 0}});
    // Files whose content is not what the name says fall back to OpenCV.
    c.push_back({"png-named.jpg",
                 make_png({2, 1, PNG_COLOR_TYPE_RGB, 8, {10, 20, 30, 40, 50, 60}}),
                 3,
                 {30, 20, 10, 0}});
    // The bytes are left empty and filled in place through c.back(), so the encoding has to happen
    // before the next push_back.
    c.push_back({"bmp-named.png", {}, 3, {30, 20, 10, 0}});
    cv::Mat bmp(1, 2, CV_8UC3, cv::Scalar(30, 20, 10));
    cv::imencode(".bmp", bmp, c.back().bytes);
    cv::Mat webp(1, 2, CV_8UC4, cv::Scalar(30, 20, 10, 0));
    webp.at<cv::Vec4b>(0, 1) = {60, 50, 40, 255};
    c.push_back({"alpha.webp", {}, 4, {0, 0, 0, 0}});
    // A quality above 100 selects OpenCV's lossless WebP mode, which keeps the alpha values exact.
    cv::imencode(".webp", webp, c.back().bytes, {cv::IMWRITE_WEBP_QUALITY, 101});
    return c;
}

TEST(LoadImage, ChannelsAndValues) {
    TempDir dir;
    for (const auto& c : load_cases()) {
        testing::write_bytes(dir / c.name, c.bytes);
        const auto img = load_image(dir / c.name);
        ASSERT_TRUE(img) << c.name;
        EXPECT_EQ(img->depth(), CV_8U) << c.name;
        // This has to stop the test, because the loop below reads c.channels bytes from the first
        // pixel.
        ASSERT_EQ(img->channels(), c.channels) << c.name;
        EXPECT_EQ(img->size(), cv::Size(2, 1)) << c.name;
        const uchar* p = img->ptr<uchar>(0);
        for (int k = 0; k < c.channels; ++k) {
            // A decoder may keep or clear the colour of a fully transparent pixel, so only its
            // alpha is compared. The channel check keeps this from skipping three-channel cases,
            // whose unused fourth value is also 0.
            if (c.channels == 4 && c.first[3] == 0 && k < 3) continue;  // colour under alpha 0
            EXPECT_EQ(p[k], c.first[k]) << c.name << " channel " << k;
        }
    }
}

TEST(LoadImage, JpegTurnedUprightByExif) {
    // 16x8: red left half, blue right half; orientation 6 turns it clockwise.
    cv::Mat img(8, 16, CV_8UC3, cv::Scalar(255, 0, 0));
    img(cv::Rect(0, 0, 8, 8)).setTo(cv::Scalar(0, 0, 255));
    TempDir dir;
    testing::write_bytes(dir / "turned.jpg", testing::make_jpeg_with_orientation(img, 6));
    const auto loaded = load_image(dir / "turned.jpg");
    ASSERT_TRUE(loaded);
    // The sides swap, from 16x8 to 8x16. A turn the other way would give the same size, so the two
    // colour checks below are what settle the direction.
    ASSERT_EQ(loaded->size(), cv::Size(8, 16));
    // JPEG is lossy, so the test asks for a strong channel and not for 255, at points well away
    // from the edge between the halves.
    EXPECT_GT(loaded->at<cv::Vec3b>(2, 4)[2], 200);   // red on top
    EXPECT_GT(loaded->at<cv::Vec3b>(13, 4)[0], 200);  // blue below
}

TEST(LoadImage, UnreadableGivesNoValue) {
    TempDir dir;
    testing::write_bytes(dir / "empty.png", {});
    testing::write_bytes(dir / "text.png", {'h', 'e', 'l', 'l', 'o'});
    auto png = testing::make_png(
        {64, 64, PNG_COLOR_TYPE_RGB, 8, std::vector<unsigned char>(64 * 64 * 3, 7)});
    png.resize(png.size() / 2);
    testing::write_bytes(dir / "truncated.png", png);
    // A header claiming 100000 x 100000 pixels.
    auto huge = testing::make_png({1, 1, PNG_COLOR_TYPE_GRAY, 8, {0}});
    // Width and height are big-endian numbers at bytes 16 and 20 of a PNG, and 0x000186A0 is
    // 100000.
    for (int i : {16, 20}) {
        huge[i] = 0x00;
        huge[i + 1] = 0x01;
        huge[i + 2] = 0x86;
        huge[i + 3] = 0xA0;
    }
    // The chunk's checksum must match the changed header, otherwise the file would be refused as
    // corrupt and the size would never be put to the test. It is stored big-endian in bytes 29 to
    // 32.
    const uLong crc = crc32(0, huge.data() + 12, 17);  // "IHDR" and its 13 bytes
    for (int k = 0; k < 4; ++k) huge[29 + k] = static_cast<unsigned char>(crc >> (24 - 8 * k));
    testing::write_bytes(dir / "huge.png", huge);
    // Formats OpenCV knows but the program does not take in are not decoded.
    std::vector<unsigned char> tiff;
    cv::imencode(".tiff", cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(5)), tiff);
    testing::write_bytes(dir / "tiff-inside.png", tiff);
    testing::write_bytes(dir / "tiff-inside.jpg", tiff);
    for (const char* name : {"empty.png", "text.png", "truncated.png", "huge.png", "missing.png",
                             "tiff-inside.png", "tiff-inside.jpg"})
        EXPECT_FALSE(load_image(dir / name)) << name;
}

TEST(LoadImage, NonAsciiPath) {
    TempDir dir;
    // The name mixes Japanese characters, spaces and both kinds of quotes, so a path that is
    // converted or quoted on its way to the decoder would fail to open.
    const auto path = dir.path() / u8"ねこ 'cat' \"写真\".png";
    testing::write_bytes(path, testing::make_png({1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3}}));
    const auto img = load_image(path);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->at<cv::Vec3b>(0, 0), cv::Vec3b(3, 2, 1));
}

TEST(ToBgr8, EveryMatrixKindBecomesEightBitColour) {
    // One channel becomes three and two become four, the second being alpha, while three and four
    // are kept. The depth ends at 8 bits.
    const std::pair<cv::Mat, int> cases[] = {
        {cv::Mat(2, 2, CV_8UC1, cv::Scalar(5)), CV_8UC3},
        {cv::Mat(2, 2, CV_16UC3, cv::Scalar::all(65535)), CV_8UC3},
        {cv::Mat(2, 2, CV_16UC4, cv::Scalar::all(257)), CV_8UC4},
        {cv::Mat(2, 2, CV_8UC2, cv::Scalar(5, 6)), CV_8UC4},
    };
    for (const auto& [m, type] : cases) EXPECT_EQ(to_bgr8(m).type(), type);
    EXPECT_EQ(to_bgr8(cv::Mat(1, 1, CV_16UC3, cv::Scalar::all(65535))).at<cv::Vec3b>(0, 0),
              cv::Vec3b(255, 255, 255));
}

struct SizeCase {
    // The picture is scaled until it covers the target and the excess is cut. For 720x1280 to
    // 100x100 the width decides: 1280 * 100 / 720 is 177.8, whose fraction is dropped, giving
    // 100x177.
    cv::Size in;
    OutputSize target;
    cv::Size scaled;  // size before the cut; equal to the target when stretched
};

TEST(ResizeToOutput, CoverThenCutCentre) {
    const SizeCase cases[] = {
        {{800, 600}, {854, 480}, {854, 640}},      {{1366, 768}, {1920, 1080}, {1920, 1080}},
        {{1000, 1000}, {1280, 720}, {1280, 1280}}, {{720, 1280}, {100, 100}, {100, 177}},
        {{30, 20}, {300, 300}, {450, 300}},
    };
    for (const auto& c : cases) {
        cv::Mat in(c.in, CV_8UC3);
        // Random pixels make a cut that is off by a single row or column visible.
        cv::randu(in, 0, 256);
        const cv::Mat out = resize_to_output(in, c.target);
        ASSERT_EQ(out.size(), cv::Size(c.target.width, c.target.height)) << c.in;
        cv::Mat scaled;
        // Shrinking uses area averaging and growing uses Lanczos, and the test has to choose as
        // the code does to match exactly. Of these cases only 720x1280 to 100x100 shrinks.
        const bool shrinking = c.scaled.area() < c.in.area();
        cv::resize(in, scaled, c.scaled, 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LANCZOS4);
        // The cut is centred with integer division: 854x640 down to 854x480 starts at row 80, and
        // 177 rows down to 100 start at row 38.
        const cv::Rect cut((c.scaled.width - c.target.width) / 2,
                           (c.scaled.height - c.target.height) / 2, c.target.width,
                           c.target.height);
        EXPECT_EQ(cv::norm(out, scaled(cut), cv::NORM_INF), 0) << c.in;
    }
}

TEST(ResizeToOutput, KeepsAlphaAndRaisesZeroSides) {
    cv::Mat bgra(10, 20, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    EXPECT_EQ(resize_to_output(bgra, OutputSize{7, 7}).type(), CV_8UC4);
    // A side of 0 is raised to 1, since a matrix with an empty side could not be produced by
    // scaling.
    EXPECT_EQ(resize_to_output(bgra, OutputSize{0, 5}).size(), cv::Size(1, 5));
    EXPECT_EQ(resize_to_output(bgra, OutputSize{0, 0}).size(), cv::Size(1, 1));
    // Without a target the same pixel buffer comes back, not a copy, so writing to the result
    // would change the input.
    EXPECT_EQ(resize_to_output(bgra, std::nullopt).data, bgra.data);
}

// No reader opens anything but a regular file: a FIFO would block it until
// something writes to it (the test would hang here).
TEST(Readers, NeverOpenAFifo) {
    testing::TempDir dir;
    for (const char* name : {"clip.mp4", "moving.gif", "photo.png"}) {
        const auto fifo = dir / name;
        // Nothing ever opens the other end, so a blocking open for reading would not return.
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << name;
        EXPECT_FALSE(read_file_bytes(fifo)) << name;
        EXPECT_FALSE(load_image(fifo)) << name;
        EXPECT_FALSE(is_animated_gif(fifo)) << name;
        EXPECT_EQ(count_gif_frames(fifo, 2), 0) << name;
        // The braces matter: with parentheses this statement would declare a variable called fifo
        // and never open the path.
        EXPECT_THROW(GifStreamReader{fifo}, GifError) << name;
        EXPECT_FALSE(av::VideoReader::open(fifo)) << name;
    }
}

}  // namespace
}  // namespace tilvane
