// SPDX-License-Identifier: GPL-3.0-or-later
// convert --save-palette: the palette a conversion used, written beside its
// result, gives the same result back through --palette.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/formats/file_io.hpp"
#include "engine/formats/gif/gif_writer.hpp"
#include "support/fixtures.hpp"
#include "support/pixel_art_cases.hpp"
#include "support/run_process.hpp"

namespace tilvane {
namespace {

namespace fs = std::filesystem;

// Converts each input twice through the command line: once with its own colour options and
// --save-palette, then with the saved file given to --palette, and expects both outputs to be the
// same byte for byte. The inputs are a still, an animated GIF and enlarged pixel art, all written
// to a temporary folder first. A second test makes calls that must fail and checks the exit code,
// the message and that the named outputs did not appear.
testing::ProcessResult cli(std::vector<std::string> args) {
    return testing::run_process(TILVANE_CLI_PATH, args);
}

TEST(CliSavePalette, TheSavedPaletteGivesTheSameResult) {
    testing::TempDir dir;
    const fs::path photo = dir / "photo.png", gif = dir / "anim.gif", art = dir / "art.png";
    cv::imwrite(photo.string(), testing::make_photo_like(160, 120, 4));
    std::vector<cv::Mat> frames;
    for (unsigned v : {1u, 2u, 3u}) frames.push_back(testing::photo_like(64, 48, v));
    write_animated_gif(gif, frames, {100, 100, 100}, WriteMode::keep_existing);
    cv::Mat big;
    // Nearest-neighbour enlargement turns each sprite pixel into a hard-edged 5 x 5 block, which
    // gives --dot-size auto a grid to find in the last case.
    cv::resize(testing::make_sprite(20, 7u), big, {}, 5, 5, cv::INTER_NEAREST);
    cv::imwrite(art.string(), big);

    // The options must be name and value pairs: the second run walks them two at a time and reads
    // i + 1, so a flag without a value would shift the pairs or read past the end.
    struct Case {
        fs::path in;
        std::string ext, palette;
        std::vector<std::string> options;
    } cases[] = {
        {photo, ".png", "p.gpl", {"--colors", "12", "--dither", "floyd-steinberg"}},
        {photo, ".png", "p.png", {"--colors", "5"}},
        {gif, ".gif", "g.hex", {"--colors", "8"}},
        {gif, ".gif", "g.pal", {"--palette", "gameboy"}},
        {art, ".png", "a.gpl", {"--dot-size", "auto", "--scale", "grid", "--colors", "6"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The case number keeps outputs with the same extension apart in the shared folder; the
        // palette names differ between cases for the same reason.
        const std::string first = (dir / ("first" + std::to_string(n) + c.ext)).string();
        const std::string again = (dir / ("again" + std::to_string(n) + c.ext)).string();
        const std::string saved = (dir / c.palette).string();
        ++n;
        std::vector<std::string> args = {"convert", c.in.string(),    "-o",
                                         first,     "--save-palette", saved};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = cli(args);
        ASSERT_EQ(r.exit_code, 0) << c.palette << ": " << r.err;
        // The same options with the saved palette in place of the choice.
        args = {"convert", c.in.string(), "-o", again, "--palette", saved};
        // Drops --colors and --palette together with their values, since the saved file now
        // decides the colours. The pixel art case keeps "--dot-size auto --scale grid" and loses
        // "--colors 6".
        for (size_t i = 0; i < c.options.size(); i += 2)
            if (c.options[i] != "--colors" && c.options[i] != "--palette")
                args.insert(args.end(), {c.options[i], c.options[i + 1]});
        r = cli(args);
        ASSERT_EQ(r.exit_code, 0) << c.palette << ": " << r.err;
        // Whole files are compared, not decoded pixels, so a different order of colours in a GIF's
        // table would fail too.
        EXPECT_EQ(read_file_bytes(first), read_file_bytes(again)) << c.palette;
    }
}

TEST(CliSavePalette, RefusedBeforeAnyWork) {
    testing::TempDir dir;
    const std::string in = (dir / "in.png").string(), out = (dir / "out.png").string();
    cv::imwrite(in, testing::make_photo_like(64, 48, 2));
    // A single known byte, read again at the end of the test to prove that the refused run left
    // this file alone.
    testing::write_bytes(dir / "taken.gpl", {'x'});
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    } cases[] = {
        {{"convert", in, "-o", out, "--save-palette", (dir / "p.gpl").string()},
         2,
         "--save-palette needs --colors N or --palette"},
        {{"convert", in, "-o", out, "--colors", "4", "--save-palette", (dir / "p.txt").string()},
         2,
         "--save-palette writes .gpl, .hex, .pal or .png"},
        {{"convert", in, in, "-o", (dir / "many").string() + "/", "--colors", "4", "--save-palette",
          (dir / "p.gpl").string()},
         2,
         "--save-palette is for one input"},
        {{"convert", in, "-o", out, "--colors", "4", "--save-palette",
          (dir / "taken.gpl").string()},
         1,
         "taken.gpl exists"},
    };
    // The cases share one folder and one output name, so a file left by one case also fails those
    // after it. Wrong options exit with 2, a palette name already taken with 1.
    for (const Case& c : cases) {
        const auto r = cli(c.args);
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(dir / "p.gpl"));
        EXPECT_FALSE(fs::exists(dir / "many"));
    }
    EXPECT_EQ(read_file_bytes(dir / "taken.gpl"), std::vector<unsigned char>{'x'});
}

}  // namespace
}  // namespace tilvane
