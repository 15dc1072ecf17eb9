// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <png.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli/options.hpp"
#include "engine/choices.hpp"
#include "engine/filter/palette.hpp"
#include "engine/filter/pixelate.hpp"
#include "engine/formats/file_io.hpp"
#include "engine/formats/gif/gif_reader.hpp"
#include "engine/formats/gif/gif_writer.hpp"
#include "engine/formats/palette_file.hpp"
#include "engine/formats/still_image.hpp"
#include "support/fixtures.hpp"
#include "support/pixel_art_cases.hpp"
#include "support/run_process.hpp"

// Tests the command-line program at two levels. Parsing is checked inside the test process through
// cli::parse_arguments and its UsageError, while whole runs go through cli(), which starts the
// built program and hands back its exit code, standard output and standard error. File tests build
// their inputs in a TempDir, run the program, then read the results back with the engine's own
// loaders and compare them with process_frame or with known pixels. Throughout, exit code 2 means
// the arguments were refused, 1 that a file could not be handled, and 130 that a signal stopped
// the run. environ is declared here because POSIX leaves that to the program, and the interrupt
// test passes it to posix_spawn.
extern char** environ;

namespace tilvane {
namespace {

using testing::TempDir;

// Runs the built program as a process of its own, so exit code and both streams are what a user
// would get. The list starts with the command, not with a program name. Use it where output or
// files matter; cli::parse_arguments is enough, and quicker, when just the parsed settings are in
// question.
testing::ProcessResult cli(const std::vector<std::string>& args) {
    return testing::run_process(TILVANE_CLI_PATH, args);
}

// Pins the defaults as literal values rather than reading them from FilterSettings, so a changed
// default fails here instead of passing unnoticed.
TEST(CliOptions, DefaultsPresetAndOverrides) {
    const auto o = cli::parse_arguments({"convert", "in.png", "-o", "out.png"});
    EXPECT_EQ(o.filter.dot_size, 3);
    EXPECT_EQ(o.filter.color_level, "color_standard");
    EXPECT_FALSE(o.filter.output_size);
    EXPECT_FALSE(o.overwrite);

    // --brightness stands before --preset on purpose: the explicit -3 has to survive the preset
    // that follows it, so precedence does not depend on argument order. The other three
    // adjustments come from sepia, and the preset key then reads "custom". The level "custom:+07"
    // must be stored in its plain form "custom:7", without sign or leading zero.
    const auto p =
        cli::parse_arguments({"convert", "in.png", "--brightness", "-3", "--preset", "sepia", "-o",
                              "o.png", "--output-size", "64x32", "--color-level", "custom:+07"});
    EXPECT_EQ(p.filter.brightness, -3);  // an explicit value wins over the preset
    EXPECT_EQ(p.filter.contrast, 10);
    EXPECT_EQ(p.filter.saturation, -50);
    EXPECT_EQ(p.filter.hue_shift, 15);
    EXPECT_EQ(p.color_preset, "custom");
    EXPECT_EQ(p.filter.output_size, (OutputSize{64, 32}));
    EXPECT_EQ(p.filter.color_level, "custom:7");
}

// The command line takes every choice the window offers, with the same
// values and limits.
TEST(CliOptions, TakesTheWindowsChoices) {
    const std::vector<std::string> base = {"convert", "in.png", "-o", "out.png"};
    // Starts from a fresh copy of the base arguments on each call, so options from one check never
    // leak into the next.
    auto parse = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return cli::parse_arguments(args);
    };
    // Walks the preset table itself, so a preset added to it is covered without touching this
    // test. The four adjustments are compared as one tuple and must all equal the table's row.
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
        // The result of the search is used without a check for the end, so an Adjustment listed in
        // options must have its entry in ADJUSTMENTS.
        const auto& range =
            std::find_if(std::begin(ADJUSTMENTS), std::end(ADJUSTMENTS), [&](const auto& a) {
                return a.which == which;
            })->range;
        // Both ends of the range belong to it, and one step beyond either end is refused. For
        // brightness, -50 and 50 pass while -51 and 51 throw. The low ends also show that a value
        // starting with '-' is taken as the option's value and not as another option.
        for (int v : {range.lo, range.hi})
            EXPECT_EQ(adjustment_value(parse({option, std::to_string(v)}).filter, which), v);
        for (int v : {range.lo - 1, range.hi + 1})
            EXPECT_THROW(parse({option, std::to_string(v)}), cli::UsageError) << option << v;
    }
    // Sends each rate of the table through its text form and back, so the number printed by
    // std::to_string has to be one that --fps accepts.
    for (const auto& c : EXPORT_FRAME_RATES)
        EXPECT_EQ(cli::parse_arguments(
                      {"export-gif", "in.mp4", "-o", "o.gif", "--fps", std::to_string(*c.value)})
                      .gif_fps,
                  *c.value);
}

// Every command that takes filter settings takes the dot colour and the
// steady mode, and the help lists each choice.
TEST(CliOptions, DotColourForEveryFilterCommand) {
    // The three shapes of a filtering command: one file to one file, several inputs into a folder,
    // and a video to a GIF. An option that only some of them knew would fail in the loop below,
    // which tries the default first and then every key of both tables.
    const std::vector<std::string> commands[] = {
        {"convert", "in.png", "-o", "out.png"},
        {"convert", "a.gif", "b.mp4", "dir", "-o", "out/"},
        {"export-gif", "in.mp4", "-o", "o.gif"},
    };
    for (const auto& base : commands) {
        EXPECT_EQ(cli::parse_arguments(base).filter.dot_color, DotColor::average) << base[0];
        EXPECT_EQ(cli::parse_arguments(base).filter.steady, Steady::normal) << base[0];
        for (const auto& c : DOT_COLORS) {
            std::vector<std::string> args = base;
            args.insert(args.end(), {"--dot-color", std::string(c.key)});
            EXPECT_EQ(cli::parse_arguments(args).filter.dot_color, c.mode) << base[0] << c.key;
        }
        for (const auto& c : STEADY_CHOICES) {
            std::vector<std::string> args = base;
            args.insert(args.end(), {"--steady", std::string(c.key)});
            EXPECT_EQ(cli::parse_arguments(args).filter.steady, c.mode) << base[0] << c.key;
        }
    }
    // "crisp" and "strong" are valid values elsewhere, so these two refusals come from the
    // command: frames takes no filter settings.
    EXPECT_THROW(cli::parse_arguments({"frames", "a.gif", "-o", "d", "--dot-color", "crisp"}),
                 cli::UsageError);
    EXPECT_THROW(cli::parse_arguments({"frames", "a.gif", "-o", "d", "--steady", "strong"}),
                 cli::UsageError);
    const std::string usage = cli::usage_text();
    // The keys are searched from the option's own position onwards, so a key that appears just in
    // earlier help text does not count as listed.
    const auto at = usage.find("--dot-color");
    ASSERT_NE(at, std::string::npos);
    for (const auto& c : DOT_COLORS) EXPECT_NE(usage.find(c.key, at), std::string::npos) << c.key;
    const auto steady_at = usage.find("--steady");
    ASSERT_NE(steady_at, std::string::npos);
    for (const auto& c : STEADY_CHOICES)
        EXPECT_NE(usage.find(c.key, steady_at), std::string::npos) << c.key;
    // A word that is no key of the steady table is refused even though the command does take the
    // option.
    EXPECT_THROW(cli::parse_arguments({"convert", "a.gif", "-o", "b.gif", "--steady", "on"}),
                 cli::UsageError);

    // a.png does not exist, yet the exit code is 2 and not 1: option values are checked before the
    // input is opened. "Average" shows that keys are matched with their case. The whole message is
    // compared, including its final line break, so nothing else may be printed beside it.
    for (const char* bad : {"Average", "", "centre"}) {
        const auto r = cli({"convert", "a.png", "-o", "b.png", "--dot-color", bad});
        EXPECT_EQ(r.exit_code, 2) << bad;
        EXPECT_EQ(r.err,
                  "tilvane-cli: --dot-color must be average, crisp, dominant or sample, "
                  "not '" +
                      std::string(bad) + "'\n");
    }
}

