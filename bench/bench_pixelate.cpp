// SPDX-License-Identifier: GPL-3.0-or-later
// The filter beside a plain copy (one read, one write) and beside the
// literal full-resolution steps, and palette runs beside the default
// filter. Run: build/bench/bench_pixelate
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/filter/color_lookup.hpp"
#include "engine/filter/color_reduction.hpp"
#include "engine/filter/dot_cells.hpp"
#include "engine/filter/pixelate.hpp"
#include "support/fixtures.hpp"
#include "support/reference_filter.hpp"

namespace {

const cv::Mat& photo(int w, int /*h*/) {
    static cv::Mat hd = tilvane::testing::photo_like(1920, 1080, 3);
    static cv::Mat big = tilvane::testing::photo_like(4000, 3000, 4);
    return w == 1920 ? hd : big;
}

struct Adjust {
    int b, c, s, h;
};
constexpr Adjust NONE{0, 0, 0, 0};
constexpr Adjust SOME{10, 10, 20, 15};

// The floor: one read and one write into a new picture, as the filter makes.
void BM_Copy(benchmark::State& state) {
    const cv::Mat& img = photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        cv::Mat out;
        img.copyTo(out);
        benchmark::DoNotOptimize(out.data);
    }
}

// The same copy into memory that is already mapped, for reference.
void BM_CopyReused(benchmark::State& state) {
    const cv::Mat& img = photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    cv::Mat out(img.size(), img.type());
    for (auto _ : state) {
        img.copyTo(out);
        benchmark::DoNotOptimize(out.data);
    }
}

void run_filter(benchmark::State& state, bool literal, Adjust a) {
    const cv::Mat& img = photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        cv::Mat out =
            literal
                ? tilvane::testing::pixelate_reference(img, 3, "color_standard", a.b, a.c, a.s, a.h)
                : tilvane::pixelate_image(img, 3, "color_standard", a.b, a.c, a.s, a.h);
        benchmark::DoNotOptimize(out.data);
    }
}

// Each way of choosing a dot's colour, default levels, at dot 3 and 8.
void run_dot_color(benchmark::State& state, tilvane::DotColor mode, int dot) {
    const cv::Mat& img = photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    tilvane::FilterSettings s;
    s.dot_size = dot;
    s.dot_color = mode;
    for (auto _ : state) {
        cv::Mat out = tilvane::pixelate_image(img, s);
        benchmark::DoNotOptimize(out.data);
    }
}

// The dot grid step alone: the cells' colours beside a linear resize that
// reads only the pixels nearest each cell's centre (the earlier point
// sample); the rest of the filter is the same either way.
void grid_only(benchmark::State& state, tilvane::DotColor mode, bool linear_resize) {
    const cv::Mat& img = photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        cv::Mat grid;
        if (linear_resize) {
            cv::resize(img, grid, {img.cols / 3, img.rows / 3}, 0, 0, cv::INTER_LINEAR);
        } else {
            grid = tilvane::cell_colors(img, 3, mode);
        }
        benchmark::DoNotOptimize(grid.data);
    }
}

tilvane::FilterSettings palette_settings(const char* palette, tilvane::Dither dither) {
    tilvane::FilterSettings s;
    s.dot_size = 3;
    s.palette = tilvane::find_builtin_palette(palette);
    s.dither = dither;
    return s;
}

// A palette run once its lookup is built and has met the picture's colours:
// every frame of a clip after the first, every picture after the first with
// the same palette. One run before the timing builds it.
void run_palette(benchmark::State& state, const char* palette, tilvane::Dither dither) {
    const cv::Mat& img = photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const auto s = palette_settings(palette, dither);
    tilvane::pixelate_image(img, s);
    for (auto _ : state) {
        cv::Mat out = tilvane::pixelate_image(img, s);
        benchmark::DoNotOptimize(out.data);
    }
}

// Channel levels with dithering, on the dot grid.
void run_levels(benchmark::State& state, tilvane::Dither dither) {
    const cv::Mat& img = photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    tilvane::FilterSettings s;
    s.dot_size = 3;
    s.color_level = "color_few";
    s.dither = dither;
    for (auto _ : state) {
        cv::Mat out = tilvane::pixelate_image(img, s);
        benchmark::DoNotOptimize(out.data);
    }
}

// The first picture with a palette: building the lookup and resolving the
// colours the picture's dots hold, on the dot grid alone, by the palette's
// own metric (CIEDE2000 for the palettes of many hues).
void first_palette_use(benchmark::State& state, const char* palette) {
    const cv::Mat& img = photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const auto s = palette_settings(palette, tilvane::Dither::none);
    const cv::Mat grid = tilvane::adjusted_dot_grid(img, s);
    for (auto _ : state) {
        cv::Mat cells = grid.clone();
        const tilvane::PaletteLookup lookup(s.palette->colors,
                                            tilvane::palette_metric(s.palette->colors));
        tilvane::reduce_to_palette(cells, lookup, tilvane::Dither::none);
        benchmark::DoNotOptimize(cells.data);
    }
}

