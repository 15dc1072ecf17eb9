// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <zlib.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/formats/png.hpp"

namespace tilvane {
namespace {

struct Chunks {
    std::map<std::string, std::vector<unsigned char>> last;  // by type
    std::vector<unsigned char> idat;                         // every IDAT, joined
};

Chunks chunks_of(const std::vector<unsigned char>& png) {
    Chunks out;
    for (size_t at = 8; at + 12 <= png.size();) {
        const size_t length = size_t{png[at]} << 24 | size_t{png[at + 1]} << 16 |
                              size_t{png[at + 2]} << 8 | png[at + 3];
        const std::string type(png.begin() + static_cast<long>(at) + 4,
                               png.begin() + static_cast<long>(at) + 8);
        const auto body = png.begin() + static_cast<long>(at) + 8;
        out.last[type].assign(body, body + static_cast<long>(length));
        if (type == "IDAT") out.idat.insert(out.idat.end(), body, body + static_cast<long>(length));
        at += 12 + length;
    }
    return out;
}

// The filtered rows as the file holds them, each led by its filter byte.
std::vector<unsigned char> inflated(const std::vector<unsigned char>& idat, size_t size) {
    std::vector<unsigned char> out(size);
    uLongf got = static_cast<uLongf>(size);
    EXPECT_EQ(uncompress(out.data(), &got, idat.data(), static_cast<uLong>(idat.size())), Z_OK);
    EXPECT_EQ(got, size);
    return out;
}

// A picture of `colours` distinct values, in stripes so that rows differ.
cv::Mat with_colours(int rows, int cols, int colours, int channels, bool see_through = false) {
    cv::Mat m(rows, cols, CV_8UC(channels));
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const int v = (y * cols + x) % colours;
            uchar* p = m.ptr(y) + x * channels;
            p[0] = static_cast<uchar>(v);
            p[1] = static_cast<uchar>(v * 7);
            p[2] = static_cast<uchar>(v / 2);
            if (channels == 4) p[3] = static_cast<uchar>(see_through && v % 3 == 0 ? v % 200 : 255);
        }
    return m;
}

// Each pixel grown to a d x d dot, as the filter writes a dot grid.
cv::Mat dots(const cv::Mat& grid, int d) {
    cv::Mat out;
    cv::resize(grid, out, grid.size() * d, 0, 0, cv::INTER_NEAREST);
    return out;
}

cv::Mat noise(int rows, int cols, int channels, int seed) {
    cv::Mat m(rows, cols, CV_8UC(channels));
    cv::RNG(static_cast<uint64>(seed)).fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// Decoded pixels equal the written ones, channels included.
void expect_same_pixels(const cv::Mat& written, const cv::Mat& back, const std::string& what) {
    ASSERT_FALSE(back.empty()) << what;
    ASSERT_EQ(back.type(), written.type()) << what;
    ASSERT_EQ(back.size(), written.size()) << what;
    EXPECT_EQ(cv::norm(back, written, cv::NORM_INF), 0) << what;
}

// Indexed whenever at most 256 colour-and-alpha values occur (with the
// fewest bits an index needs and tRNS for see-through entries, or one entry
// so that an opaque BGRA picture stays BGRA), else
// RGB or RGBA; the same pixels after decoding with OpenCV and libpng, for
// every filter and zlib choice.
TEST(PngWriter, KindFollowsTheColoursAndPixelsComeBackExactly) {
    cv::Mat one_see_through(1, 1, CV_8UC4, cv::Scalar(1, 2, 3, 0));
    struct Case {
        const char* name;
        cv::Mat picture;
        int colour_type;  // 3 indexed, 2 RGB, 6 RGBA
        int bit_depth;
        size_t transparent;  // tRNS entries
    };
    const Case cases[] = {
        {"one pixel", with_colours(1, 1, 1, 3), 3, 1, 0},
        {"one see-through pixel", one_see_through, 3, 1, 1},
        {"two colours, odd size", with_colours(5, 7, 2, 3), 3, 1, 0},
        {"three colours", with_colours(3, 9, 3, 3), 3, 2, 0},
        {"sixteen colours", with_colours(9, 13, 16, 3), 3, 4, 0},
        {"seventeen colours", with_colours(9, 13, 17, 3), 3, 8, 0},
        {"256 colours", with_colours(16, 16, 256, 3), 3, 8, 0},
        {"257 colours", with_colours(17, 17, 257, 3), 2, 8, 0},
        {"opaque four channels, few colours", with_colours(6, 5, 12, 4), 3, 4, 1},
        // values 0, 3, 6, 9 have alpha below 255 and lead the table
        {"partial alpha, few values", with_colours(7, 11, 12, 4, true), 3, 4, 4},
        {"partial alpha, many values", noise(23, 17, 4, 2), 6, 8, 0},
        {"opaque four channels, many colours", with_colours(17, 17, 257, 4), 6, 8, 0},
        {"one row", noise(1, 301, 3, 3), 2, 8, 0},
        {"one column", noise(301, 1, 3, 4), 2, 8, 0},
        {"dots, many colours", dots(noise(19, 17, 3, 5), 3), 2, 8, 0},
        {"dots, few colours", dots(with_colours(11, 9, 40, 4, true), 4), 3, 8, 14},
    };
    const std::optional<PngCompression> choices[] = {
        std::nullopt,
        PngCompression{9, 3, PngCompression::Rows::paeth},
        PngCompression{6, 0, PngCompression::Rows::adaptive},
        PngCompression{1, 1, PngCompression::Rows::none},
    };
    for (const auto& k : cases) {
        for (size_t c = 0; c < std::size(choices); ++c) {
            const std::string what = std::string(k.name) + ", choice " + std::to_string(c);
            const auto png = encode_png(k.picture, choices[c]);
            const Chunks chunks = chunks_of(png);
            ASSERT_TRUE(chunks.last.count("IHDR")) << what;
            EXPECT_EQ(chunks.last.at("IHDR")[9], k.colour_type) << what;
            EXPECT_EQ(chunks.last.at("IHDR")[8], k.bit_depth) << what;
            EXPECT_EQ(chunks.last.count("PLTE") == 1, k.colour_type == 3) << what;
            EXPECT_EQ(chunks.last.count("tRNS") ? chunks.last.at("tRNS").size() : 0, k.transparent)
                << what;
            expect_same_pixels(k.picture, cv::imdecode(png, cv::IMREAD_UNCHANGED),
                               what + " (OpenCV)");
            const auto back = decode_png(png);
            ASSERT_TRUE(back) << what;
            expect_same_pixels(k.picture, *back, what + " (libpng)");
        }
    }
}

// Rows that repeat the row above are written with the "up" filter, whatever
// the choice for the others, so they deflate to almost nothing.
TEST(PngWriter, RepeatedRowsTakeTheUpFilter) {
    const int d = 3;
    struct Case {
        const char* name;
        cv::Mat picture;
        size_t row_bytes;  // without the filter byte
    };
    const cv::Mat many = dots(noise(20, 17, 3, 7), d);  // 340 colours
    const cv::Mat few = dots(with_colours(10, 7, 30, 3), d);
    const Case cases[] = {{"RGB", many, size_t(many.cols) * 3}, {"indexed", few, size_t(few.cols)}};
    for (const auto& k : cases)
        for (auto rows : {PngCompression::Rows::none, PngCompression::Rows::paeth,
                          PngCompression::Rows::adaptive}) {
            const auto png = encode_png(k.picture, PngCompression{6, 0, rows});
            const auto raw = inflated(chunks_of(png).idat, (k.row_bytes + 1) * k.picture.rows);
            for (int y = 0; y < k.picture.rows; ++y) {
                if (y % d != 0) {
                    EXPECT_EQ(raw[size_t(y) * (k.row_bytes + 1)], 2) << k.name << " row " << y;
                }
            }
        }
    // Far smaller than the same picture with every row its own.
    const cv::Mat big_dots = dots(noise(40, 40, 3, 9), 8);
    EXPECT_LT(encode_png(big_dots).size() * 4, encode_png(noise(320, 320, 3, 9)).size());
}

}  // namespace
}  // namespace tilvane
