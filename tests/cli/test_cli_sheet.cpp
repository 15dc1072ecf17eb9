// SPDX-License-Identifier: GPL-3.0-or-later
// Sprite sheets from the command line: --sheet writes SHEET.png and
// SHEET.json of an animated GIF's or a video's frames; clashes are refused
// with exit 2 and the folder as it was.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli/options.hpp"
#include "engine/formats/gif/gif_writer.hpp"
#include "engine/formats/png.hpp"
#include "engine/video/video_media.hpp"
#include "support/animation_decoders.hpp"
#include "support/fixtures.hpp"
#include "support/json_reader.hpp"
#include "support/run_process.hpp"

namespace tilvane {
namespace {

namespace fs = std::filesystem;
using testing::JsonValue;

// Turns a small animated GIF into a PNG sheet with its JSON through the command line, then cuts
// the frames out again at the rectangles the JSON gives and compares them with an ordinary GIF
// conversion under the same options. A video is checked by frame count and duration alone. The
// clash test compares folder listings around each refused run, and the help test calls the option
// parser in process, without starting the program.
testing::ProcessResult cli(const std::vector<std::string>& args) {
    return testing::run_process(TILVANE_CLI_PATH, args);
}

std::string at(const testing::TempDir& dir, const char* name) {
    return (dir / name).string();
}

JsonValue json_of(const fs::path& path) {
    const auto bytes = testing::read_bytes(path);
    return testing::parse_json(std::string(bytes.begin(), bytes.end()));
}

// Five 32 x 24 frames whose square moves 5 pixels at a time, from x = 3 to x = 23, so no two are
// alike. The durations all differ, which exposes one attached to the wrong frame, and are
// multiples of 10 ms, which a GIF can store exactly.
void write_clip(const fs::path& path) {
    std::vector<cv::Mat> frames;
    for (int n = 0; n < 5; ++n) {
        cv::Mat f(24, 32, CV_8UC4, cv::Scalar(30, 60, 90, 255));
        f(cv::Rect(3 + 5 * n, 6, 6, 6)).setTo(cv::Scalar(250, 250, 20, 255));
        frames.push_back(f);
    }
    write_animated_gif(path, frames, {50, 70, 90, 110, 60}, WriteMode::keep_existing);
}

// The sheet holds the frames `convert` gives at one pixel a dot, enlarged
// by --scale, where the JSON says; -o DIR/ names it after the input; a
// video's frames are taken at --fps for --max-duration.
TEST(CliSheet, SheetsHoldTheConvertedFramesWhereTheJsonSays) {
    testing::TempDir dir;
    write_clip(dir / "clip.gif");
    const std::vector<std::string> options = {"--dot-size", "2", "--colors", "8", "-q"};
    // Puts the command and input before the caller's arguments and the shared options after them,
    // so the reference GIF and the sheets are reduced in the same way.
    const auto convert = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"convert", at(dir, "clip.gif")});
        args.insert(args.end(), options.begin(), options.end());
        return cli(args);
    };
    // The reference frames: with dots of 2 pixels, 32 x 24 becomes 16 x 12 here, and the sheet at
    // --scale 3 should hold each one as 48 x 36.
    ASSERT_EQ(convert({"-o", at(dir, "road.gif"), "--scale", "grid"}).exit_code, 0);
    const auto road = testing::decode_animation(dir / "road.gif");
    const auto run =
        convert({"-o", at(dir, "walk.png"), "--sheet", "--sheet-columns", "2", "--scale", "3"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const JsonValue json = json_of(dir / "walk.json");
    const auto sheet = decode_png(testing::read_bytes(dir / "walk.png"));
    ASSERT_TRUE(sheet);
    EXPECT_EQ(json["meta"]["image"].text, "walk.png");
    EXPECT_EQ(json["meta"]["columns"].as_int(), 2);
    // Five frames in two columns fill two rows and leave one frame for a third.
    EXPECT_EQ(json["meta"]["rows"].as_int(), 3);
    EXPECT_EQ(json["meta"]["dot_scale"].as_int(), 3);
    ASSERT_EQ(json["frames"].items.size(), road.frames.size());
    for (size_t i = 0; i < road.frames.size(); ++i) {
        const JsonValue& r = json["frames"][i]["frame"];
        const cv::Rect rect(r["x"].as_int(), r["y"].as_int(), r["w"].as_int(), r["h"].as_int());
        cv::Mat want, got = (*sheet)(rect);
        cv::resize(road.frames[i], want, {}, 3, 3, cv::INTER_NEAREST);
        // cv::norm needs both pictures to have the same type, so a sheet decoded without alpha
        // gets an opaque channel. Before this, got is a view into the sheet; the new channel count
        // makes OpenCV allocate a separate buffer, and the sheet stays unchanged for later frames.
        if (got.channels() == 3) cv::cvtColor(got, got, cv::COLOR_BGR2BGRA);
        EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0) << "frame " << i;
        EXPECT_EQ(json["frames"][i]["duration"].as_int(), road.durations_ms[i]);
    }

    // The trailing slash makes -o a folder, which does not exist yet and is created by the run.
    ASSERT_EQ(convert({"-o", at(dir, "sheets") + "/", "--sheet"}).exit_code, 0);
    EXPECT_TRUE(fs::exists(dir / "sheets" / "clip_sheet.png"));
    // Without --sheet-columns the program picks the number itself, 3 for these five frames.
    EXPECT_EQ(json_of(dir / "sheets" / "clip_sheet.json")["meta"]["columns"].as_int(), 3);

    const auto video = cli({"convert", media("s5.mp4").string(), "-o", at(dir, "video.png"),
                            "--sheet", "--fps", "5", "--max-duration", "1", "-q"});
    ASSERT_EQ(video.exit_code, 0) << video.err;
    const JsonValue frames = json_of(dir / "video.json")["frames"];
    // One second at 5 frames per second gives five frames of 200 ms each.
    ASSERT_EQ(frames.items.size(), 5u);
    for (const auto& f : frames.items) EXPECT_EQ(f["duration"].as_int(), 200);
}

