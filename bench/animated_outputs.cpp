// SPDX-License-Identifier: GPL-3.0-or-later
// A video's start as GIF, WebP and APNG side by side: bytes, the whole
// export's time, the writer's time alone over the same frames, and whether
// the WebP and APNG frames equal the GIF's. A plain program:
//   build/bench/bench_animated_outputs [VIDEO] [--fps N] [--duration S]
//                                      [--colors N] [--dot-size N]
// (VIDEO defaults to OpenCV's vtest.avi).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/formats/animation/animation_output.hpp"
#include "engine/formats/gif/gif_reader.hpp"
#include "engine/runs/file_conversion.hpp"
#include "support/animation_decoders.hpp"
#include "support/fixtures.hpp"

using namespace tilvane;
namespace fs = std::filesystem;

namespace {

// The steady clock never goes back, so a change of the system time during a long export cannot
// spoil a figure.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    fs::path video = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
    int fps = 10, duration = 10;
    ConversionSettings settings;
    // A GIF colour table holds at most 256 colours, so the default of 16 stays well inside it.
    settings.filter.adaptive_colors = 16;
    settings.filter.dot_size = 4;
    // An option counts only with a value after it. Whatever matches no branch is taken as the
    // video's path, and the last such argument wins.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--fps" && has_value) {
            fps = std::atoi(argv[++i]);
        } else if (a == "--duration" && has_value) {
            duration = std::atoi(argv[++i]);
        } else if (a == "--colors" && has_value) {
            settings.filter.adaptive_colors = std::atoi(argv[++i]);
        } else if (a == "--dot-size" && has_value) {
            settings.filter.dot_size = std::atoi(argv[++i]);
        } else {
            video = a;
        }
    }
    testing::TempDir dir;
    std::printf("%s, %d fps, %d s, %d colours, dot %d\n", video.c_str(), fps, duration,
                settings.filter.adaptive_colors, settings.filter.dot_size);
    std::printf("%-5s %12s %10s %12s %s\n", "", "bytes", "export s", "writer s", "frames");

    testing::DecodedAnimation gif;
    std::vector<cv::Mat> frames;
    std::vector<double> times;
    // The GIF has to come first: its pass fills `gif`, `frames` and `times`, which the WebP and
    // APNG passes compare with and write again.
    for (const char* ext : {"gif", "webp", "apng"}) {
        const fs::path out = dir / (std::string("out.") + ext);
        const auto start = std::chrono::steady_clock::now();
        const RunOutcome outcome =
            export_gif_file(video, out, settings, duration, fps, WriteMode::keep_existing, {});
        const double export_s = seconds_since(start);
        if (!outcome.ok()) {
            std::fprintf(stderr, "%s: %s\n", ext, outcome.message.c_str());
            return 1;
        }
        std::string same = "the reference";
        if (gif.frames.empty()) {
            gif = testing::decode_animation(out);
            // The GIF is read a second time for the writer timing below; `gif` itself is kept for
            // the comparisons.
            GifFrames read = decode_gif_frames(out);
            frames = std::move(read.frames);
            // Each frame gets the same time in milliseconds, 100 at 10 fps. The floating-point
            // 1000.0 keeps the fraction at rates such as 30 fps, about 33.33.
            times.assign(frames.size(), 1000.0 / fps);
        } else {
            const auto got = testing::decode_animation(out);
            // The counts are compared first, so the loop never reads past the GIF's frames.
            // NORM_INF is the largest difference in any channel, so 0 means every pixel is
            // identical; the first unequal frame ends the loop.
            bool equal = got.frames.size() == gif.frames.size();
            for (size_t i = 0; equal && i < got.frames.size(); ++i)
                equal = cv::norm(got.frames[i], gif.frames[i], cv::NORM_INF) == 0;
            same = (equal ? "equal to the GIF's (" : "DIFFERENT from the GIF's (") +
                   std::to_string(got.frames.size()) + ")";
        }
        // The writer alone over the GIF's frames.
        const fs::path again = dir / (std::string("again.") + ext);
        // The clock covers opening the writer and finish() as well as the frames, so work put off
        // until the end is counted too.
        const auto write_start = std::chrono::steady_clock::now();
        auto writer =
            open_animated_writer(*animated_format_of(again), again, WriteMode::keep_existing);
        for (size_t i = 0; i < frames.size(); ++i) writer->add_frame(frames[i], times[i]);
        writer->finish();
        const double write_s = seconds_since(write_start);
        // The bytes are those of the whole export, not of the second file. file_size returns
        // uintmax_t, which is what %ju expects.
        std::printf("%-5s %12ju %10.2f %12.3f %s\n", ext, fs::file_size(out), export_s, write_s,
                    same.c_str());
    }
    return 0;
}
