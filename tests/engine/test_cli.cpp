// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <tuple>

#include <png.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli/options.hpp"
#include "engine/choices.hpp"
#include "engine/gif_codec.hpp"
#include "engine/media.hpp"
#include "support/fixtures.hpp"
#include "support/run_process.hpp"

namespace tilvane {
namespace {

using testing::TempDir;

// Covers the command line at two levels. Defaults, limits and error texts are checked in-process
// on the result or the UsageError of parse_arguments, while conversions start the built program
// through cli() and are judged by exit code, printed text and the files left behind. Exit code 2
// stands for bad arguments, 1 for a run that could not do its work and 0 for success. The tests
// that write files each use their own TempDir, so they can run in any order.
testing::ProcessResult cli(const std::vector<std::string>& args) {
    return testing::run_process(TILVANE_CLI_PATH, args);
}

TEST(CliOptions, DefaultsPresetAndOverrides) {
    const auto o = cli::parse_arguments({"convert", "in.png", "-o", "out.png"});
    EXPECT_EQ(o.filter.dot_size, 3);
    EXPECT_EQ(o.filter.color_level, "color_standard");
    EXPECT_FALSE(o.filter.output_size);
    EXPECT_FALSE(o.overwrite);

    // --brightness stands before --preset, so a parser that applied options strictly from left to
    // right could let the preset overwrite the -3.
    const auto p =
        cli::parse_arguments({"convert", "in.png", "--brightness", "-3", "--preset", "sepia", "-o",
                              "o.png", "--output-size", "64x32", "--color-level", "custom:+07"});
    EXPECT_EQ(p.filter.brightness, -3);  // an explicit value wins over the preset
    EXPECT_EQ(p.filter.contrast, 10);
    EXPECT_EQ(p.filter.saturation, -50);
    EXPECT_EQ(p.filter.hue_shift, 15);
    // The name turns to "custom" because one value departs from the preset; a preset given alone
    // keeps its own key.
    EXPECT_EQ(p.color_preset, "custom");
    EXPECT_EQ(p.filter.output_size, (OutputSize{64, 32}));
    // The level is stored in one spelling: the plus sign and the leading zero of "+07" are
    // dropped.
    EXPECT_EQ(p.filter.color_level, "custom:7");
}

// The command line takes every choice the window offers, with the same
// values and limits.
TEST(CliOptions, TakesTheWindowsChoices) {
    const std::vector<std::string> base = {"convert", "in.png", "-o", "out.png"};
    // Each call copies base first, so a case starts from the same valid command and differs by its
    // extra arguments alone.
    auto parse = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return cli::parse_arguments(args);
    };
    // Walking the shared table means a preset added there is tested with no change here.
    for (const auto& p : COLOR_PRESETS) {
        const auto o = parse({"--preset", std::string(p.key)});
        EXPECT_EQ(o.color_preset, p.key);
        EXPECT_EQ(std::make_tuple(o.filter.brightness, o.filter.contrast, o.filter.saturation,
                                  o.filter.hue_shift),
                  std::make_tuple(p.brightness, p.contrast, p.saturation, p.hue_shift))
            << p.key;
    }
    for (const auto& c : COLOR_LEVELS)
        EXPECT_EQ(parse({"--color-level", std::string(c.key)}).filter.color_level, c.key);
    const std::pair<const char*, Adjustment> options[] = {{"--brightness", Adjustment::brightness},
                                                          {"--contrast", Adjustment::contrast},
                                                          {"--saturation", Adjustment::saturation},
                                                          {"--hue-shift", Adjustment::hue_shift}};
    for (const auto& [option, which] : options) {
        // The result of find_if is dereferenced at once, so each Adjustment listed above needs an
        // entry in ADJUSTMENTS.
        const auto& range =
            std::find_if(std::begin(ADJUSTMENTS), std::end(ADJUSTMENTS), [&](const auto& a) {
                return a.which == which;
            })->range;
        // Both ends of a range belong to it: brightness takes -50 and 50, and the loop below
        // expects -51 and 51 to be refused.
        for (int v : {range.lo, range.hi})
            EXPECT_EQ(adjustment_value(parse({option, std::to_string(v)}).filter, which), v);
        for (int v : {range.lo - 1, range.hi + 1})
            EXPECT_THROW(parse({option, std::to_string(v)}), cli::UsageError) << option << v;
    }
    // Each rate in the table must hold a value, as it is dereferenced. The parse helper is of no
    // use here because its base command is convert.
    for (const auto& c : EXPORT_FRAME_RATES)
        EXPECT_EQ(cli::parse_arguments(
                      {"export-gif", "in.mp4", "-o", "o.gif", "--fps", std::to_string(*c.value)})
                      .gif_fps,
                  *c.value);
}

TEST(CliOptions, BadArgumentsNameTheOptionAndRange) {
    // Each argument list is paired with text the error must contain, either the option's name or
    // its allowed range. The hue of thirty nines does not fit a 64-bit integer, so it must end as
    // a UsageError and not as an overflow or another exception.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"convert", "a.png", "-o", "b.png", "--dot-size", "1"}, "--dot-size"},
        {{"convert", "a.png", "-o", "b.png", "--dot-size", "33"}, "2 to 32"},
        {{"convert", "a.png", "-o", "b.png", "--dot-size", "3.5"}, "--dot-size"},
        {{"convert", "a.png", "-o", "b.png", "--brightness", "51"}, "-50 to 50"},
        {{"convert", "a.png", "-o", "b.png", "--contrast", "-51"}, "--contrast"},
        {{"convert", "a.png", "-o", "b.png", "--saturation", "101"}, "-100 to 100"},
        {{"convert", "a.png", "-o", "b.png", "--hue-shift", "-181"}, "-180 to 180"},
        {{"convert", "a.png", "-o", "b.png", "--hue-shift", "999999999999999999999999999999"},
         "--hue-shift"},
        {{"convert", "a.png", "-o", "b.png", "--color-level", "custom:51"}, "--color-level"},
        {{"convert", "a.png", "-o", "b.png", "--color-level", "lots"}, "--color-level"},
        {{"convert", "a.png", "-o", "b.png", "--preset", "neon"}, "--preset"},
        {{"convert", "a.png", "-o", "b.png", "--output-size", "0x10"}, "--output-size"},
        {{"convert", "a.png", "-o", "b.png", "--output-size", "640"}, "--output-size"},
        {{"convert", "a.png", "-o", "b.png", "--dot-size"}, "--dot-size needs a value"},
        {{"convert", "a.png"}, "-o"},
        {{"convert", "-o", "b.png"}, "INPUT"},
        {{"convert", "a.png", "-o", "b.png", "--bogus"}, "--bogus"},
        {{"explode"}, "explode"},
    };
    for (const auto& [args, needle] : cases) {
        try {
            cli::parse_arguments(args);
            // Reached when nothing was thrown. It records the failure without leaving the loop, so
            // the remaining cases still run.
            ADD_FAILURE() << "accepted: " << args.back();
        } catch (const cli::UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
        }
    }
    // Sends one bad value through the real program, to show that a UsageError becomes exit code 2
    // and text on the error stream.
    const auto r = cli({"convert", "a.png", "-o", "b.png", "--dot-size", "40"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("--dot-size"), std::string::npos);
    // One newline means a single-line message, with no help text or trace after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST(CliConvert, StillImageIsExactlyFilteredAndSized) {
    TempDir dir;
    cv::Mat src = testing::photo_like(50, 37);
    cv::Mat bgra;
    cv::cvtColor(src, bgra, cv::COLOR_BGR2BGRA);
    // A fully transparent 20 x 10 corner makes the test fail if alpha is lost on the way in or
    // out.
    bgra(cv::Rect(0, 0, 20, 10)).setTo(cv::Scalar(0, 0, 0, 0));
    std::vector<unsigned char> png;
    cv::imencode(".png", bgra, png);
    testing::write_bytes(dir / "cat.png", png);

    const auto r =
        cli({"convert", (dir / "cat.png").string(), "-o", (dir / "out.png").string(), "--dot-size",
             "4", "--color-level", "color_few", "--preset", "vivid", "--output-size", "30x30"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // 5, 20, 40 and 0 are the adjustments --preset vivid must supply, written out so a change to
    // the preset shows up here. Pixelating comes before resizing; the other order would give
    // different pixels.
    const cv::Mat expect =
        resize_to_output(pixelate_image(bgra, 4, "color_few", 5, 20, 40, 0), OutputSize{30, 30});
    const auto out = load_image(dir / "out.png");
    ASSERT_TRUE(out);
    ASSERT_EQ(out->type(), CV_8UC4);
    // A largest difference of 0 means that no channel of any pixel is off by even one.
    EXPECT_EQ(cv::norm(*out, expect, cv::NORM_INF), 0);
}

TEST(CliConvert, NeverReplacesWithoutOverwrite) {
    TempDir dir;
    testing::write_bytes(dir / "in.png", testing::make_png({4, 4, PNG_COLOR_TYPE_GRAY, 8,
                                                            std::vector<unsigned char>(16, 9)}));
    // Four bytes that are no image: their count shows whether the refused run touched the file,
    // and a later successful load shows that the second run replaced it.
    testing::write_bytes(dir / "out.png", {'m', 'i', 'n', 'e'});
    const std::string in = (dir / "in.png").string(), out = (dir / "out.png").string();

    auto r = cli({"convert", in, "-o", out});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("--overwrite"), std::string::npos);
    EXPECT_EQ(testing::read_bytes(dir / "out.png").size(), 4u);

    r = cli({"convert", in, "-o", out, "--overwrite"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(load_image(dir / "out.png"));
}

TEST(CliConvert, UnreadableInputsExitOne) {
    TempDir dir;
    testing::write_bytes(dir / "broken.png", {'n', 'o', 'p', 'e'});
    testing::write_bytes(dir / "notes.txt", {'h', 'i'});
    // Damaged content, an unsupported type and a missing file. The arguments are well formed in
    // all three, so the exit code is 1 and not 2.
    for (const char* name : {"broken.png", "notes.txt", "missing.png"}) {
        const auto r = cli({"convert", (dir / name).string(), "-o", (dir / "o.png").string()});
        EXPECT_EQ(r.exit_code, 1) << name;
        EXPECT_FALSE(r.err.empty()) << name;
        EXPECT_FALSE(std::filesystem::exists(dir / "o.png")) << name;
    }
}

TEST(CliConvert, AnimatedGifKeepsFramesAndDurations) {
    TempDir dir;
    testing::GifSpec layout{8, 8, {{255, 0, 0}, {0, 0, 255}}, {}};
    // The number is the delay in centiseconds and also picks the colour: 5, 20 and 7 give indices
    // 1, 0 and 1, so neighbouring frames differ. Decoded delays are in seconds, hence 0.05, 0.2
    // and 0.07.
    for (int cs : {5, 20, 7})
        layout.frames.push_back(
            {0, 0, 8, 8, std::vector<unsigned char>(64, cs % 2), {}, 1, -1, cs});
    testing::write_bytes(dir / "anim.gif", testing::make_gif(layout));
    const auto r = cli({"convert", (dir / "anim.gif").string(), "-o", (dir / "out.gif").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto gif = decode_gif_frames(dir / "out.gif");
    ASSERT_EQ(gif.frames.size(), 3u);
    EXPECT_DOUBLE_EQ(gif.durations[0], 0.05);
    EXPECT_DOUBLE_EQ(gif.durations[1], 0.2);
    EXPECT_DOUBLE_EQ(gif.durations[2], 0.07);
}

TEST(CliFramesAndInfo, ListComposedFrames) {
    TempDir dir;
    testing::GifSpec layout{4, 2, {{255, 0, 0}, {0, 255, 0}}, {}};
    layout.frames.push_back({0, 0, 4, 2, std::vector<unsigned char>(8, 0), {}, 1, -1, 4});
    // This frame covers the left half and consists of its own transparent index, so a correct
    // decoder shows the red of the first frame through it.
    layout.frames.push_back({0, 0, 2, 2, std::vector<unsigned char>(4, 1), {}, 1, 1, 12});
    testing::write_bytes(dir / "a.gif", testing::make_gif(layout));

    // The folder "f" does not exist yet; the command has to create it.
    auto r = cli({"frames", (dir / "a.gif").string(), "-o", (dir / "f").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Each line holds a frame number from 0 and its duration in milliseconds: delays of 4 and 12
    // centiseconds print as 40 and 120.
    EXPECT_EQ(r.out, "0 40\n1 120\n");
    const auto second = load_image(dir / "f" / "frame_0001.png");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 255, 255));  // transparent: red below

    r = cli({"info", (dir / "a.gif").string()});
    EXPECT_EQ(r.exit_code, 0);
    // An animated GIF counts as a video, and its size is that of the whole canvas, not of the 2 x
    // 2 second frame.
    EXPECT_EQ(r.out, "type: video\nsize: 4x2\nframes: 2\n");
}

}  // namespace
}  // namespace tilvane
