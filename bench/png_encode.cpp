// SPDX-License-Identifier: GPL-3.0-or-later
// The PNG writer's bytes and time over zlib levels, strategies and row filters, for each picture
// given.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "engine/formats/png.hpp"

using namespace tilvane;

namespace {

// Times PNG encoding in memory and prints one row per measurement, with the size in bytes and a
// median in milliseconds. Each picture is decoded once outside the timed span, then encoded again
// for every round. Without the grid flag, compare_defaults sets OpenCV's encoder against
// encode_png with its defaults. With it, main prints an OpenCV row as the baseline and then one
// row for each mix of row filter, level and strategy.
const char* rows_name(PngCompression::Rows r) {
    switch (r) {
        case PngCompression::Rows::adaptive:
            return "adaptive";
        case PngCompression::Rows::paeth:
            return "paeth";
        case PngCompression::Rows::none:
            return "none";
    }
    return "?";
}

// Anything but 0 and 1 is named "rle", so a strategy added to the grid in main needs its own case
// here.
const char* strategy_name(int s) {
    return s == 0 ? "default" : s == 1 ? "filtered" : "rle";
}

// Takes a copy, so the caller's samples keep their order. An even count gives the upper middle
// value: with 4 samples it is v[2], the third smallest. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class Write>
double time_ms(Write&& write) {
    const auto t0 = std::chrono::steady_clock::now();
    write();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int compare_defaults(int argc, char** argv, int rounds) {
    std::printf("%-22s %12s %10s %12s %10s %8s\n", "picture", "opencv B", "opencv ms", "tilvane B",
                "tilvane ms", "kind");
    for (int a = 1; a < argc; ++a) {
        const cv::Mat image = cv::imread(argv[a], cv::IMREAD_UNCHANGED);
        // imread reports a failure as an empty image, not an exception. One unreadable picture
        // ends the run with status 1, and the rows already printed stand.
        if (image.empty()) {
            std::fprintf(stderr, "cannot read %s\n", argv[a]);
            return 1;
        }
        std::vector<unsigned char> before, after;
        std::vector<double> before_ms, after_ms;
        for (int r = 0; r < rounds; ++r) {
            before_ms.push_back(time_ms([&] { cv::imencode(".png", image, before); }));
            // Storing the result in `after` falls inside the timed span.
            after_ms.push_back(time_ms([&] { after = encode_png(image); }));
        }
        const char* name = std::strrchr(argv[a], '/');
        // Byte 25 is the PNG colour type: 8 bytes of signature, 4 of chunk length, 4 of chunk
        // name, then width and height at 4 each put the bit depth at 24 and the colour type next.
        // 3 means a palette.
        std::printf("%-22s %12zu %10.1f %12zu %10.1f %8s\n", name ? name + 1 : argv[a],
                    before.size(), median(before_ms), after.size(), median(after_ms),
                    after[25] == 3 ? "indexed" : "truecolor");
    }
    return 0;
}

}  // namespace

// Usage: bench_png_encode [--grid] PICTURE.png... (ROUNDS from the environment, 5 unless set)
// Without --grid: OpenCV's PNG writer against the writer's defaults, taken
// alternately, medians of the time.
int main(int argc, char** argv) {
    const char* env = std::getenv("ROUNDS");
    // atoi gives 0 for text that is no number; raising it to 1 keeps the sample vectors from being
    // empty when the median is picked.
    const int rounds = env ? std::max(1, std::atoi(env)) : 5;
    if (argc > 1 && std::strcmp(argv[1], "--grid") != 0)
        return compare_defaults(argc, argv, rounds);
    // Drops one argument so that argv[1] is the first picture after --grid. With no arguments at
    // all argc becomes 0, and only the header is printed.
    --argc;
    ++argv;
    std::printf("%-16s %-8s %-5s %-9s %-9s %10s %9s\n", "picture", "rows", "level", "strategy",
                "kind", "bytes", "ms");
    for (int a = 1; a < argc; ++a) {
        const cv::Mat image = cv::imread(argv[a], cv::IMREAD_UNCHANGED);
        if (image.empty()) {
            std::fprintf(stderr, "cannot read %s\n", argv[a]);
            return 1;
        }
        {
            std::vector<double> ms;
            std::vector<unsigned char> png;
            for (int r = 0; r < rounds; ++r) {
                const auto t0 = std::chrono::steady_clock::now();
                cv::imencode(".png", image, png);
                ms.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count());
            }
            std::sort(ms.begin(), ms.end());
            const char* name = std::strrchr(argv[a], '/');
            std::printf("%-16s %-8s %-5s %-9s %-9s %10zu %9.1f\n", name ? name + 1 : argv[a],
                        "opencv", "-", "-", png[25] == 3 ? "indexed" : "truecolor", png.size(),
                        ms[ms.size() / 2]);
        }
        for (auto rows : {PngCompression::Rows::adaptive, PngCompression::Rows::paeth,
                          PngCompression::Rows::none})
            for (int level : {1, 2, 3, 4, 5, 6, 7, 9})
                for (int strategy : {0, 1, 3}) {
                    // 3 row filters, 8 levels and 3 strategies make 72 settings a picture, so 360
                    // encodes at 5 rounds.
                    const PngCompression how{level, strategy, rows};
                    std::vector<double> ms;
                    std::vector<unsigned char> png;
                    for (int r = 0; r < rounds; ++r)
                        ms.push_back(time_ms([&] { png = encode_png(image, how); }));
                    const std::size_t bytes = png.size();
                    const int colour_type = png[25];
                    std::sort(ms.begin(), ms.end());
                    const char* name = std::strrchr(argv[a], '/');
                    std::printf("%-16s %-8s %-5d %-9s %-9s %10zu %9.1f\n",
                                name ? name + 1 : argv[a], rows_name(rows), level,
                                strategy_name(strategy), colour_type == 3 ? "indexed" : "truecolor",
                                bytes, ms[ms.size() / 2]);
                    // Shows each row as soon as it is measured, even when stdout is a pipe or a
                    // file and would be held in a buffer.
                    std::fflush(stdout);
                }
    }
    return 0;
}
