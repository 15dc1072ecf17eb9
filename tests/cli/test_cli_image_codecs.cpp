// SPDX-License-Identifier: GPL-3.0-or-later
// OpenCV's image codecs as a module of their own: loaded only when a still
// needs them, and their absence a clear refusal of that still alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "engine/formats/image_codecs.hpp"
#include "engine/formats/png.hpp"
#include "engine/formats/still_image.hpp"
#include "support/fixtures.hpp"
#include "support/run_process.hpp"

namespace tilvane {
namespace {

namespace fs = std::filesystem;

testing::ProcessResult cli_at(const fs::path& program, const std::vector<std::string>& args) {
    return testing::run_process(program.string(), args);
}

// The files the dynamic loader opens during a run of the command line, as
// glibc's loader reports them on standard error.
std::string loaded_files(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"LD_DEBUG=files", TILVANE_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return testing::run_process("/usr/bin/env", all).err;
}

// Stills of each kind the program takes in, written by OpenCV itself.
struct Stills {
    testing::TempDir dir;
    Stills() {
        for (const char* name : {"in.jpg", "in.bmp", "in.webp", "in.png"})
            EXPECT_TRUE(cv::imwrite((dir / name).string(), testing::photo_like(48, 32))) << name;
    }
    std::string operator()(const char* name) const { return (dir / name).string(); }
};

TEST(ImageCodecsModule, LoadedOnlyWhenAStillNeedsIt) {
    Stills in;
    const std::string video = (fs::path(TILVANE_MEDIA_DIR) / "s5.mp4").string();
    const struct {
        std::vector<std::string> args;
        bool needs_codecs;
    } runs[] = {
        {{"--version"}, false},
        {{"convert", video, "-o", in("clip.mp4"), "-q"}, false},
        {{"convert", in("in.png"), "-o", in("from_png.png"), "-q"}, false},
        {{"convert", in("in.webp"), "-o", in("from_webp.png"), "-q"}, false},
        {{"convert", in("in.jpg"), "-o", in("from_jpg.png"), "-q"}, true},
        {{"convert", in("in.bmp"), "-o", in("from_bmp.png"), "-q"}, true},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.args.back());
        const std::string files = loaded_files(run.args);
        // The report is there at all: OpenCV's core is always loaded.
        ASSERT_NE(files.find("libopencv_core"), std::string::npos) << files.substr(0, 2000);
        EXPECT_EQ(files.find("imgcodecs") != std::string::npos, run.needs_codecs);
        EXPECT_EQ(files.find(std::string(IMAGE_CODECS_MODULE)) != std::string::npos,
                  run.needs_codecs);
    }
    for (const char* out :
         {"clip.mp4", "from_png.png", "from_webp.png", "from_jpg.png", "from_bmp.png"})
        EXPECT_TRUE(fs::is_regular_file(in.dir / out)) << out;
}

// The program copied to a folder of its own, with the module missing or
// damaged: JPEG and BMP are refused naming the module, nothing is written,
// the other kinds convert as before.
TEST(ImageCodecsModule, MissingOrBrokenModuleRefusesOnlyTheStillsThatNeedIt) {
    Stills in;
    testing::TempDir install;
    const fs::path program = install / "bin" / "tilvane-cli";
    fs::create_directories(program.parent_path());
    fs::copy_file(TILVANE_CLI_PATH, program);
    const fs::path module = install / "lib" / "tilvane" / std::string(IMAGE_CODECS_MODULE);
    for (const char* state : {"is missing", "cannot be loaded"}) {
        SCOPED_TRACE(state);
        if (std::string(state) == "cannot be loaded") {
            fs::create_directories(module.parent_path());
            testing::write_bytes(module, {'n', 'o', 't', ' ', 'E', 'L', 'F'});
        }
        for (const char* name : {"in.jpg", "in.bmp"}) {
            const fs::path out = in.dir / (std::string(name) + ".out.png");
            const auto r = cli_at(program, {"convert", in(name), "-o", out.string()});
            EXPECT_NE(r.exit_code, 0) << name;
            EXPECT_NE(r.err.find("cannot read an image from " + in(name)), std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(std::string(IMAGE_CODECS_MODULE) + " " + state), std::string::npos)
                << r.err;
            EXPECT_FALSE(fs::exists(out)) << name;
        }
        for (const char* name : {"in.png", "in.webp"}) {
            const fs::path out = in.dir / (std::string(name) + "." + state[0] + ".png");
            const auto r = cli_at(program, {"convert", in(name), "-o", out.string(), "-q"});
            EXPECT_EQ(r.exit_code, 0) << name << r.err;
            EXPECT_TRUE(fs::is_regular_file(out)) << name;
        }
    }
}

// In-process: a module that is not there is reported, never called; the
// tests' own (found under the build folder as under an install) reads
// JPEG and BMP and writes the grey and 16-bit PNGs the own writer leaves to it.
TEST(ImageCodecsModule, LoaderReportsAbsenceAndServesThroughTheModule) {
    const ImageCodecs none("/nonexistent/" + std::string(IMAGE_CODECS_MODULE));
    EXPECT_FALSE(none.loaded());
    EXPECT_EQ(none.problem(),
              "the image codecs module /nonexistent/tilvane-image-codecs.so is missing");
    EXPECT_THROW(none.decode({0xFF, 0xD8, 0xFF}, cv::IMREAD_COLOR), ImageCodecsUnavailable);

    ASSERT_TRUE(ImageCodecs::shared().loaded()) << ImageCodecs::shared().problem();
    const cv::Mat photo = testing::photo_like(20, 10);
    for (const char* ext : {".jpg", ".bmp"}) {
        std::vector<unsigned char> bytes;
        ASSERT_TRUE(cv::imencode(ext, photo, bytes));
        const StillRead read = read_still_bytes(bytes, ext);
        ASSERT_TRUE(read.image) << ext << read.reason;
        EXPECT_EQ(read.image->size(), photo.size()) << ext;
    }
    // Bytes no decoder takes stay unreadable, with no reason beyond the file.
    const StillRead junk = read_still_bytes({0xFF, 0xD8, 0xFF, 0, 1, 2}, ".jpg");
    EXPECT_FALSE(junk.image);
    EXPECT_TRUE(junk.reason.empty());

    cv::Mat grey(6, 5, CV_8UC1), deep(6, 5, CV_16UC3);
    cv::randu(grey, 0, 256);
    cv::randu(deep, 0, 65536);
    for (const cv::Mat& picture : {grey, deep}) {
        const cv::Mat back = cv::imdecode(encode_png(picture), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(back.type(), picture.type());
        EXPECT_EQ(cv::norm(back, picture, cv::NORM_INF), 0);
    }
}

}  // namespace
}  // namespace tilvane