// Each clash names what cannot go together; a taken name keeps its file
// unless --overwrite is given.
TEST(CliSheet, ClashesAreRefusedAndTheFolderIsAsItWas) {
    testing::TempDir dir;
    write_clip(dir / "clip.gif");
    cv::imwrite(at(dir, "still.png"), testing::photo_like(16, 16));
    // Only the JSON half of the taken.png and taken.json pair exists. One taken name is enough to
    // refuse the run, and the PNG must not be written either.
    testing::write_bytes(dir / "taken.json", {'m', 'i', 'n', 'e'});
    // Compares names only, so a file changed in place would go unnoticed here; the content of
    // taken.json is therefore read separately after the loop.
    const auto listing = [&] {
        std::set<fs::path> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path());
        return names;
    };
    const auto before = listing();
    const std::string gif = at(dir, "clip.gif"), out = at(dir, "out.png");
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {{at(dir, "still.png"), "-o", out, "--sheet"}, 2, "--sheet needs an animated GIF"},
        {{gif, "-o", out, "--sheet-columns", "3"}, 2, "--sheet-columns is for a sprite sheet"},
        {{gif, "-o", out, "--sheet", "--sheet-columns", "0"}, 2, "--sheet-columns must be"},
        {{gif, "-o", out, "--sheet", "--sheet-columns", "-2"}, 2, "--sheet-columns must be"},
        {{gif, "-o", out, "--sheet", "--output-size", "64x64"}, 2, "--output-size"},
        {{gif, "-o", out, "--sheet", "--dot-size", "auto"}, 2, "--dot-size auto"},
        {{gif, "-o", at(dir, "out.gif"), "--sheet"}, 2, "must name a .png"},
        {{gif, gif, "-o", at(dir, "several") + "/", "--sheet"}, 2, "one animated GIF"},
        {{at(dir, "still.png"), "-o", at(dir, "new") + "/", "--sheet"}, 2, "still image"},
        {{gif, "-o", at(dir, "taken.png"), "--sheet"}, 1, "taken.json exists"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"convert"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.says);
        const auto run = cli(args);
        EXPECT_EQ(run.exit_code, c.code) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // Checked after each case, so the trace names the run that left something behind.
        EXPECT_EQ(listing(), before);
    }
    EXPECT_EQ(testing::read_bytes(dir / "taken.json"),
              (std::vector<unsigned char>{'m', 'i', 'n', 'e'}));
    // The same call as the last case plus --overwrite. Finding a frame count of 5 in taken.json
    // shows that the four placeholder bytes, which are not JSON, were replaced.
    const auto replaced =
        cli({"convert", gif, "-o", at(dir, "taken.png"), "--sheet", "--overwrite", "-q"});
    ASSERT_EQ(replaced.exit_code, 0) << replaced.err;
    EXPECT_EQ(json_of(dir / "taken.json")["meta"]["frame_count"].as_int(), 5);
}

TEST(CliSheet, HelpTellsOfSheetsAndHelpAfterSheetOptionsIsHelpAlone) {
    const std::string usage = cli::usage_text();
    // The space after "--sheet" matters: without it, "--sheet-columns" alone would satisfy the
    // search.
    for (const char* word : {"--sheet ", "--sheet-columns N", "SHEET.json", "NAME_sheet.png"})
        EXPECT_NE(usage.find(word), std::string::npos) << word;
    // Here -h comes last, after the sheet options were given, yet the result must carry their
    // defaults and not the values 'true' and 4.
    const cli::Options o =
        cli::parse_arguments({"convert", "a.gif", "--sheet", "--sheet-columns", "4", "-h"});
    EXPECT_EQ(o.command, cli::Command::help);
    EXPECT_FALSE(o.sheet);
    EXPECT_EQ(o.sheet_columns, 0);
}

}  // namespace
}  // namespace tilvane
