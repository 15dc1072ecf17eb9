// SPDX-License-Identifier: GPL-3.0-or-later
// Sprite sheets of animated GIFs and videos: the frames the animation roads
// give at one pixel a dot, cut back out of the sheet by its JSON, at their
// times; requests that cannot be met are refused before any work.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/formats/gif/gif_writer.hpp"
#include "engine/formats/png.hpp"
#include "engine/runs/file_conversion.hpp"
#include "engine/runs/sprite_sheet_run.hpp"
#include "engine/video/video_media.hpp"
#include "support/animation_decoders.hpp"
#include "support/fixtures.hpp"
#include "support/json_reader.hpp"

namespace tilvane {
namespace {

namespace fs = std::filesystem;
using testing::DecodedAnimation;
using testing::JsonValue;

// `n` frames of a square moving over a photo-like picture at uneven times;
// `clear`: a band of the picture is transparent.
fs::path moving_gif(const testing::TempDir& dir, int n, bool clear) {
    const cv::Mat background = testing::photo_like(64, 48, 3);
    std::vector<cv::Mat> frames;
    std::vector<int> times;
    for (int i = 0; i < n; ++i) {
        cv::Mat f;
        cv::cvtColor(background, f, cv::COLOR_BGR2BGRA);
        f(cv::Rect(4 + 6 * std::min(i, 5), 20, 8, 8)).setTo(cv::Scalar(20, 200, 240, 255));
        if (clear) f(cv::Rect(0, 0, 64, 12)).setTo(cv::Scalar(0, 0, 0, 0));
        frames.push_back(f);
        times.push_back(40 + 30 * (i % 3));
    }
    const fs::path in = dir / ("clip" + std::to_string(n) + (clear ? "c" : "") + ".gif");
    write_animated_gif(in, frames, times, WriteMode::keep_existing);
    return in;
}

ConversionSettings sixteen_colours() {
    ConversionSettings s;
    s.filter.dot_size = 4;
    s.filter.adaptive_colors = 16;
    return s;
}

// BGRA with the colour of clear pixels dropped: it carries nothing.
cv::Mat comparable(const cv::Mat& image) {
    cv::Mat out;
    if (image.channels() == 3)
        cv::cvtColor(image, out, cv::COLOR_BGR2BGRA);
    else
        out = image.clone();
    // A plain loop: OpenCV's parallel forEach runs in its uninstrumented
    // library, which ThreadSanitizer cannot follow.
    for (int y = 0; y < out.rows; ++y)
        for (auto *p = out.ptr<cv::Vec4b>(y), *end = p + out.cols; p != end; ++p)
            if ((*p)[3] == 0) *p = cv::Vec4b(0, 0, 0, 0);
    return out;
}

struct Sheet {
    cv::Mat image;
    JsonValue json;
};

Sheet read_sheet(const SheetFiles& files) {
    const auto png = decode_png(testing::read_bytes(files.image));
    if (!png) throw std::runtime_error("the sheet's PNG cannot be read");
    const auto bytes = testing::read_bytes(files.data);
    return {*png, testing::parse_json(std::string(bytes.begin(), bytes.end()))};
}

// Each frame of the sheet, cut by its rectangle, is the road's frame at one
// pixel a dot enlarged `scale` times, and shows for its time in ms.
void expect_frames_of(const Sheet& sheet, const DecodedAnimation& road, int scale,
                      const std::vector<int>& durations_ms) {
    const JsonValue& frames = sheet.json["frames"];
    ASSERT_EQ(frames.items.size(), road.frames.size());
    EXPECT_EQ(sheet.json["meta"]["frame_count"].as_int(), int(road.frames.size()));
    EXPECT_EQ(sheet.json["meta"]["dot_scale"].as_int(), scale);
    EXPECT_EQ(sheet.json["meta"]["size"]["w"].as_int(), sheet.image.cols);
    EXPECT_EQ(sheet.json["meta"]["size"]["h"].as_int(), sheet.image.rows);
    for (size_t i = 0; i < road.frames.size(); ++i) {
        const JsonValue& r = frames[i]["frame"];
        const cv::Rect rect(r["x"].as_int(), r["y"].as_int(), r["w"].as_int(), r["h"].as_int());
        cv::Mat want;
        cv::resize(road.frames[i], want, {}, scale, scale, cv::INTER_NEAREST);
        ASSERT_EQ(rect.size(), want.size()) << "frame " << i;
        EXPECT_EQ(cv::norm(comparable(sheet.image(rect)), comparable(want), cv::NORM_INF), 0)
            << "frame " << i;
        EXPECT_EQ(frames[i]["duration"].as_int(), durations_ms[i]) << "frame " << i;
    }
}

TEST(SpriteSheetRun, GifFramesAreTheGifRoadsDotsAtTheirTimes) {
    struct Case {
        int frames;
        int columns;
        int scale;
        bool clear;
        bool levels;  // channel levels instead of 16 adaptive colours
        int want_columns;
    };
    const Case cases[] = {
        {2, 0, 1, false, false, 2}, {5, 0, 1, false, true, 3}, {7, 0, 3, false, false, 3},
        {7, 2, 1, false, false, 2}, {5, 0, 3, true, false, 3}, {7, 4, 2, true, true, 4},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        SCOPED_TRACE(std::to_string(c.frames) + " frames, columns " + std::to_string(c.columns) +
                     ", scale " + std::to_string(c.scale) + (c.clear ? ", clear" : ""));
        const fs::path in = moving_gif(dir, c.frames, c.clear);
        ConversionSettings s = sixteen_colours();
        if (c.levels) s.filter.adaptive_colors = 0;
        ConversionSettings one_a_dot = s;
        one_a_dot.filter.grid_scale = 1;
        const fs::path road = dir / (in.stem().string() + "_road.gif");
        ASSERT_TRUE(convert_file(in, road, one_a_dot, WriteMode::keep_existing, {}).ok());
        const fs::path target = dir / (in.stem().string() + "_sheet.png");
        const auto files =
            write_sprite_sheet(in, target, s, {c.columns, c.scale}, WriteMode::keep_existing, {});
        ASSERT_TRUE(files);
        EXPECT_EQ(files->data, dir / (in.stem().string() + "_sheet.json"));
        const Sheet sheet = read_sheet(*files);
        EXPECT_EQ(sheet.json["meta"]["columns"].as_int(), c.want_columns);
        EXPECT_EQ(sheet.json["meta"]["image"].text, target.filename().string());
        EXPECT_EQ(sheet.json["frames"][0]["filename"].text, in.stem().string() + " 0");
        EXPECT_EQ(sheet.image.channels(), c.clear ? 4 : 3);
        const DecodedAnimation decoded = testing::decode_gif_animation(road);
        expect_frames_of(sheet, decoded, c.scale, decoded.durations_ms);
    }
}

// A video's start at the chosen rate and length: the frames a conversion
// into an animation takes, 125 ms each.
TEST(SpriteSheetRun, VideoFramesAreTheExportsFramesAtTheChosenRate) {
    testing::TempDir dir;
    ConversionSettings s = sixteen_colours();
    s.fps = 8;
    s.max_duration = 2;
    ConversionSettings one_a_dot = s;
    one_a_dot.filter.grid_scale = 1;
    ASSERT_TRUE(
        convert_file(media("s24.mp4"), dir / "road.gif", one_a_dot, WriteMode::keep_existing, {})
            .ok());
    const DecodedAnimation road = testing::decode_gif_animation(dir / "road.gif");
    ASSERT_EQ(road.frames.size(), 16u);
    int last = -1;
    bool rising = true;
    RunControl control;
    control.progress = [&](int p) {
        rising = rising && p >= last;
        last = p;
    };
    const auto files = write_sprite_sheet(media("s24.mp4"), dir / "s24_sheet.png", s, {0, 2},
                                          WriteMode::keep_existing, control);
    ASSERT_TRUE(files);
    const Sheet sheet = read_sheet(*files);
    EXPECT_EQ(sheet.json["meta"]["columns"].as_int(), 4);
    EXPECT_EQ(sheet.json["meta"]["rows"].as_int(), 4);
    // The GIF holds 12 and 13 cs by turns; the sheet the exact times.
    expect_frames_of(sheet, road, 2, std::vector<int>(16, 125));
    EXPECT_TRUE(rising);
    EXPECT_EQ(last, 100);
}

// Stopped once frames are being written: no value, and neither file.
TEST(SpriteSheetRun, AStoppedRunLeavesNoFile) {
    for (const bool video : {false, true}) {
        SCOPED_TRACE(video ? "video" : "GIF");
        testing::TempDir dir;
        const fs::path in = video ? media("s24.mp4") : moving_gif(dir, 7, false);
        std::atomic<bool> stop{false};
        RunControl control;
        control.cancel = &stop;
        control.progress = [&](int p) {
            if (p > 0) stop = true;
        };
        ConversionSettings s;
        s.fps = 8;
        s.max_duration = 2;
        EXPECT_FALSE(
            write_sprite_sheet(in, dir / "stopped.png", s, {}, WriteMode::keep_existing, control));
        EXPECT_TRUE(stop);
        EXPECT_FALSE(fs::exists(dir / "stopped.png"));
        EXPECT_FALSE(fs::exists(dir / "stopped.json"));
    }
}

// A still, a name that is no PNG, a found grid, a name taken by the user's
// file, a folder that is not there, and a sheet past the pixel limit:
// refused before any frame is filtered (no progress), with the folder as it
// was.
TEST(SpriteSheetRun, RequestsThatCannotBeMetAreRefusedBeforeAnyWork) {
    testing::TempDir dir;
    const fs::path gif = moving_gif(dir, 5, false);
    const fs::path still = dir / "still.png";
    cv::imwrite(still.string(), testing::photo_like(16, 16));
    testing::write_bytes(dir / "taken_sheet.json", {'m', 'i', 'n', 'e'});
    // 100 frames of 64 x 48 dots at 32 pixels a dot: 314 million pixels.
    std::vector<cv::Mat> many;
    for (int i = 0; i < 100; ++i)
        many.push_back(cv::Mat(48, 64, CV_8UC3, cv::Scalar(2 * i, 100, 200 - i)));
    write_animated_gif(dir / "long.gif", many, std::vector<int>(100, 50), WriteMode::keep_existing);
    const auto listing = [&] {
        std::set<fs::path> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path());
        return names;
    };
    const auto before = listing();
    ConversionSettings on_grid;
    on_grid.grid = DotGrid{};
    ConversionSettings dot_one;
    dot_one.filter.dot_size = 1;
    struct Case {
        fs::path in;
        const char* out;
        ConversionSettings settings;
        int scale;
        FailureKind kind;
    };
    const Case cases[] = {
        {still, "still_sheet.png", {}, 1, FailureKind::wrong_request},
        {gif, "clip_sheet.gif", {}, 1, FailureKind::wrong_request},
        {gif, "clip_sheet.png", on_grid, 1, FailureKind::wrong_request},
        {gif, "taken_sheet.png", {}, 1, FailureKind::other},
        {gif, "no folder/clip_sheet.png", {}, 1, FailureKind::write_failed},
        {dir / "long.gif", "long_sheet.png", dot_one, 32, FailureKind::too_large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.filename().string() + " -> " + c.out);
        int progress = -1;
        RunControl control;
        control.progress = [&](int p) { progress = std::max(progress, p); };
        try {
            write_sprite_sheet(c.in, dir / c.out, c.settings, {0, c.scale},
                               WriteMode::keep_existing, control);
            ADD_FAILURE() << "written";
        } catch (const RunError& e) {
            EXPECT_EQ(e.kind, c.kind) << e.what();
        }
        EXPECT_LE(progress, 0);
        EXPECT_EQ(listing(), before);
    }
    EXPECT_EQ(testing::read_bytes(dir / "taken_sheet.json"),
              (std::vector<unsigned char>{'m', 'i', 'n', 'e'}));
}

}  // namespace
}  // namespace tilvane
