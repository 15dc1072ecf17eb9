// SPDX-License-Identifier: GPL-3.0-or-later
// The filter beside a plain copy (one read, one write) and beside the
// literal full-resolution steps. Run: build/bench/bench_pixelate
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "engine/pixelate.hpp"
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

#define SIZES ->Args({1920, 1080})->Args({4000, 3000})->Unit(benchmark::kMillisecond)

BENCHMARK(BM_Copy) SIZES;
BENCHMARK(BM_CopyReused) SIZES;
BENCHMARK_CAPTURE(run_filter, fast_default, false, NONE) SIZES;
BENCHMARK_CAPTURE(run_filter, literal_default, true, NONE) SIZES;
BENCHMARK_CAPTURE(run_filter, fast_adjusted, false, SOME) SIZES;
BENCHMARK_CAPTURE(run_filter, literal_adjusted, true, SOME) SIZES;

}  // namespace

BENCHMARK_MAIN();
