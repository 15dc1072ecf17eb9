// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "engine/formats/still_image.hpp"
#include "support/fixtures.hpp"

namespace tilvane {
namespace {

// Builds picture files in memory and checks how the still-image reader treats their claimed size,
// pixel limit and damage. Two byte-order writers feed small builders that produce headers without
// pixel data. The tests pass those bytes to still_header_size, which gives a size or nothing, and
// to read_still_bytes, which gives a problem, a damage flag and perhaps an image. Encoded pictures
// cover successful reads and truncation, and fixed byte arrays cover tiny files with huge claims.
// The cases share no state, so they can run in any order.
void put_be(std::vector<unsigned char>& b, std::uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// Emits the low byte first and drops whatever lies above the requested count, so 4097 in two bytes
// becomes 01 10.
void put_le(std::vector<unsigned char>& b, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// Copies the characters without a terminating zero. A literal passed here ends at its first zero
// byte, so binary content needs another route.
std::vector<unsigned char> text(std::string_view s) {
    return {s.begin(), s.end()};
}

// Headers alone, each claiming a size, with no pixels behind them.
std::vector<unsigned char> png_header(std::uint32_t w, std::uint32_t h) {
    // The trailing 13 is the chunk's data length: two four-byte sides plus the five bytes 8, 2, 0,
    // 0, 0 added below.
    std::vector<unsigned char> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
    for (char c : std::string_view("IHDR")) b.push_back(static_cast<unsigned char>(c));
    put_be(b, w, 4);
    put_be(b, h, 4);
    // The last four zeros fill the checksum's place and are not computed, so a size reader that
    // verified the checksum would reject this header.
    b.insert(b.end(), {8, 2, 0, 0, 0, 0, 0, 0, 0});
    return b;
}
std::vector<unsigned char> jpeg_header(std::uint32_t w, std::uint32_t h, unsigned char sof = 0xC0) {
    // The frame segment's length of 11 counts its own two bytes, one precision byte, four bytes of
    // sides, one component count and three component bytes.
    std::vector<unsigned char> b = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, sof, 0, 11, 8};
    // JPEG stores height before width, each in 16 bits, so 65535 is the largest side this can
    // state; a larger one would lose its high bits.
    put_be(b, h, 2);
    put_be(b, w, 2);
    b.insert(b.end(), {1, 1, 0x11, 0});
    return b;
}
std::vector<unsigned char> gif_header(std::uint32_t w, std::uint32_t h) {
    std::vector<unsigned char> b = text("GIF89a");
    put_le(b, w, 2);
    put_le(b, h, 2);
    b.insert(b.end(), {0, 0, 0});
    return b;
}
std::vector<unsigned char> bmp_header(std::int32_t w, std::int32_t h) {
    std::vector<unsigned char> b = text("BM");
    b.resize(14, 0);
    put_le(b, 40, 4);
    // The cast keeps the two's complement bits, so a negative height, which marks rows stored from
    // the top down, reaches the header intact.
    put_le(b, static_cast<std::uint32_t>(w), 4);
    put_le(b, static_cast<std::uint32_t>(h), 4);
    put_le(b, 1, 2);
    put_le(b, 24, 2);
    // Pads to 54 bytes, the 14-byte file header plus the 40-byte info header, leaving the
    // remaining fields zero.
    b.resize(54, 0);
    return b;
}
std::vector<unsigned char> webp_header(std::uint32_t w, std::uint32_t h) {
    std::vector<unsigned char> b = text("RIFF");
    // 22 covers what follows this field: 4 bytes of WEBP, 8 of chunk name and length, and 10 of
    // chunk data.
    put_le(b, 22, 4);
    for (char c : std::string_view("WEBPVP8X")) b.push_back(static_cast<unsigned char>(c));
    put_le(b, 10, 4);
    put_le(b, 0, 4);
    // The canvas sides are stored less one in 24 bits, so 1 << 24 becomes FF FF FF. A side of zero
    // would wrap to that same value, so callers must pass at least 1.
    put_le(b, w - 1, 3);
    put_le(b, h - 1, 3);
    return b;
}

// The size each header claims is read without decoding, at the largest
// sides each format can state.
TEST(StillHeaderSize, ReadFromEachFormatsHeader) {
    // The BMP height of -15000 must come back as 15000, since the sign gives only the row order.
    // The 0xC2 entry shows that progressive JPEG frames are recognised beside baseline ones.
    const std::pair<std::vector<unsigned char>, cv::Size> cases[] = {
        {png_header(16385, 16384), {16385, 16384}},
        {png_header(0x7FFFFFFF, 1), {0x7FFFFFFF, 1}},
        {jpeg_header(65535, 65535), {65535, 65535}},
        {jpeg_header(300, 20, 0xC2), {300, 20}},
        {gif_header(65535, 4097), {65535, 4097}},
        {bmp_header(20000, -15000), {20000, 15000}},
        {bmp_header(3, 2), {3, 2}},
        {webp_header(1 << 24, 17), {1 << 24, 17}},
    };
    for (const auto& [bytes, size] : cases)
        EXPECT_EQ(still_header_size(bytes), std::optional<cv::Size>(size)) << size;
    // A signature with no size bytes after it, and a JPEG whose scan starts before any frame
    // header, must give no size rather than a made-up one.
    EXPECT_FALSE(still_header_size(text("GIF89a")));
    EXPECT_FALSE(still_header_size({0xFF, 0xD8, 0xFF, 0xDA, 0, 2}));
}

// A header claiming one pixel past the limit is refused as too large,
// before any decoding; at the limit a header alone is merely unreadable.
TEST(ReadStill, RefusesPicturesPastThePixelLimit) {
    // The sides below are chosen around this limit of 268435456 pixels, so changing it must stop
    // the build until they are chosen again.
    static_assert(MAX_IMAGE_PIXELS == std::int64_t{16384} * 16384);
    // A GIF 65535 wide passes the limit only from 4097 rows: 4096 rows give 268431360 pixels. The
    // negative BMP height would make a signed product negative and slip under the limit, and 65535
    // x 65535 exceeds a signed 32-bit integer.
    const std::pair<const char*, std::vector<unsigned char>> past[] = {
        {".png", png_header(16385, 16384)},
        {".jpg", jpeg_header(16384, 16385)},
        {".jpg", jpeg_header(16385, 16384, 0xC2)},
        {".gif", gif_header(65535, 4097)},
        {".bmp", bmp_header(16385, -16384)},
        {".webp", webp_header(16385, 16384)},
        // A lying extension changes nothing.
        {".png", jpeg_header(65535, 65535)},
    };
    for (const auto& [ext, bytes] : past) {
        const StillRead r = read_still_bytes(bytes, ext);
        EXPECT_EQ(r.problem, StillRead::Problem::too_large) << ext << ' ' << bytes.size();
        EXPECT_FALSE(r.image);
    }
    // Exactly 16384 x 16384 passes the size check, so the failure comes from the missing pixel
    // data, and the claimed size is still reported.
    const StillRead at = read_still_bytes(jpeg_header(16384, 16384), ".jpg");
    EXPECT_EQ(at.problem, StillRead::Problem::unreadable);
    EXPECT_EQ(at.claimed_size, cv::Size(16384, 16384));
}

// Real pictures of every format, with the limit set just at and just below
// their pixel count.
TEST(ReadStill, LimitHoldsForRealPicturesOfEveryFormat) {
    const cv::Mat picture = testing::photo_like(6, 4);
    std::vector<std::pair<std::string, std::vector<unsigned char>>> files;
    for (const char* ext : {".png", ".jpg", ".bmp", ".webp"}) {
        std::vector<unsigned char> bytes;
        ASSERT_TRUE(cv::imencode(ext, picture, bytes)) << ext;
        files.emplace_back(ext, bytes);
    }
    testing::GifSpec gif{6, 4, {{255, 0, 0}, {0, 0, 255}}, {}};
    // The frame needs 24 indices, one for each pixel of 6 x 4.
    gif.frames.push_back({0, 0, 6, 4, std::vector<unsigned char>(24, 1)});
    files.emplace_back(".gif", testing::make_gif(gif));
    for (const auto& [ext, bytes] : files) {
        // The limit is inclusive: 24 pixels fit a limit of 24 and are refused at 23.
        const StillRead fits = read_still_bytes(bytes, ext, 24);
        EXPECT_EQ(fits.problem, StillRead::Problem::none) << ext;
        ASSERT_TRUE(fits.image) << ext;
        EXPECT_EQ(fits.image->size(), cv::Size(6, 4)) << ext;
        EXPECT_FALSE(fits.damaged) << ext;
        EXPECT_EQ(read_still_bytes(bytes, ext, 23).problem, StillRead::Problem::too_large) << ext;
    }
}

// A JPEG that ends before its end marker is read as far as it goes and
// marked damaged; a whole one is not, also with bytes after its end or a
// thumbnail (with an end marker of its own) in its EXIF data.
TEST(ReadStill, TruncatedJpegIsReadAndMarkedDamaged) {
    std::vector<unsigned char> whole, thumbnail;
    ASSERT_TRUE(cv::imencode(".jpg", testing::photo_like(64, 64), whole));
    ASSERT_TRUE(cv::imencode(".jpg", testing::photo_like(8, 8, 2), thumbnail));
    std::vector<unsigned char> exif = {0xFF, 0xE1};
    // The segment length counts its own two bytes and the six of the Exif tag, hence the 8, but
    // not the marker. It has 16 bits, so the thumbnail may take at most 65527 bytes.
    put_be(exif, static_cast<std::uint32_t>(thumbnail.size() + 8), 2);
    // The explicit length of 6 keeps both zero bytes, which a view made from the literal alone
    // would drop.
    for (char c : std::string_view("Exif\0\0", 6)) exif.push_back(static_cast<unsigned char>(c));
    exif.insert(exif.end(), thumbnail.begin(), thumbnail.end());
    std::vector<unsigned char> with_thumbnail = whole;
    // Offset 2 puts the segment right after the start marker, ahead of the picture's other
    // segments.
    with_thumbnail.insert(with_thumbnail.begin() + 2, exif.begin(), exif.end());
    const auto cut = [](std::vector<unsigned char> b, size_t keep) {
        b.resize(keep);
        return b;
    };
    std::vector<unsigned char> trailing = whole;
    trailing.insert(trailing.end(), {0, 0, 'x', 'y'});
    // Cutting two bytes removes just the end marker. The last case shortens the main picture but
    // leaves the thumbnail's end marker in place, so finding some end marker is not proof of a
    // whole file.
    const std::pair<std::vector<unsigned char>, bool> cases[] = {
        {whole, false},
        {trailing, false},
        {with_thumbnail, false},
        {cut(whole, whole.size() * 2 / 3), true},
        {cut(whole, whole.size() - 2), true},
        {cut(with_thumbnail, with_thumbnail.size() - whole.size() / 3), true},
    };
    for (const auto& [bytes, damaged] : cases) {
        const StillRead r = read_still_bytes(bytes, ".jpg");
        ASSERT_TRUE(r.image) << bytes.size();
        EXPECT_EQ(r.image->size(), cv::Size(64, 64)) << bytes.size();
        EXPECT_EQ(r.damaged, damaged) << bytes.size();
    }
}

// Inputs the fuzzers found slow: a few bytes of WebP claiming a canvas of
// 180 and 78 megapixels, and a GIF claiming a wide screen. Under a small
// limit each is refused by its header alone; under the program's own limit
// each is read as what it is, damaged, and refused.
TEST(ReadStill, TinyFilesClaimingHugeCanvases) {
    const std::vector<unsigned char> vp8 = {
        0x52, 0x49, 0x46, 0x46, 0x3c, 0x00, 0x00, 0x00, 0x57, 0x45, 0x42, 0x50, 0x56,
        0x50, 0x38, 0x20, 0x30, 0x00, 0x00, 0x00, 0xd0, 0x01, 0x00, 0x9d, 0x01, 0x2a,
        0xfe, 0xf0, 0xe8, 0xf7, 0xff, 0x20, 0xb9, 0x61, 0x75, 0xc8, 0xd7, 0xff, 0x20,
        0x3f, 0xe4, 0x07, 0xfc, 0x80, 0xff, 0xf8, 0xf2, 0x00, 0x00, 0x00};
    const std::vector<unsigned char> vp8_twice = {
        0x52, 0x49, 0x46, 0x46, 0x3c, 0x00, 0x00, 0x00, 0x57, 0x45, 0x42, 0x50, 0x56, 0x50, 0x38,
        0x20, 0x30, 0x00, 0x00, 0x00, 0xd0, 0x01, 0x00, 0x9d, 0x01, 0x2a, 0xfe, 0xf0, 0xe8, 0xf7,
        0xff, 0x20, 0xb9, 0x61, 0x75, 0xc8, 0xd7, 0x02, 0x52, 0x49, 0x46, 0x46, 0x3c, 0x00, 0xff,
        0x20, 0x00, 0x00, 0x57, 0x45, 0x42, 0x50, 0x56, 0x50, 0x38, 0x20, 0x3f, 0xe4};
    const std::vector<unsigned char> vp8l = {
        0x52, 0x49, 0x46, 0x46, 0x1c, 0x00, 0x00, 0x00, 0x57, 0x45, 0x42, 0x50, 0x56, 0x50, 0x38,
        0x4c, 0x00, 0x00, 0x00, 0x00, 0x2f, 0x03, 0x3b, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0xc0,
        0x00, 0x10, 0x07, 0x10, 0xd1, 0xff, 0x32, 0x05, 0x22, 0xa2, 0xff, 0x01, 0x00};
    const std::vector<unsigned char> gif = {
        0x47, 0x49, 0x46, 0x38, 0x29, 0x40, 0x98, 0xd6, 0x60, 0x00, 0x47, 0x49, 0x46, 0x38, 0x39,
        0x61, 0x08, 0x00, 0x08, 0x00, 0x77, 0x00, 0xaa, 0xff, 0xff, 0x11, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04,
        0x1f, 0x70, 0x8c, 0x40, 0x43, 0x29, 0xb2, 0xda, 0x22, 0x04, 0x00, 0x04, 0x21, 0x75, 0x5f,
        0x38, 0x7a, 0xa0, 0x38, 0x00, 0x77, 0x88, 0x77, 0x00, 0x00, 0x77, 0xff, 0x00, 0xbb, 0xbb,
        0xbb, 0xbb, 0x00, 0xee, 0xff, 0x66, 0x00, 0x44, 0x00, 0xaa, 0xff, 0xff, 0x11, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x04, 0x1f, 0x70, 0x8c, 0x40, 0x43, 0x29, 0xb2, 0xda, 0x22, 0x04, 0x00, 0x04, 0x21,
        0x75, 0x5f, 0x38, 0x7a, 0xa0, 0x38, 0x90, 0xa9, 0x74, 0x1c, 0x49, 0x82, 0x20, 0x86, 0xf1,
        0xc6, 0x73, 0x1d, 0x01, 0x00, 0x21, 0xf9, 0x04, 0x08, 0x3b};
    // The claimed sizes come to about 179.5, 77.7 and 5.3 million pixels, above the small limit
    // used below but under the program's own.
    const struct {
        const char* ext;
        std::vector<unsigned char> bytes;
        cv::Size claimed;
    } cases[] = {
        {".webp", vp8, {12542, 14312}},
        {".webp", vp8_twice, {12542, 14312}},
        {".webp", vp8l, {15108, 5141}},
        {".gif", gif, {54936, 96}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(still_header_size(c.bytes), c.claimed);
        // 1 << 22 is 4194304 pixels, less than even the GIF's 54936 x 96 = 5273856.
        EXPECT_EQ(read_still_bytes(c.bytes, c.ext, std::int64_t{1} << 22).problem,
                  StillRead::Problem::too_large);
        // With the default limit the size check lets these through, so the refusal has to come
        // from reading the damaged data, and no partial image may be returned.
        const StillRead r = read_still_bytes(c.bytes, c.ext);
        EXPECT_EQ(r.problem, StillRead::Problem::unreadable) << c.claimed;
        EXPECT_FALSE(r.image);
    }
}

}  // namespace
}  // namespace tilvane