TEST(CliOptions, BadArgumentsNameTheOptionAndRange) {
    // Each pair holds the arguments and a text the error must contain: the option's name, or its
    // range where the range is the point, as 33 for --dot-size must answer "2 to 32". The hue
    // shift of thirty nines fits no integer type and must still be reported as an ordinary bad
    // value.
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
        {{"convert", "a.png", "-o", "b.png", "--colors", "1"}, "2 to 256"},
        {{"convert", "a.png", "-o", "b.png", "--colors", "257"}, "--colors"},
        {{"convert", "a.png", "-o", "b.png", "--colors", "many"}, "--colors"},
        {{"convert", "a.png", "-o", "b.png", "--dither", "fs"}, "floyd-steinberg"},
        {{"convert", "a.png", "-o", "b.png", "--dot-color"}, "--dot-color needs a value"},
        {{"convert", "a.png", "-o", "b.png", "--palette", ""}, "--palette"},
        {{"convert", "a.png", "-o", "b.png", "--palette"}, "--palette needs a value"},
        {{"frames", "a.gif", "-o", "d", "--palette", "bw"}, "--palette"},
        {{"palettes", "extra"}, "extra"},
    };
    for (const auto& [args, needle] : cases) {
        try {
            // Reaching the next line means the arguments were accepted. ADD_FAILURE does not leave
            // the test, so the remaining cases still run. UsageError is the one type caught: a
            // number conversion that let its own exception out would fail the test.
            cli::parse_arguments(args);
            ADD_FAILURE() << "accepted: " << args.back();
        } catch (const cli::UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
        }
    }
    const auto r = cli({"convert", "a.png", "-o", "b.png", "--dot-size", "40"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("--dot-size"), std::string::npos);
    // Exactly one line break: a bad option gets a single line, not the whole help text.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST(CliOptions, PaletteColoursAndDither) {
    const std::vector<std::string> base = {"convert", "in.png", "-o", "out.png"};
    auto parse = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return cli::parse_arguments(args);
    };
    // The comparison is between pointers, so a name must yield the very palette object of the
    // built-in list and not an equal copy. palette_file stays empty because nothing has to be
    // loaded later.
    for (const auto& p : builtin_palettes()) {
        const auto o = parse({"--palette", p->name});
        EXPECT_EQ(o.filter.palette, p);
        EXPECT_EQ(o.palette_file, "");
    }
    // A value that is not a built-in name but looks like a path is merely recorded. The file does
    // not exist here and parsing still succeeds, so loading comes later and filter.palette is null
    // until then. Code that takes settings straight from parse_arguments has to fill in the
    // palette itself.
    const auto file = parse({"--palette", "my/sweetie-16.gpl", "--dither", "atkinson"});
    EXPECT_EQ(file.filter.palette, nullptr);
    EXPECT_EQ(file.palette_file, "my/sweetie-16.gpl");
    EXPECT_EQ(file.filter.dither, Dither::atkinson);
    // 2 and 256 are the two ends of the accepted range; their neighbours 1 and 257 are refused in
    // BadArgumentsNameTheOptionAndRange.
    for (int n : {2, 16, 256})
        EXPECT_EQ(parse({"--colors", std::to_string(n)}).filter.adaptive_colors, n);
    // Dithering is not one of the options that choose colours, so it must combine with
    // --color-level without a clash.
    for (Dither d : DITHERS)
        EXPECT_EQ(parse({"--color-level", "color_few", "--dither", std::string(dither_key(d))})
                      .filter.dither,
                  d);
    EXPECT_EQ(cli::parse_arguments({"export-gif", "in.mp4", "-o", "o.gif", "--colors", "12"})
                  .filter.adaptive_colors,
              12);
    EXPECT_EQ(cli::parse_arguments({"palettes"}).command, cli::Command::palettes);

    // Each of these chooses the colours: any two clash, named in the message.
    const std::vector<std::string> palette = {"--palette", "nes"}, colors = {"--colors", "8"},
                                   level = {"--color-level", "color_few"};
    // --palette with --colors is listed in both orders because the message names the options in
    // the order they were typed: "--palette and --colors" for one, "--colors and --palette" for
    // the other.
    const std::pair<std::vector<std::string>, std::vector<std::string>> clashes[] = {
        {palette, colors}, {colors, palette}, {palette, level}, {level, colors}};
    for (const auto& [a, b] : clashes) {
        std::vector<std::string> extra = a;
        extra.insert(extra.end(), b.begin(), b.end());
        try {
            parse(extra);
            ADD_FAILURE() << "accepted " << a[0] << " with " << b[0];
        } catch (const cli::UsageError& e) {
            // rfind with position 0 matches at the very start or not at all, so this asks whether
            // the message begins with the two names.
            EXPECT_EQ(std::string(e.what()).rfind(a[0] + " and " + b[0], 0), 0u) << e.what();
        }
    }
    const auto r = cli({"convert", "a.png", "-o", "b.png", "--colors", "8", "--palette", "nes"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err,
              "tilvane-cli: --colors and --palette cannot be used together: each chooses "
              "the colours\n");
}

TEST(CliPalettes, ListsTheBuiltInPalettes) {
    const auto r = cli({"palettes"});
    ASSERT_EQ(r.exit_code, 0);
    // Built from the palette list, so both the order of the lines and the number of colours have
    // to agree with it. The literal "bw 2" further down pins the format separately, in case list
    // and output changed together.
    std::string expected;
    for (const auto& p : builtin_palettes())
        expected += p->name + " " + std::to_string(p->colors.size()) + "\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.out.substr(0, 5), "bw 2\n");
}

// The colours of a picture's pixels with alpha of 128 or more.
std::set<std::tuple<int, int, int>> colours_of(const cv::Mat& picture) {
    // Colours are kept in the channel order blue, green, red, as OpenCV stores them. A
    // three-channel picture first gets an alpha of 255, so its pixels all count and both kinds
    // share one loop. The conversion writes to a new buffer, which leaves the caller's picture as
    // it was.
    std::set<std::tuple<int, int, int>> out;
    cv::Mat bgra = picture;
    if (picture.channels() == 3) cv::cvtColor(picture, bgra, cv::COLOR_BGR2BGRA);
    for (auto it = bgra.begin<cv::Vec4b>(); it != bgra.end<cv::Vec4b>(); ++it)
        if ((*it)[3] >= 128) out.insert({(*it)[0], (*it)[1], (*it)[2]});
    return out;
}

// Gives a palette's colours in the same channel order as the pixel version above, so the two sets
// can be compared directly.
std::set<std::tuple<int, int, int>> colours_of(const Palette& p) {
    std::set<std::tuple<int, int, int>> out;
    for (const auto& c : p.colors) out.insert({c[0], c[1], c[2]});
    return out;
}

