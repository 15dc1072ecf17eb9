// SPDX-License-Identifier: GPL-3.0-or-later
// The sprite sheet writer: its layout, its limits, frames cut back out of
// the PNG by the JSON's rectangles, and the two files written together or
// not at all.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "engine/formats/animation/sprite_sheet.hpp"
#include "engine/formats/png.hpp"
#include "support/fixtures.hpp"
#include "support/json_reader.hpp"

namespace tilvane {
namespace {

namespace fs = std::filesystem;
using testing::JsonValue;

TEST(SpriteSheet, LayoutIsAsSquareAsPossibleUnlessColumnsAreGiven) {
    struct Case {
        long long frames;
        int columns;
        int want_columns, want_rows;
    };
    const Case cases[] = {
        {1, 0, 1, 1},  {2, 0, 2, 1}, {5, 0, 3, 2}, {7, 0, 3, 3},  {16, 0, 4, 4},
        {17, 0, 5, 4}, {7, 2, 2, 4}, {7, 7, 7, 1}, {7, 50, 7, 1}, {1000000, 0, 1000, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames, columns " + std::to_string(c.columns));
        const SheetLayout l = sheet_layout(c.frames, {10, 6}, c.columns);
        EXPECT_EQ(l.columns, c.want_columns);
        EXPECT_EQ(l.rows, c.want_rows);
        EXPECT_EQ(l.width, 10LL * c.want_columns);
        EXPECT_EQ(l.height, 6LL * c.want_rows);
        // The last frame's cell lies inside the sheet, on the last row.
        const cv::Rect last = l.cell(l.frames - 1);
        EXPECT_EQ(last.y, 6 * (c.want_rows - 1));
        EXPECT_LE(last.x + last.width, l.width);
    }
}

TEST(SpriteSheet, SheetsPastThePixelLimitOrPngsSideAreRefused) {
    EXPECT_EQ(sheet_size_problem(sheet_layout(16, {100, 100}, 0)), "");
    // 2^28 pixels exactly is allowed, one row more is not.
    EXPECT_EQ(sheet_size_problem(sheet_layout(4, {8192, 8192}, 0)), "");
    EXPECT_NE(sheet_size_problem(sheet_layout(5, {8192, 8192}, 0)), "");
    // One row of frames wider than PNG readers take, however few pixels.
    EXPECT_NE(sheet_size_problem(sheet_layout(2000, {600, 1}, 2000)), "");
    // Counts that would overflow 32 bits are measured, not wrapped.
    EXPECT_NE(sheet_size_problem(sheet_layout(3'000'000'000LL, {1000, 1000}, 0)), "");
}

// Frames of distinct flat colours, the second half with a clear corner.
std::vector<cv::Mat> coloured_frames(int n, cv::Size size) {
    std::vector<cv::Mat> frames;
    for (int i = 0; i < n; ++i) {
        cv::Mat f(size, CV_8UC4, cv::Scalar(20 * i, 255 - 20 * i, 7 * i, 255));
        if (i >= n / 2) f(cv::Rect(0, 0, 2, 2)).setTo(cv::Scalar(0, 0, 0, 0));
        frames.push_back(f);
    }
    return frames;
}

std::string text_of(const fs::path& path) {
    const auto bytes = testing::read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

// Whatever the writer was told of the count beforehand (nothing, right,
// too many, too few), the PNG holds each frame where the JSON says, and the
// times are whole ms that add up to the animation's length.
TEST(SpriteSheet, FramesCutBackByTheJsonsRectanglesWhateverTheCountToldBeforehand) {
    const int n = 7;
    const auto frames = coloured_frames(n, {5, 3});
    for (const long long told : {0LL, 7LL, 17LL, 4LL}) {
        SCOPED_TRACE("told " + std::to_string(told));
        testing::TempDir dir;
        SpriteSheetWriter writer(dir / "walk_sheet.png", dir / "walk_sheet.json",
                                 WriteMode::keep_existing, {0, 2}, "walk", told);
        for (const auto& f : frames) writer.add_frame(f, 100.0 / 3);
        writer.finish();
        const auto png = decode_png(testing::read_bytes(dir / "walk_sheet.png"));
        ASSERT_TRUE(png);
        ASSERT_EQ(png->channels(), 4);
        const JsonValue json = testing::parse_json(text_of(dir / "walk_sheet.json"));
        const JsonValue& meta = json["meta"];
        EXPECT_EQ(meta["image"].text, "walk_sheet.png");
        EXPECT_EQ(meta["size"]["w"].as_int(), 15);
        EXPECT_EQ(meta["size"]["h"].as_int(), 9);
        EXPECT_EQ(png->size(), cv::Size(15, 9));
        EXPECT_EQ(meta["dot_scale"].as_int(), 2);
        EXPECT_EQ(meta["frame_count"].as_int(), n);
        ASSERT_EQ(json["frames"].items.size(), size_t(n));
        int total = 0;
        for (int i = 0; i < n; ++i) {
            const JsonValue& entry = json["frames"][size_t(i)];
            EXPECT_EQ(entry["filename"].text, "walk " + std::to_string(i));
            const JsonValue& r = entry["frame"];
            const cv::Rect rect(r["x"].as_int(), r["y"].as_int(), r["w"].as_int(), r["h"].as_int());
            EXPECT_EQ(cv::norm((*png)(rect), frames[size_t(i)], cv::NORM_INF), 0) << "frame " << i;
            const int ms = entry["duration"].as_int();
            EXPECT_TRUE(ms == 33 || ms == 34) << ms;
            total += ms;
        }
        EXPECT_EQ(total, 233);
        // The two cells past the last frame are clear.
        const cv::Mat empty = (*png)(cv::Rect(5, 6, 10, 3));
        EXPECT_EQ(cv::countNonZero(empty.reshape(1)), 0);
    }
}

// Opaque frames make a sheet without alpha, also with empty cells.
TEST(SpriteSheet, OpaqueFramesGiveAPngWithoutAlpha) {
    testing::TempDir dir;
    SpriteSheetWriter writer(dir / "a.png", dir / "a.json", WriteMode::keep_existing, {}, "a", 3);
    for (int i = 0; i < 3; ++i)
        writer.add_frame(cv::Mat(4, 4, CV_8UC4, cv::Scalar(60 * i, 10, 10, 255)), 50);
    writer.finish();
    const auto png = decode_png(testing::read_bytes(dir / "a.png"));
    ASSERT_TRUE(png);
    EXPECT_EQ(png->channels(), 3);
}

// A name that is taken keeps its file and no half of the pair appears; a
// JSON that cannot be written takes its PNG away again; a sheet grown past
// its bound is refused as soon as the frame that would pass it comes.
TEST(SpriteSheet, BothFilesOrNeither) {
    testing::TempDir dir;
    const auto frames = coloured_frames(3, {4, 4});
    testing::write_bytes(dir / "taken.json", {'m', 'i', 'n', 'e'});
    {
        SpriteSheetWriter writer(dir / "taken.png", dir / "taken.json", WriteMode::keep_existing,
                                 {}, "taken", 3);
        for (const auto& f : frames) writer.add_frame(f, 40);
        EXPECT_THROW(writer.finish(), AnimationError);
    }
    EXPECT_FALSE(fs::exists(dir / "taken.png"));
    EXPECT_EQ(text_of(dir / "taken.json"), "mine");
    {
        SpriteSheetWriter writer(dir / "lost.png", dir / "no folder" / "lost.json",
                                 WriteMode::keep_existing, {}, "lost", 3);
        for (const auto& f : frames) writer.add_frame(f, 40);
        EXPECT_THROW(writer.finish(), AnimationError);
    }
    EXPECT_FALSE(fs::exists(dir / "lost.png"));
    {
        // 64 pixels at most: four frames of 4 x 4 fit, a fifth does not.
        SpriteSheetWriter writer(dir / "big.png", dir / "big.json", WriteMode::keep_existing, {},
                                 "big", 0, 64);
        for (int i = 0; i < 4; ++i) writer.add_frame(frames[0], 40);
        EXPECT_THROW(writer.add_frame(frames[0], 40), SheetTooLarge);
    }
    {
        // Destroyed unfinished.
        SpriteSheetWriter writer(dir / "cut.png", dir / "cut.json", WriteMode::keep_existing, {},
                                 "cut", 3);
        writer.add_frame(frames[0], 40);
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path()))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"taken.json"});
}

TEST(SpriteSheet, JsonStaysValidForAnyFileName) {
    const SheetLayout l = sheet_layout(1, {2, 2}, 0);
    const std::string name = "a \"quoted\"\\ name\t\xff\xc3\xa9";
    const JsonValue json = testing::parse_json(sprite_sheet_json(l, {100}, name, "x.png", 1));
    EXPECT_EQ(json["frames"][0]["filename"].text, "a \"quoted\"\\ name\t\xEF\xBF\xBD\xc3\xa9 0");
}

}  // namespace
}  // namespace tilvane