// A still with adaptive colours: choosing the palette, building its lookup
// and mapping, as one conversion does.
void run_adaptive(benchmark::State& state, int colors) {
    const cv::Mat& img = photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    tilvane::FilterSettings s;
    s.adaptive_colors = colors;
    for (auto _ : state) {
        cv::Mat out = tilvane::pixelate_image(img, s);
        benchmark::DoNotOptimize(out.data);
    }
}

#define SIZES ->Args({1920, 1080})->Args({4000, 3000})->Unit(benchmark::kMillisecond)

BENCHMARK(BM_Copy) SIZES;
BENCHMARK(BM_CopyReused) SIZES;
BENCHMARK_CAPTURE(grid_only, linear_resize_3, tilvane::DotColor::sample, true) SIZES;
BENCHMARK_CAPTURE(grid_only, average_3, tilvane::DotColor::average, false) SIZES;
BENCHMARK_CAPTURE(grid_only, sample_3, tilvane::DotColor::sample, false) SIZES;
BENCHMARK_CAPTURE(run_dot_color, average_3, tilvane::DotColor::average, 3) SIZES;
BENCHMARK_CAPTURE(run_dot_color, crisp_3, tilvane::DotColor::crisp, 3) SIZES;
BENCHMARK_CAPTURE(run_dot_color, dominant_3, tilvane::DotColor::dominant, 3) SIZES;
BENCHMARK_CAPTURE(run_dot_color, sample_3, tilvane::DotColor::sample, 3) SIZES;
BENCHMARK_CAPTURE(run_dot_color, average_8, tilvane::DotColor::average, 8) SIZES;
BENCHMARK_CAPTURE(run_dot_color, crisp_8, tilvane::DotColor::crisp, 8) SIZES;
BENCHMARK_CAPTURE(run_dot_color, dominant_8, tilvane::DotColor::dominant, 8) SIZES;
BENCHMARK_CAPTURE(run_filter, fast_default, false, NONE) SIZES;
BENCHMARK_CAPTURE(run_filter, literal_default, true, NONE) SIZES;
BENCHMARK_CAPTURE(run_filter, fast_adjusted, false, SOME) SIZES;
BENCHMARK_CAPTURE(run_filter, literal_adjusted, true, SOME) SIZES;

using tilvane::Dither;
BENCHMARK_CAPTURE(run_palette, pico8_none, "pico-8", Dither::none) SIZES;
BENCHMARK_CAPTURE(run_palette, pico8_bayer8, "pico-8", Dither::bayer8) SIZES;
BENCHMARK_CAPTURE(run_palette, pico8_floyd_steinberg, "pico-8", Dither::floyd_steinberg) SIZES;
BENCHMARK_CAPTURE(run_palette, pico8_atkinson, "pico-8", Dither::atkinson) SIZES;
BENCHMARK_CAPTURE(run_palette, nes_none, "nes", Dither::none) SIZES;
BENCHMARK_CAPTURE(run_palette, nes_floyd_steinberg, "nes", Dither::floyd_steinberg) SIZES;
BENCHMARK_CAPTURE(run_palette, aap64_none, "aap-64", Dither::none) SIZES;
BENCHMARK_CAPTURE(run_palette, aap64_floyd_steinberg, "aap-64", Dither::floyd_steinberg) SIZES;
BENCHMARK_CAPTURE(run_palette, gameboy_bayer8, "gameboy", Dither::bayer8) SIZES;
BENCHMARK_CAPTURE(run_palette, gameboy_floyd_steinberg, "gameboy", Dither::floyd_steinberg) SIZES;
BENCHMARK_CAPTURE(run_levels, few_bayer8, Dither::bayer8) SIZES;
BENCHMARK_CAPTURE(run_levels, few_floyd_steinberg, Dither::floyd_steinberg) SIZES;
BENCHMARK_CAPTURE(first_palette_use, pico8, "pico-8") SIZES;
BENCHMARK_CAPTURE(first_palette_use, aap64, "aap-64") SIZES;
BENCHMARK_CAPTURE(first_palette_use, gameboy, "gameboy") SIZES;
BENCHMARK_CAPTURE(run_adaptive, colors16, 16) SIZES;
BENCHMARK_CAPTURE(run_adaptive, colors256, 256) SIZES;

}  // namespace

BENCHMARK_MAIN();