// A still with a palette becomes an indexed PNG holding exactly the
// filter's result; palettes come by name, from a file, or from the picture.
TEST(CliConvert, StillWithAPaletteIsAnIndexedPng) {
    TempDir dir;
    const cv::Mat src = testing::photo_like(60, 45, 3);
    std::vector<unsigned char> png;
    cv::imencode(".png", src, png);
    testing::write_bytes(dir / "in.png", png);
    // A minimal GIMP palette file: the header, then the two colours "15 56 15" and "155 188 15".
    testing::write_bytes(dir / "gb.gpl", {'G', 'I',  'M', 'P', ' ', 'P', 'a', 'l', 'e', 't', 't',
                                          'e', '\n', '1', '5', ' ', '5', '6', ' ', '1', '5', '\n',
                                          '1', '5',  '5', ' ', '1', '8', '8', ' ', '1', '5', '\n'});
    // The file lists red, green, blue, while Palette holds blue, green, red: the line "155 188 15"
    // becomes Vec3b(15, 188, 155).
    const auto two_greens = std::make_shared<Palette>(
        Palette{"gb.gpl", {cv::Vec3b(15, 56, 15), cv::Vec3b(15, 188, 155)}});
    // One way to choose the colours, with what is known of the outcome. With a fixed palette the
    // used colours and the exact pixels are checked; when the palette is taken from the picture,
    // just the number of colours is bounded by most.
    struct Case {
        std::vector<std::string> options;
        std::shared_ptr<const Palette> palette;  // null: chosen from the picture
        size_t most;
    };
    const Case cases[] = {
        {{"--palette", "gameboy", "--dither", "bayer4"}, find_builtin_palette("gameboy"), 4},
        {{"--palette", (dir / "gb.gpl").string(), "--dither", "floyd-steinberg"}, two_greens, 2},
        {{"--colors", "8", "--preset", "vivid"}, nullptr, 8},
    };
    for (const auto& c : cases) {
        // All cases write the same out.png, so --overwrite is needed from the second one on.
        std::vector<std::string> args = {"convert",
                                         (dir / "in.png").string(),
                                         "-o",
                                         (dir / "out.png").string(),
                                         "--overwrite",
                                         "--dot-size",
                                         "3"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = cli(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto bytes = testing::read_bytes(dir / "out.png");
        // In a PNG the colour type is byte 25: 8 bytes of signature, 8 of chunk length and type, 4
        // each of width and height, and 1 of bit depth come before it. Type 3 means indexed.
        EXPECT_EQ(bytes[25], 3) << "colour type of " << c.options[0];
        const auto out = load_image(dir / "out.png");
        ASSERT_TRUE(out);
        const auto used = colours_of(*out);
        EXPECT_LE(used.size(), c.most);
        if (c.palette) {
            const auto allowed = colours_of(*c.palette);
            // std::includes needs both ranges sorted, which std::set guarantees. Used colours may
            // be fewer than the palette offers, but none may lie outside it.
            EXPECT_TRUE(std::includes(allowed.begin(), allowed.end(), used.begin(), used.end()));
            // Parsing the same arguments again gives the filter the program used, except that a
            // palette named by path is still null after parsing; the next line puts it in. A
            // maximum norm of 0 then means that no channel of any pixel differs.
            FilterSettings f = cli::parse_arguments(args).filter;
            f.palette = c.palette;
            EXPECT_EQ(cv::norm(*out, process_frame(FrameJob{src, f}), cv::NORM_INF), 0)
                << c.options[1];
        }
    }
}

// The palette a conversion would use, saved in each kind of palette file
// and given back with --palette, gives the same picture; a clash of
// options or an unknown extension is a usage error that writes nothing.
TEST(CliPalette, SavedPaletteGivesTheSamePicture) {
    TempDir dir;
    std::vector<unsigned char> png;
    cv::imencode(".png", testing::photo_like(61, 47, 4), png);
    testing::write_bytes(dir / "in.png", png);
    // options[0] and options[1] must be the option that chooses the palette and its value, because
    // the loop below swaps exactly that pair for the saved file.
    struct Case {
        std::vector<std::string> options;  // how the palette is chosen
        size_t colours;
    };
    const Case cases[] = {
        {{"--colors", "12", "--preset", "vivid", "--dot-size", "4"}, 12},
        {{"--palette", "pico-8", "--dither", "bayer4"}, 16},
    };
    // The extension alone picks the format being written, so each way of choosing a palette is
    // tried with all four kinds.
    for (const auto& c : cases)
        for (const char* ext : {".gpl", ".hex", ".pal", ".png"}) {
            const auto saved = dir / (std::string("saved") + ext);
            std::vector<std::string> args = {"palette", (dir / "in.png").string(), "-o",
                                             saved.string(), "--overwrite"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            const auto r = cli(args);
            ASSERT_EQ(r.exit_code, 0) << r.err;
            // The saved file has to hold the full palette: 12 colours for --colors 12, and 16 for
            // pico-8.
            EXPECT_EQ(load_palette_file(saved)->colors.size(), c.colours) << ext;

            std::vector<std::string> direct = {"convert", (dir / "in.png").string(), "-o",
                                               (dir / "direct.png").string(), "--overwrite"};
            direct.insert(direct.end(), c.options.begin(), c.options.end());
            // Derives the second command from the first, so both share every other option. Index 3
            // is the output path in "convert INPUT -o OUTPUT". Then "--colors 12", for example,
            // becomes "--palette saved.gpl", while the preset and the dot size stay; leaving
            // --colors in would clash with --palette.
            std::vector<std::string> from_file = direct;
            from_file[3] = (dir / "from_file.png").string();
            const auto at = std::find(from_file.begin(), from_file.end(), c.options[0]);
            at[0] = "--palette";
            at[1] = saved.string();
            ASSERT_EQ(cli(direct).exit_code, 0);
            const auto again = cli(from_file);
            ASSERT_EQ(again.exit_code, 0) << again.err;
            const auto a = load_image(dir / "direct.png"), b = load_image(dir / "from_file.png");
            ASSERT_TRUE(a && b);
            // Equal pixels show that the palette lost nothing on its way through the file, neither
            // a rounded colour nor one that changes how the dither picks.
            EXPECT_EQ(cv::norm(*a, *b, cv::NORM_INF), 0) << c.options[1] << ' ' << ext;
        }
    // The first case has an extension that names no palette format. The other two choose no
    // palette: a colour level does not count as a choice here, just as no option at all does not.
    const std::vector<std::string> refused[] = {
        {"--colors", "8", "-o", (dir / "p.txt").string()},
        {"-o", (dir / "p.gpl").string()},
        {"--color-level", "color_few", "-o", (dir / "p.gpl").string()},
    };
    for (const auto& options : refused) {
        std::vector<std::string> args = {"palette", (dir / "in.png").string()};
        args.insert(args.end(), options.begin(), options.end());
        const auto r = cli(args);
        EXPECT_EQ(r.exit_code, 2) << options[0];
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "p.txt"));
    // Two of the refused commands name p.gpl, so this one check covers both.
    EXPECT_FALSE(std::filesystem::exists(dir / "p.gpl"));
}

TEST(CliConvert, PaletteFilesThatCannotBeUsed) {
    TempDir dir;
    testing::write_bytes(dir / "in.png", testing::make_png({4, 4, PNG_COLOR_TYPE_GRAY, 8,
                                                            std::vector<unsigned char>(16, 9)}));
    // The third line of this palette file should be the number of colours, and it is "x". The
    // error has to name the file and that line, which is why the whole text is compared.
    testing::write_bytes(dir / "bad.pal", {'J', 'A', 'S', 'C', '-', 'P', 'A', 'L', '\n', '0', '1',
                                           '0', '0', '\n', 'x', '\n'});
    const std::string in = (dir / "in.png").string(), out = (dir / "out.png").string();
    // The value names an existing file whose content is bad, so this is a failure with a file and
    // exits with 1. The unknown name "pico8" below is a mistake in the arguments and exits with 2.
    auto r = cli({"convert", in, "-o", out, "--palette", (dir / "bad.pal").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tilvane-cli: " + (dir / "bad.pal").string() +
                         ", line 3: expected the number of colours, not 'x'\n");
    r = cli({"convert", in, "-o", out, "--palette", "pico8"});
    EXPECT_EQ(r.exit_code, 2);
    // "pico8" does not contain "pico-8", so finding the latter proves that the message offers the
    // real name and does not merely echo what was typed, which the next check looks for in quotes.
    EXPECT_NE(r.err.find("pico-8"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'pico8'"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(CliConvert, StillImageIsExactlyFilteredAndSized) {
    TempDir dir;
    cv::Mat src = testing::photo_like(50, 37);
    cv::Mat bgra;
    cv::cvtColor(src, bgra, cv::COLOR_BGR2BGRA);
    // Makes a 20 x 10 corner fully transparent, so the run also has to carry alpha through filter,
    // resizing and file.
    bgra(cv::Rect(0, 0, 20, 10)).setTo(cv::Scalar(0, 0, 0, 0));
    std::vector<unsigned char> png;
    cv::imencode(".png", bgra, png);
    testing::write_bytes(dir / "cat.png", png);

    const auto r =
        cli({"convert", (dir / "cat.png").string(), "-o", (dir / "out.png").string(), "--dot-size",
             "4", "--color-level", "color_few", "--preset", "vivid", "--output-size", "30x30"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The expected picture comes from the engine with the values of vivid written out as numbers,
    // so a changed preset is noticed here. The size 30 x 30 does not have the proportions of 50 x
    // 37: the given size is met exactly.
    const cv::Mat expect =
        process_frame({bgra, {4, "color_few", 5, 20, 40, 0, OutputSize{30, 30}}});
    const auto out = load_image(dir / "out.png");
    ASSERT_TRUE(out);
    // The type is checked before the pixels, because cv::norm needs two pictures of the same type,
    // and a result without alpha would otherwise end in an exception.
    ASSERT_EQ(out->type(), CV_8UC4);
    EXPECT_EQ(cv::norm(*out, expect, cv::NORM_INF), 0);
}

TEST(CliConvert, NeverReplacesWithoutOverwrite) {
    TempDir dir;
    testing::write_bytes(dir / "in.png", testing::make_png({4, 4, PNG_COLOR_TYPE_GRAY, 8,
                                                            std::vector<unsigned char>(16, 9)}));
    // Four bytes that are no picture: a length of 4 after the first run shows the old file was
    // left in place, and a loadable picture after the second shows it was replaced.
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
    // Three kinds of unreadable input: a picture's name on other content, a type the program does
    // not take, and a file that was never created. The arguments are well formed in all three,
    // hence exit code 1 and not 2.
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
    // Delays are in hundredths of a second. 5, 20 and 7 select the colours 1, 0 and 1, so
    // neighbouring frames differ and none can be dropped as a repeat. They come back as 0.05, 0.2
    // and 0.07 seconds.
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

// An animated GIF keeps one palette for all its frames, as its one table.
TEST(CliConvert, AnimatedGifWithAdaptiveColours) {
    TempDir dir;
    testing::GifSpec layout{12, 12, {}, {}};
    // Makes 64 different colours, far more than the five asked for, so the program has to reduce
    // them.
    for (int i = 0; i < 64; ++i)
        layout.global_palette.push_back({static_cast<unsigned char>(i * 4),
                                         static_cast<unsigned char>(255 - i * 4),
                                         static_cast<unsigned char>(i * 37 % 256)});
    for (int f = 0; f < 6; ++f) {
        std::vector<unsigned char> indices(144);
        // 144 pixels run through all 64 colours more than twice in each frame. The shift of 11 per
        // frame moves them about, so a palette chosen frame by frame would tend to come out
        // different each time.
        for (int i = 0; i < 144; ++i) indices[i] = static_cast<unsigned char>((i + f * 11) % 64);
        layout.frames.push_back({0, 0, 12, 12, indices, {}, 1, -1, 10});
    }
    testing::write_bytes(dir / "anim.gif", testing::make_gif(layout));
    const auto r = cli({"convert", (dir / "anim.gif").string(), "-o", (dir / "out.gif").string(),
                        "--colors", "5", "--dot-size", "2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto gif = decode_gif_frames(dir / "out.gif");
    ASSERT_EQ(gif.frames.size(), 6u);
    // The colours of all frames go into one set. Five per frame would not be enough to pass: if
    // frames had palettes of their own, the union would grow beyond five.
    std::set<std::tuple<int, int, int>> all;
    for (const auto& f : gif.frames) {
        const auto c = colours_of(f);
        all.insert(c.begin(), c.end());
    }
    EXPECT_LE(all.size(), 5u);
}

TEST(CliFramesAndInfo, ListComposedFrames) {
    TempDir dir;
    testing::GifSpec layout{4, 2, {{255, 0, 0}, {0, 255, 0}}, {}};
    layout.frames.push_back({0, 0, 4, 2, std::vector<unsigned char>(8, 0), {}, 1, -1, 4});
    // The second frame covers just the left 2 x 2 pixels and uses colour 1 throughout, which it
    // also declares transparent. Composed, it must look like the first frame.
    layout.frames.push_back({0, 0, 2, 2, std::vector<unsigned char>(4, 1), {}, 1, 1, 12});
    testing::write_bytes(dir / "a.gif", testing::make_gif(layout));

    auto r = cli({"frames", (dir / "a.gif").string(), "-o", (dir / "f").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // One line per frame with its number and its time in milliseconds: delays of 4 and 12
    // hundredths give 40 and 120.
    EXPECT_EQ(r.out, "0 40\n1 120\n");
    const auto second = load_image(dir / "f" / "frame_0001.png");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 255, 255));  // transparent: red below

    r = cli({"info", (dir / "a.gif").string()});
    EXPECT_EQ(r.exit_code, 0);
    // With a single input the block has no "file:" heading; the run with three inputs below prints
    // one before each.
    EXPECT_EQ(r.out, "type: animated GIF\nsize: 4x2\nframes: 2\ngrid: no dot grid\n");

    // The missing file stands in the middle to show that it does not stop the run: its heading is
    // printed with nothing under it, the third file is still described, the error goes to standard
    // error and the exit code becomes 1.
    r = cli({"info", (dir / "a.gif").string(), (dir / "missing.png").string(),
             (dir / "a.gif").string()});
    EXPECT_EQ(r.exit_code, 1);
    const std::string block = "type: animated GIF\nsize: 4x2\nframes: 2\ngrid: no dot grid\n";
    EXPECT_EQ(r.out, "file: " + (dir / "a.gif").string() + "\n" + block +
                         "\nfile: " + (dir / "missing.png").string() +
                         "\n\nfile: " + (dir / "a.gif").string() + "\n" + block);
    EXPECT_NE(r.err.find("missing.png"), std::string::npos);
}

TEST(CliOptions, ScaleVersionQuietAndUsage) {
    using cli::parse_arguments;
    // "grid" is stored as scale 1, one output pixel per dot, so it needs no separate flag in the
    // settings.
    EXPECT_EQ(parse_arguments({"convert", "a", "-o", "b", "--scale", "grid"}).filter.grid_scale, 1);
    EXPECT_EQ(parse_arguments({"convert", "a", "-o", "b", "--scale", "16"}).filter.grid_scale, 16);
    for (const char* bad : {"0", "33", "x2", ""})
        EXPECT_THROW(parse_arguments({"convert", "a", "-o", "b", "--scale", bad}), cli::UsageError)
            << bad;
    // The two options clash because each of them decides the size of the result.
    const auto clash =
        cli({"convert", "a.png", "-o", "b.png", "--scale", "2", "--output-size", "10x10"});
    EXPECT_EQ(clash.exit_code, 2);
    EXPECT_NE(clash.err.find("--scale and --output-size"), std::string::npos) << clash.err;

    const auto several =
        parse_arguments({"convert", "a", "b", "dir", "-o", "out/", "-q", "--recursive"});
    EXPECT_EQ(several.inputs, (std::vector<std::string>{"a", "b", "dir"}));
    EXPECT_TRUE(several.quiet && several.recursive);
    // export-gif takes one input, unlike convert, which accepted three just above.
    EXPECT_THROW(parse_arguments({"export-gif", "a", "b", "-o", "c.gif"}), cli::UsageError);

    const auto bare = cli({});
    // Without arguments the usage text counts as an error message: it goes to standard error,
    // standard output stays empty, and the exit code is 2.
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_TRUE(bare.out.empty());
    EXPECT_NE(bare.err.find("Usage:"), std::string::npos);
    const auto version = cli({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("tilvane-cli ", 0), 0u) << version.out;
}

// A short clip made by the ffmpeg program; false when it could not be made.
bool make_clip(const std::filesystem::path& path, const std::string& size, double seconds,
               const std::vector<std::string>& codec = {}) {
    // Draws the clip from ffmpeg's built-in test pattern at 10 frames per second, so no media file
    // is needed and one second gives 10 frames. "-y" keeps ffmpeg from asking when the file
    // already exists.
    std::vector<std::string> args = {"-loglevel",
                                     "error",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc2=s=" + size + ":r=10:d=" + std::to_string(seconds)};
    // ffmpeg applies options to the file named after them, so the codec options have to stand
    // between the input and the output path. Left empty, ffmpeg picks a codec from the extension.
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(path.string());
    // Needs ffmpeg at this fixed path. Callers wrap the call in ASSERT_TRUE, so a clip that could
    // not be made ends their test at once.
    return testing::run_process("/usr/bin/ffmpeg", args).exit_code == 0;
}

// Lists one level of a folder, hidden files and subfolders included, so a left-over working file
// shows up in the comparison. It throws when the folder does not exist.
std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

TEST(CliConvert, DotGridOutputs) {
    TempDir dir;
    const cv::Mat photo = testing::photo_like(64, 48);
    cv::imwrite((dir / "p.png").string(), photo);
    auto r = cli({"convert", (dir / "p.png").string(), "-o", (dir / "g.png").string(), "--dot-size",
                  "4", "--scale", "grid"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = cli({"convert", (dir / "p.png").string(), "-o", (dir / "g3.png").string(), "--dot-size",
             "4", "--scale", "3"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto grid = load_image(dir / "g.png"), by3 = load_image(dir / "g3.png");
    ASSERT_TRUE(grid && by3);
    // 64 x 48 pixels at a dot size of 4 make 16 x 12 dots, one pixel each. Scale 3 has to be the
    // same picture with each dot as a 3 x 3 block, thus 48 x 36.
    ASSERT_EQ(grid->size(), cv::Size(16, 12));
    cv::Mat expect;
    cv::resize(*grid, expect, cv::Size(48, 36), 0, 0, cv::INTER_NEAREST);
    EXPECT_EQ(cv::norm(*by3, expect, cv::NORM_INF), 0);

    // A video's odd grid (21 x 15 dots) gets its last column and row repeated.
    ASSERT_TRUE(make_clip(dir / "clip.mkv", "84x60", 1));
    r = cli({"convert", (dir / "clip.mkv").string(), "-o", (dir / "clip.mp4").string(),
             "--dot-size", "4", "--scale", "grid"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = cli({"info", (dir / "clip.mp4").string()});
    EXPECT_NE(r.out.find("size: 22x16"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.rfind("type: video\n", 0), 0u) << r.out;
}

TEST(CliBatch, MixedFolderIntoFreeNames) {
    TempDir dir;
    const auto in = dir / "in", out = dir / "out";
    std::filesystem::create_directories(in / "sub");
    std::filesystem::create_directories(out);
    cv::imwrite((in / "a.png").string(), testing::photo_like(40, 30));
    cv::imwrite((in / "b.jpg").string(), testing::photo_like(64, 48, 2));
    cv::imwrite((in / "sub" / "c.png").string(), testing::photo_like(20, 20, 3));
    testing::GifSpec layout{8, 8, {{255, 0, 0}, {0, 0, 255}}, {}};
    for (int cs : {5, 20})
        layout.frames.push_back(
            {0, 0, 8, 8, std::vector<unsigned char>(64, cs % 2), {}, 1, -1, cs});
    testing::write_bytes(in / "anim.gif", testing::make_gif(layout));
    ASSERT_TRUE(make_clip(in / "film.avi", "64x48", 1, {"-c:v", "mpeg4"}));
    testing::write_bytes(in / "broken.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3});
    testing::write_bytes(in / "notes.txt", {'h', 'i'});
    // Takes the name that a.png would get, so its result has to move on to "a_dot(2).png" and this
    // file must keep its four bytes.
    testing::write_bytes(out / "a_dot.png", {'m', 'i', 'n', 'e'});

    auto r = cli({"convert", in.string(), "-o", out.string() + "/"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // a.png, b.jpg, anim.gif and film.avi are converted and broken.jpg fails. notes.txt is passed
    // over without being counted, and sub/c.png is left out because --recursive was not given. One
    // failure makes the exit code 1 but does not stop the others.
    EXPECT_EQ(r.out, "4 converted, 1 failed\n");
    EXPECT_NE(r.err.find("broken.jpg"), std::string::npos) << r.err;
    EXPECT_EQ(names_in(out), (std::set<std::string>{"a_dot.png", "a_dot(2).png", "b_dot.png",
                                                    "anim_dot.gif", "film_dot.mp4"}));
    EXPECT_EQ(*read_file_bytes(out / "a_dot.png"),
              (std::vector<unsigned char>{'m', 'i', 'n', 'e'}));
    EXPECT_EQ(load_image(out / "b_dot.png")->size(), cv::Size(64, 48));
    EXPECT_EQ(decode_gif_frames(out / "anim_dot.gif").frames.size(), 2u);

    // Named files and a folder's subfolders, quietly: no progress, no summary.
    r = cli({"convert", (in / "a.png").string(), (in / "sub").string(), "-o", out.string(),
             "--recursive", "-q"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // a_dot.png and a_dot(2).png are taken by now, so the second run over a.png gets number 3.
    EXPECT_TRUE(std::filesystem::exists(out / "a_dot(3).png"));
    EXPECT_TRUE(std::filesystem::exists(out / "c_dot.png"));

    // A file where the folder should be is refused before any work.
    r = cli({"convert", (in / "a.png").string(), (in / "b.jpg").string(), "-o",
             (out / "a_dot.png").string()});
    // Two inputs need a folder for their results, so an existing plain file as output is a mistake
    // in the arguments and gives 2, not 1.
    EXPECT_EQ(r.exit_code, 2);

    // One file into a folder, with a name as long as a folder takes (the
    // working names beside it are cut to fit).
    const std::string long_stem(240, 'n');
    // The result's name has 240 + 8 = 248 characters, close to the 255 bytes that common file
    // systems allow. A working name made by adding much more to it would not fit.
    cv::imwrite((in / (long_stem + ".png")).string(), testing::photo_like(8, 8));
    r = cli({"convert", (in / (long_stem + ".png")).string(), "-o", out.string() + "/", "-q"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(out / (long_stem + "_dot.png")));
}

// Ctrl+C during a batch: finished results stay, nothing partial is left.
// Ctrl+C, a closed terminal and a plain kill alike stop the run, leave no
// partial or working file and keep the finished results.
TEST(CliBatch, InterruptLeavesNoPartialFile) {
    TempDir dir;
    const auto in = dir / "in";
    std::filesystem::create_directories(in);
    cv::imwrite((in / "a.png").string(), testing::photo_like(40, 30));
    ASSERT_TRUE(
        make_clip(in / "z.mp4", "1280x720", 30, {"-c:v", "libx264", "-preset", "ultrafast"}));
    // The whole scene is repeated for each signal with an output folder of its own, so results of
    // the first round cannot satisfy the wait in the second.
    for (const int signal : {SIGINT, SIGHUP}) {
        const auto out = dir / ("out" + std::to_string(signal));
        const std::string program = TILVANE_CLI_PATH;
        // "original" for duration and frame rate keeps all 30 seconds of the clip, which gives the
        // conversion enough work to be interrupted in the middle.
        std::vector<std::string> args = {program,      "convert",        in.string(), "-o",
                                         out.string(), "--max-duration", "original",  "-q",
                                         "--fps",      "original"};
        std::vector<char*> argv;
        // argv holds pointers into the strings of args, so args must not change or go away before
        // the spawn. The null pointer that follows marks the end, as posix_spawn requires.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        // Started directly and not through cli(), which returns after the program has ended; here
        // its process id is needed while it is still running.
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        // Interrupt once the still is done and the video's working file exists.
        bool started = false;
        // Waits up to 600 x 50 ms = 30 seconds, looking again after each pause, so a slow machine
        // gets time and a fast one does not wait long.
        for (int i = 0; i < 600 && !started; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::error_code ec;
            // The program makes the output folder itself, so it may not be there yet; names_in
            // would throw. The error code version of the check just answers false.
            if (std::filesystem::is_directory(out, ec)) {
                const auto names = names_in(out);
                // A second name beside the finished a_dot.png means the video's output has been
                // begun, which is the moment the signal has to hit.
                started = names.count("a_dot.png") == 1 && names.size() > 1;
            }
        }
        // EXPECT and not ASSERT: even if the wait ran out, the test has to go on to the kill and
        // waitpid below, or the program would be left running.
        EXPECT_TRUE(started) << signal;
        kill(pid, signal);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The program has to catch the signal, clean up and exit by itself. Had the signal's
        // default action ended it, WIFEXITED would be false.
        ASSERT_TRUE(WIFEXITED(status)) << signal;
        // 130 is the shell's 128 + 2 for SIGINT, and the program uses the same code for SIGHUP.
        EXPECT_EQ(WEXITSTATUS(status), 130) << signal;
        EXPECT_EQ(names_in(out), std::set<std::string>{"a_dot.png"}) << signal;
    }
}

// A folder with nothing the program takes, also one named like a picture,
// is an error of one line, and no output folder is made for it.
TEST(CliBatch, NothingToConvertIsAnError) {
    TempDir dir;
    std::filesystem::create_directories(dir / "empty");
    std::filesystem::create_directories(dir / "notes");
    testing::write_bytes(dir / "notes" / "read.txt", {'h', 'i'});
    std::filesystem::create_directories(dir / "named.png");
    const struct {
        const char* input;
        // "out/" and "out" try the folder with and without its slash. In the third case a
        // directory bears a picture's name and the output looks like a single file, so the
        // directory must not be mistaken for a picture.
        const char* output;
    } cases[] = {{"empty", "out/"}, {"notes", "out"}, {"named.png", "x.png"}};
    for (const auto& c : cases) {
        const auto r = cli({"convert", (dir / c.input).string(), "-o", (dir / c.output).string()});
        EXPECT_EQ(r.exit_code, 1) << c.input;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.input << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << c.input << ": " << r.out;
        EXPECT_FALSE(std::filesystem::exists(dir / "out")) << c.input;
        EXPECT_FALSE(std::filesystem::exists(dir / "x.png")) << c.input;
    }
}

// "--" ends the options: the arguments after it are inputs even when they
// start with '-', and -o OUTPUT may still follow them.
TEST(CliOptions, DoubleDashEndsTheOptions) {
    // Each pair holds the arguments and the inputs expected from them. In the second, the first
    // --dot-size is an option and the one after "--" is a file name; in the third, the second "--"
    // is itself an input. info has no output, so even --help after the mark is an input.
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"convert", "--", "-leading-dash.png", "-o", "a.png"}, {"-leading-dash.png"}},
        {{"convert", "-o", "a.png", "--dot-size", "4", "--", "-x.png", "--dot-size", "-"},
         {"-x.png", "--dot-size", "-"}},
        {{"convert", "--", "--", "-o", "a.png"}, {"--"}},
        {{"info", "--", "-a.png", "--help"}, {"-a.png", "--help"}},
        {{"export-gif", "--", "-clip.mp4", "--output", "a.gif"}, {"-clip.mp4"}},
    };
    for (const auto& [args, inputs] : cases) {
        cli::Options o;
        ASSERT_NO_THROW(o = cli::parse_arguments(args)) << args[1];
        EXPECT_EQ(o.inputs, inputs) << args[2];
        // Only the second case has more than 7 arguments, 9 in all, and sets a dot size. It must
        // keep the 4 given before "--", and the others must keep the default.
        EXPECT_EQ(o.filter.dot_size, args.size() > 7 ? 4 : FilterSettings{}.dot_size);
        if (o.command != cli::Command::info) {
            EXPECT_FALSE(o.output.empty());
        }
    }
    // Both names after "--" are inputs, and frames takes just one. The line after it shows that -o
    // following the mark still needs its value.
    EXPECT_THROW(cli::parse_arguments({"frames", "--", "-a.gif", "-b.gif", "-o", "d"}),
                 cli::UsageError);
    EXPECT_THROW(cli::parse_arguments({"convert", "--", "a.png", "-o"}), cli::UsageError);
}

// --overwrite replaces files only: a FIFO at the output's name is refused
// before any work, with a clear message, and stays as it was.
TEST(CliConvert, OverwriteNeverReplacesWhatIsNotAFile) {
    TempDir dir;
    cv::imwrite((dir / "in.png").string(), testing::photo_like(16, 12));
    testing::GifSpec layout{4, 4, {{255, 0, 0}, {0, 0, 255}}, {}};
    for (int i = 0; i < 2; ++i)
        layout.frames.push_back({0, 0, 4, 4, std::vector<unsigned char>(16, i), {}, 1, -1, 10});
    testing::write_bytes(dir / "in.gif", testing::make_gif(layout));
    std::filesystem::create_directories(dir / "frames");
    const auto in_png = (dir / "in.png").string(), in_gif = (dir / "in.gif").string();
    // The third case puts the FIFO at the name of the second frame, not the first, to test that
    // all names are checked before anything is written.
    const std::pair<std::filesystem::path, std::vector<std::string>> cases[] = {
        {dir / "fifo.png", {"convert", in_png, "-o", (dir / "fifo.png").string(), "--overwrite"}},
        {dir / "fifo.gif", {"convert", in_gif, "-o", (dir / "fifo.gif").string(), "--overwrite"}},
        {dir / "frames" / "frame_0001.png",
         {"frames", in_gif, "-o", (dir / "frames").string(), "--overwrite"}},
    };
    for (const auto& [fifo, args] : cases) {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << fifo;
        // Opening a FIFO for writing normally waits for a reader, and there is none here, so a
        // program that tried it could hang instead of failing.
        const auto r = cli(args);
        EXPECT_EQ(r.exit_code, 1) << fifo;
        EXPECT_NE(r.err.find(fifo.string() + " is not a regular file"), std::string::npos) << r.err;
        EXPECT_TRUE(std::filesystem::is_fifo(fifo)) << fifo;
    }
    // Frame 0 had a free name, so its absence proves that the run stopped before the first frame
    // and not on reaching the second.
    EXPECT_FALSE(std::filesystem::exists(dir / "frames" / "frame_0000.png"));
}

// Failures name the files the user gave, never a working file, and go to
// standard error also with -q. The file size limit makes every write fail.
TEST(CliConvert, FailuresNameTheUsersFilesOnStandardError) {
    TempDir dir;
    cv::imwrite((dir / "in.png").string(), testing::photo_like(300, 200));
    testing::write_bytes(dir / "broken.mp4", {'n', 'o', 't', ' ', 'a', ' ', 'v', 'i', 'd'});
    std::filesystem::create_directories(dir / "out");
    const auto out = dir / "out";

    struct sigaction ignore {
    }, old_action{};
    // Going over the file size limit raises SIGXFSZ, which by default kills the process. Ignored,
    // the write fails with an error that the program can report. A started program inherits both
    // the ignored signal and the limit, so they are set here before the two runs.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old_action);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // Lowers the soft limit alone. The hard limit stays, because an ordinary process could not
    // raise it again afterwards. 2048 bytes is too little for the filtered 300 x 200 picture.
    small.rlim_cur = 2048;
    setrlimit(RLIMIT_FSIZE, &small);
    const auto batch = cli({"convert", (dir / "in.png").string(), "-o", out.string() + "/", "-q"});
    const auto one = cli({"convert", (dir / "in.png").string(), "-o", (out / "one.png").string()});
    // The limit also applies to the test process, so limit and signal action are put back right
    // after the two runs. No check that could leave the test early stands in between.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &old_action, nullptr);

    EXPECT_EQ(batch.exit_code, 1);
    EXPECT_NE(batch.err.find("cannot write " + (out / "in_dot.png").string()), std::string::npos)
        << batch.err;
    EXPECT_EQ(one.exit_code, 1);
    EXPECT_NE(one.err.find("cannot write " + (out / "one.png").string()), std::string::npos)
        << one.err;
    for (const auto& r : {batch, one}) {
        // ".part" belongs to the names of working files, which the user never gave and must not
        // see in a message.
        EXPECT_EQ(r.err.find(".part"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(names_in(out).empty());

    // Runs with the normal limit again, so the failure comes from the content of broken.mp4, and
    // the message has to name that input and not the output.
    const auto video =
        cli({"convert", (dir / "broken.mp4").string(), "-o", (out / "v.mp4").string(), "-q"});
    EXPECT_EQ(video.exit_code, 1);
    EXPECT_EQ(video.out, "");
    EXPECT_NE(video.err.find("broken.mp4"), std::string::npos) << video.err;
}

// A JPEG cut short is converted as far as it goes, with a warning on
// standard error (also with -q); a picture past the pixel limit is refused
// by its header, before any decoding.
TEST(CliConvert, DamagedAndOversizedStills) {
    TempDir dir;
    std::vector<unsigned char> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", testing::photo_like(64, 48), jpeg));
    testing::write_bytes(dir / "whole.jpg", jpeg);
    // Half of the bytes keep the header, which holds the size, and lose the lower part of the
    // picture.
    jpeg.resize(jpeg.size() / 2);
    testing::write_bytes(dir / "cut.jpg", jpeg);
    // A frame header of 16385 x 16384 and nothing after it.
    testing::write_bytes(dir / "huge.jpg",
                         {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0x40, 0x00, 0x40, 0x01, 1, 1, 0x11, 0});
    for (const bool quiet : {false, true}) {
        std::vector<std::string> args = {"convert", (dir / "cut.jpg").string(), "-o",
                                         (dir / "cut.png").string(), "--overwrite"};
        if (quiet) args.push_back("-q");
        const auto r = cli(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find("warning: " + (dir / "cut.jpg").string() + " is damaged"),
                  std::string::npos)
            << r.err;
        // The result has the full 64 x 48 although half of the data is gone: the size follows the
        // header, not the amount that could be decoded.
        EXPECT_EQ(load_image(dir / "cut.png")->size(), cv::Size(64, 48));
    }
    auto r =
        cli({"convert", (dir / "whole.jpg").string(), "-o", (dir / "whole.png").string(), "-q"});
    EXPECT_EQ(r.exit_code, 0);
    // The intact file must give no warning with the same -q, so the warning above is tied to the
    // damage.
    EXPECT_EQ(r.err, "");
    // info is tried beside convert because it reads the picture too and has to refuse it in the
    // same way.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"convert", (dir / "huge.jpg").string(), "-o",
                                   (dir / "huge.png").string()},
          std::vector<std::string>{"info", (dir / "huge.jpg").string()}}) {
        r = cli(args);
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_NE(r.err.find("too large"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "huge.png"));
}

// --dot-size auto: a spoilt sprite's grid is found per file; a picture
// without one fails alone, naming the file, with nothing written.
constexpr int SPRITE_DOTS = 32;

// Spoils a sprite in one fixed way, so all tests that use it face the same difficulty. The result
// carries the true pitch and origin beside the picture, which the tests use as the right answer.
testing::SpoiltSprite spoilt_sprite(const cv::Mat& sprite) {
    return testing::spoil(sprite, {6, 0.2, 0.3, 0.1, 0.0, 0.97, cv::INTER_CUBIC, 1.0, 80}, 1);
}

TEST(CliDotGrid, FoundGridAtEachScale) {
    TempDir dir;
    const cv::Mat sprite = testing::make_sprite(SPRITE_DOTS, 11);
    const auto spoilt = spoilt_sprite(sprite);
    cv::imwrite((dir / "art.png").string(), spoilt.image);
    const std::string in = (dir / "art.png").string();

    auto r = cli({"info", in});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    double pitch_x = 0, pitch_y = 0, confidence = 0;
    int across = 0, down = 0;
    const auto at = r.out.find("grid: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // sscanf returns how many values it filled, so 5 means the whole line had the expected form,
    // both pitches, both counts and the confidence.
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "grid: %lf x %lf px, %d x %d dots, confidence %lf",
                          &pitch_x, &pitch_y, &across, &down, &confidence),
              5)
        << r.out;
    // Over 32 dots an error of 0.011 pixels per dot adds up to about 0.35 pixels, so the grid
    // stays on the right dots across the whole picture.
    EXPECT_NEAR(pitch_x, spoilt.pitch_x, 0.011);
    EXPECT_NEAR(pitch_y, spoilt.pitch_y, 0.011);
    EXPECT_EQ(std::make_pair(across, down), std::make_pair(SPRITE_DOTS, SPRITE_DOTS));
    EXPECT_GT(confidence, 0);

    r = cli({"convert", in, "--dot-size", "auto", "--scale", "grid", "-o",
             (dir / "dots.png").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto dots = load_image(dir / "dots.png");
    ASSERT_TRUE(dots);
    ASSERT_EQ(dots->size(), sprite.size());
    // Colours are kept (no levels by default): most dots come back close.
    cv::Mat diff;
    cv::absdiff(*dots, sprite, diff);
    int close = 0;
    // A dot counts as close when its worst channel is off by at most 24, so a good mean cannot
    // hide one wrong channel. Of the 1024 dots, at least 972 must pass; a few may be lost to the
    // spoiling.
    for (auto it = diff.begin<cv::Vec3b>(); it != diff.end<cv::Vec3b>(); ++it)
        close += std::max({(*it)[0], (*it)[1], (*it)[2]}) <= 24;
    EXPECT_GE(close, static_cast<int>(0.95 * sprite.total()));

    r = cli(
        {"convert", in, "--dot-size", "auto", "--scale", "3", "-o", (dir / "by3.png").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    cv::Mat expect;
    // The expected picture is built from the program's own grid result, so this checks the
    // enlarging apart from how well the dots were found.
    cv::resize(*dots, expect, {}, 3, 3, cv::INTER_NEAREST);
    EXPECT_EQ(cv::norm(*load_image(dir / "by3.png"), expect, cv::NORM_INF), 0);

    // Without --scale: the picture's size, every dot flat on the found grid.
    r = cli({"convert", in, "--dot-size", "auto", "-o", (dir / "flat.png").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto flat = load_image(dir / "flat.png");
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->size(), spoilt.image.size());
    // A point in the middle of the dot in column 4, row 7: the half pitch added to each whole
    // number keeps it away from the edges. cv::Mat::at takes the row first, hence at(7, 4) in the
    // comparison.
    const cv::Point inside(static_cast<int>(spoilt.origin_x + 4.5 * spoilt.pitch_x),
                           static_cast<int>(spoilt.origin_y + 7.5 * spoilt.pitch_y));
    EXPECT_EQ(flat->at<cv::Vec3b>(inside), dots->at<cv::Vec3b>(7, 4));
    // Runs the search again on the program's own output: the flattened picture must still show the
    // same 32 x 32 dots.
    r = cli({"info", (dir / "flat.png").string()});
    EXPECT_NE(r.out.find("32 x 32 dots"), std::string::npos) << r.out;

    // A colour option still applies, to the found dots.
    r = cli({"convert", in, "--dot-size", "auto", "--scale", "grid", "--colors", "4", "-o",
             (dir / "four.png").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::set<std::array<uchar, 3>> colours;
    const auto four = load_image(dir / "four.png");
    ASSERT_TRUE(four);
    for (auto it = four->begin<cv::Vec3b>(); it != four->end<cv::Vec3b>(); ++it)
        colours.insert({(*it)[0], (*it)[1], (*it)[2]});
    // auto leaves colours as they are by default, so a count of at most 4 can come only from
    // --colors being applied to the found dots.
    EXPECT_LE(colours.size(), 4u);
}

TEST(CliDotGrid, PictureWithoutAGridFailsAndWritesNothing) {
    TempDir dir;
    const std::string photo = (dir / "photo.png").string();
    cv::imwrite(photo, testing::make_photo_like(320, 240, 5));
    // For info a picture without a grid is a normal answer and exits with 0. For convert with auto
    // the same finding is a failure, since there is nothing to build the dots on.
    auto r = cli({"info", photo});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("grid: no dot grid\n"), std::string::npos) << r.out;

    r = cli({"convert", photo, "--dot-size", "auto", "-o", (dir / "out.png").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tilvane-cli: " + photo + ": no dot grid was found; nothing was written\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));

    // In a batch it fails alone; the pixel art beside it is converted.
    const auto in = dir / "in", out = dir / "out";
    std::filesystem::create_directories(in);
    cv::imwrite((in / "photo.png").string(), testing::make_photo_like(320, 240, 5));
    cv::imwrite((in / "art.png").string(),
                spoilt_sprite(testing::make_sprite(SPRITE_DOTS, 12)).image);
    r = cli({"convert", in.string(), "--dot-size", "auto", "--scale", "grid", "-o",
             out.string() + "/"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The grid is searched for each file separately, so the photo's failure does not keep art.png
    // from being converted, though it still makes the exit code 1.
    EXPECT_EQ(r.out, "1 converted, 1 failed\n");
    EXPECT_NE(r.err.find("photo.png: no dot grid was found"), std::string::npos) << r.err;
    EXPECT_EQ(names_in(out), std::set<std::string>{"art_dot.png"});
    EXPECT_EQ(load_image(out / "art_dot.png")->size(), cv::Size(SPRITE_DOTS, SPRITE_DOTS));
}

TEST(CliDotGrid, AnimatedGifKeepsOneGridForEveryFrame) {
    TempDir dir;
    std::vector<cv::Mat> frames;
    for (std::uint32_t seed : {31u, 32u, 33u}) {
        cv::Mat big;
        // Enlarged by a whole factor without smoothing, each dot is an exact 5 x 5 block and a
        // frame is 160 x 160. The grid is plain, so the result can be compared exactly and not
        // just closely.
        cv::resize(testing::make_sprite(SPRITE_DOTS, seed), big, {}, 5, 5, cv::INTER_NEAREST);
        frames.push_back(big);
    }
    write_animated_gif(dir / "anim.gif", frames, {100, 200, 300}, WriteMode::keep_existing);
    const auto r = cli({"convert", (dir / "anim.gif").string(), "--dot-size", "auto", "--scale",
                        "grid", "-o", (dir / "out.gif").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto out = decode_gif_frames(dir / "out.gif");
    ASSERT_EQ(out.frames.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(out.frames[i].size(), cv::Size(SPRITE_DOTS, SPRITE_DOTS));
        cv::Mat bgr;
        // GIF frames are decoded with alpha, while the source frames have three channels; the two
        // must match before cv::norm can compare them.
        cv::cvtColor(out.frames[i], bgr, cv::COLOR_BGRA2BGR);
        cv::Mat small;
        // A factor of 0.2 undoes the enlarging by 5 and takes one pixel from each dot, which gives
        // back the 32 x 32 sprite.
        cv::resize(frames[i], small, {}, 0.2, 0.2, cv::INTER_NEAREST);
        EXPECT_EQ(cv::norm(bgr, small, cv::NORM_INF), 0) << i;
    }
}

TEST(CliDotGrid, AutoOptions) {
    const auto o = cli::parse_arguments({"convert", "a.png", "--dot-size", "auto", "-o", "b.png"});
    EXPECT_TRUE(o.find_grid);
    // With auto the default level is color_original, where a fixed dot size gets color_standard.
    // An explicit --color-level still wins, as the next check shows.
    EXPECT_EQ(o.filter.color_level, "color_original");
    EXPECT_EQ(cli::parse_arguments({"convert", "a.png", "--dot-size", "auto", "--color-level",
                                    "color_few", "-o", "b.png"})
                  .filter.color_level,
              "color_few");
    EXPECT_FALSE(cli::parse_arguments({"convert", "a.png", "-o", "b.png"}).find_grid);
    // The found grid decides the dots, so a free output size is refused beside auto, as is auto
    // for export-gif.
    EXPECT_THROW(cli::parse_arguments({"convert", "a.png", "--dot-size", "auto", "--output-size",
                                       "8x8", "-o", "b.png"}),
                 cli::UsageError);
    EXPECT_THROW(cli::parse_arguments({"export-gif", "a.mp4", "--dot-size", "auto", "-o", "b.gif"}),
                 cli::UsageError);
}

}  // namespace
}  // namespace tilvane
