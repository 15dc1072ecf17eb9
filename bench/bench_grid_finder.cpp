// SPDX-License-Identifier: GPL-3.0-or-later
// The grid finder over generated spoilt sprites (share recovered, pitch and
// phase errors), its time at 1 MP and 12 MP, and its answer for pictures
// given on the command line (photos should be refused):
// build/bench/bench_grid_finder [PICTURE...]
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/filter/color_distance.hpp"
#include "engine/filter/grid_finder.hpp"
#include "support/pixel_art_cases.hpp"

using namespace tilvane;
using testing::Spoiling;

namespace {

// Dots along each side of a generated sprite: 32 x 32 is 1024 dots, so the 95 % limit below asks
// for at least 973 of them.
constexpr int SPRITE = 32;
constexpr double SAME_DOT = 5.0;  // CIEDE2000 within which a dot came back

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Share of the sprite's dots the resampled grid gives back: nearer their
// own colour than any other of the sprite's, or (`strict`) within SAME_DOT.
double dots_back(const cv::Mat& sprite, const cv::Mat& dots, bool strict) {
    // Dots are compared by position, so a grid with even one row or column too many or too few
    // scores nothing.
    if (dots.size() != sprite.size()) return 0;
    // The sprite's distinct colours. Exact comparison of the doubles works here because equal
    // pixels go through the same conversion and give equal results.
    std::vector<std::array<double, 3>> palette;
    for (auto it = sprite.begin<cv::Vec3b>(); it != sprite.end<cv::Vec3b>(); ++it) {
        const auto lab = to_cielab(*it);
        if (std::find(palette.begin(), palette.end(), lab) == palette.end()) palette.push_back(lab);
    }
    int same = 0;
    for (int y = 0; y < sprite.rows; ++y)
        for (int x = 0; x < sprite.cols; ++x) {
            const auto truth = to_cielab(sprite.at<cv::Vec3b>(y, x));
            const auto got = to_cielab(dots.at<cv::Vec3b>(y, x));
            const double d = ciede2000(truth, got);
            if (strict) {
                same += d <= SAME_DOT;
                continue;
            }
            // A tie still counts as nearest, since another colour has to be strictly closer to
            // take the dot away.
            bool nearest = true;
            for (const auto& p : palette)
                if (p != truth && ciede2000(p, got) < d) nearest = false;
            same += nearest;
        }
    return static_cast<double>(same) / sprite.total();
}

void cases() {
    // The fixed seed gives the same cases on each run with the same standard library. All cases
    // draw from this one generator in turn, so adding, removing or reordering a draw changes every
    // case after it.
    std::mt19937 rng(2026);
    auto real = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    const int interpolations[] = {cv::INTER_LINEAR, cv::INTER_CUBIC, cv::INTER_AREA,
                                  cv::INTER_NEAREST};
    int recovered = 0, found = 0, strict_recovered = 0;
    // Starts at 1 and can only fall, so 1.00 is also what gets printed when no case was recovered.
    double least_confidence = 1;
    double worst_pitch = 0, sum_pitch = 0, worst_phase = 0, sum_phase = 0;
    const int n = 100;
    for (int i = 0; i < n; ++i) {
        const cv::Mat sprite = testing::make_sprite(SPRITE, 100 + i);
        Spoiling how;
        // The remainder is 0 to 14, so a dot is enlarged to 2 to 16 pixels.
        how.scale = 2 + static_cast<int>(rng() % 15);
        how.cut_x = real(0, 0.35);
        how.cut_y = real(0, 0.35);
        how.cut_right = real(0, 0.35);
        how.cut_bottom = real(0, 0.35);
        // Under three pixels a dot cannot shrink and stay readable.
        how.resize = how.scale < 3 ? real(1.0, 1.1) : real(0.9, 1.1);
        how.interpolation = interpolations[rng() % 4];
        how.noise = real(0, 3);
        // Quality runs from 60 to 95, both included.
        how.jpeg_quality = 60 + static_cast<int>(rng() % 36);
        const auto spoilt = testing::spoil(sprite, how, i);
        const auto grid = find_dot_grid(spoilt.image);
        // Stays 0 when no grid is found, so such a case counts as missed.
        double share = 0;
        if (grid) {
            ++found;
            // The pitch error is relative and taken from the worse axis: 7.07 found where 7 is
            // true gives 0.01, printed as 1 %.
            const double pe = std::max(std::abs(grid->x.pitch - spoilt.pitch_x) / spoilt.pitch_x,
                                       std::abs(grid->y.pitch - spoilt.pitch_y) / spoilt.pitch_y);
            // The origin error is a plain difference in pixels, so an origin one whole dot away
            // counts as a full pitch.
            const double fe = std::max(std::abs(grid->x.origin - spoilt.origin_x),
                                       std::abs(grid->y.origin - spoilt.origin_y));
            worst_pitch = std::max(worst_pitch, pe);
            sum_pitch += pe;
            worst_phase = std::max(worst_phase, fe);
            sum_phase += fe;
            const cv::Mat dots = resample_to_grid(spoilt.image, *grid, true);
            share = dots_back(sprite, dots, false);
            // The strict count is kept apart and does not decide whether the case is recovered.
            strict_recovered += dots_back(sprite, dots, true) >= 0.95;
        }
        const bool ok = share >= 0.95;
        recovered += ok;
        // Reading the grid is allowed here because the share can reach 0.95 only when one was
        // found.
        if (ok) least_confidence = std::min(least_confidence, grid->confidence);
        if (!ok)
            std::printf(
                "missed: x%d cut %.2f/%.2f resize %.3f interp %d noise %.1f jpeg %d -> %s "
                "pitch %.3f/%.3f (true %.3f) origin %.2f/%.2f (true %.2f/%.2f) dots %dx%d "
                "conf %.2f back %.3f\n",
                how.scale, how.cut_x, how.cut_y, how.resize, how.interpolation, how.noise,
                how.jpeg_quality, grid ? "grid" : "none", grid ? grid->x.pitch : 0,
                grid ? grid->y.pitch : 0, spoilt.pitch_x, grid ? grid->x.origin : 0,
                grid ? grid->y.origin : 0, spoilt.origin_x, spoilt.origin_y,
                grid ? grid->x.dots : 0, grid ? grid->y.dots : 0, grid ? grid->confidence : 0,
                share);
    }
    std::printf(
        "cases: %d of %d recovered (the grid's size, and >= 95 %% of dots nearest their "
        "own colour), %d grids found; %d with >= 95 %% of dots within CIEDE2000 %.0f\n",
        recovered, n, found, strict_recovered, SAME_DOT);
    std::printf("least confidence of a recovered case: %.2f (accepted from %.2f)\n",
                least_confidence, MIN_GRID_CONFIDENCE);
    // The means are over every grid found, including those of missed cases, and the check keeps
    // the division from being by zero.
    if (found > 0)
        std::printf(
            "pitch error: mean %.4f %%, worst %.4f %%; origin error: mean %.3f px, worst %.3f px\n",
            100 * sum_pitch / found, 100 * worst_pitch, sum_phase / found, worst_phase);
}

int colour_count(const cv::Mat& bgr) {
    std::vector<std::uint32_t> keys;
    // Packs a pixel into one number with blue lowest: blue 1, green 2, red 3 gives 1 + 512 +
    // 196608 = 197121. Different colours therefore never share a key.
    for (auto it = bgr.begin<cv::Vec3b>(); it != bgr.end<cv::Vec3b>(); ++it)
        keys.push_back((*it)[0] | (*it)[1] << 8 | (*it)[2] << 16);
    // std::unique drops only neighbouring repeats, so the keys must be sorted first. The distance
    // to its returned end is the number of distinct colours.
    std::sort(keys.begin(), keys.end());
    return static_cast<int>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

// A 64 x 64 sprite enlarged x7, resized to 97 % and saved as JPEG 80: the
// dots within CIEDE2000 3 of the sprite, and the colours, before and after
// snapping.
void example() {
    const cv::Mat sprite = testing::make_sprite(64, 3);
    // The values are given by position, so this line depends on the order of Spoiling's fields.
    const auto spoilt =
        testing::spoil(sprite, {7, 0.2, 0.3, 0, 0, 0.97, cv::INTER_LINEAR, 0, 80}, 1);
    const auto grid = find_dot_grid(spoilt.image);
    if (!grid) {
        std::printf("example: no grid found\n");
        return;
    }
    // The percentage of dots close to the sprite's own, or 0 when the sizes differ. With 64 x 64 =
    // 4096 dots, 4055 close ones give 99.0 %.
    auto within = [&](const cv::Mat& dots) {
        if (dots.size() != sprite.size()) return 0.0;
        int n = 0;
        for (int y = 0; y < sprite.rows; ++y)
            for (int x = 0; x < sprite.cols; ++x)
                n += ciede2000(to_cielab(sprite.at<cv::Vec3b>(y, x)),
                               to_cielab(dots.at<cv::Vec3b>(y, x))) <= 3.0;
        return 100.0 * n / sprite.total();
    };
    // Both pictures come from the same grid, so any difference between their figures is due to
    // snapping alone.
    const cv::Mat raw = resample_to_grid(spoilt.image, *grid, false);
    const cv::Mat snapped = resample_to_grid(spoilt.image, *grid, true);
    std::printf(
        "example x7 97 %% JPEG 80: grid %.3f x %.3f px (true %.3f), %d x %d dots, "
        "confidence %.2f; within CIEDE2000 3: %.1f %% (snapped %.1f %%); colours %d, "
        "snapped %d (the sprite: %d)\n",
        grid->x.pitch, grid->y.pitch, spoilt.pitch_x, grid->x.dots, grid->y.dots, grid->confidence,
        within(raw), within(snapped), colour_count(raw), colour_count(snapped),
        colour_count(sprite));
}

void timing(int dots, int scale, const char* label) {
    const cv::Mat sprite = testing::make_sprite(dots, 7);
    Spoiling how;
    how.scale = scale;
    how.resize = 0.97;
    how.jpeg_quality = 80;
    const auto spoilt = testing::spoil(sprite, how, 1);
    // Keeps the fastest of five runs, which is the one least disturbed by other work on the
    // machine. The start value of 1e9 seconds is there to be beaten by the first run.
    double best_find = 1e9, best_resample = 1e9;
    for (int run = 0; run < 5; ++run) {
        auto t = std::chrono::steady_clock::now();
        const auto grid = find_dot_grid(spoilt.image);
        best_find = std::min(best_find, seconds_since(t));
        if (!grid) {
            std::printf("%s: no grid found\n", label);
            return;
        }
        // The clock starts afresh here, so the resampling time holds nothing of the detection or
        // the check after it.
        t = std::chrono::steady_clock::now();
        const cv::Mat out = resample_to_grid(spoilt.image, *grid, true);
        best_resample = std::min(best_resample, seconds_since(t));
    }
    std::printf("%s (%dx%d): detection %.1f ms, resampling with snapping %.1f ms\n", label,
                spoilt.image.cols, spoilt.image.rows, best_find * 1000, best_resample * 1000);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // IMREAD_COLOR turns grey pictures and those with transparency into three BGR channels,
        // the form the generated cases use.
        const cv::Mat img = cv::imread(argv[i], cv::IMREAD_COLOR);
        const auto grid = find_dot_grid(img);
        if (grid)
            std::printf("%s: grid %.2f x %.2f px, %d x %d dots, confidence %.2f\n", argv[i],
                        grid->x.pitch, grid->y.pitch, grid->x.dots, grid->y.dots, grid->confidence);
        else
            std::printf("%s: no dot grid\n", argv[i]);
    }
    // Pictures on the command line take the place of the generated cases and timings.
    if (argc > 1) return 0;
    cases();
    example();
    // 146 dots x 7 is 1022 pixels a side, about 991 after the resize to 97 %, so close to 1 MP.
    // Likewise 500 dots give 3395 pixels a side, about 11.5 MP.
    timing(146, 7, "1 MP");
    timing(500, 7, "12 MP");
    return 0;
}
