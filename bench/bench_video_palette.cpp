// SPDX-License-Identifier: GPL-3.0-or-later
// What one palette for a whole clip costs beside the run it serves: a 10 s
// 1080p30 video with sound converted with the command line's defaults (dot
// 3, 10 fps, 10 s) and 16 adaptive colours. Each run first chooses the
// palette, then converts with it; the counters give both times and the
// palette's share of the whole. Media are made once with ffmpeg in
// TILVANE_BENCH_MEDIA_DIR. Run: build/bench/bench_video_palette
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "engine/runs/video_conversion.hpp"
#include "support/run_process.hpp"

namespace fs = std::filesystem;
using namespace tilvane;

namespace {

// The static is set by the first call, which may have to make the clip; later calls just return
// the path. If making it throws, the static stays unset and the next call tries again.
const fs::path& clip() {
    static const fs::path path = [] {
        const fs::path dir = TILVANE_BENCH_MEDIA_DIR;
        fs::create_directories(dir);
        const fs::path out = dir / "palette_clip_1080p_12s.mp4";
        // A clip already there is used as it is, so a change to the ffmpeg arguments below takes
        // effect only with a new file name or an emptied directory.
        if (!fs::exists(out)) {
            // ffmpeg writes under a second name and the file is renamed only on success, so an
            // interrupted run never leaves half a clip under the final name. A leftover part file
            // is overwritten because of -y. Both names share a directory, which keeps the rename
            // within one file system.
            const fs::path part = dir / "palette_clip_1080p_12s.part.mp4";
            const auto r = testing::run_process("/usr/bin/ffmpeg",
                                                {"-v",
                                                 "error",
                                                 "-y",
                                                 "-f",
                                                 "lavfi",
                                                 "-i",
                                                 "testsrc2=size=1920x1080:rate=30:duration=12",
                                                 "-f",
                                                 "lavfi",
                                                 "-i",
                                                 "sine=frequency=440:sample_rate=44100:duration=12",
                                                 "-c:v",
                                                 "libx264",
                                                 "-preset",
                                                 "veryfast",
                                                 "-pix_fmt",
                                                 "yuv420p",
                                                 "-c:a",
                                                 "aac",
                                                 "-f",
                                                 "mp4",
                                                 part.string()});
            if (r.exit_code != 0) throw std::runtime_error("ffmpeg could not make the clip");
            fs::rename(part, out);
        }
        return out;
    }();
    return path;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_with_clip_palette(benchmark::State& state, bool key_frames) {
    const fs::path out = fs::temp_directory_path() / "tilvane_bench_palette_out.mp4";
    VideoRun p;
    // Called before the timed loop, so making the clip is not measured. The clip lasts 12 s,
    // longer than the 10 s converted, so the time limit ends the run rather than the end of the
    // file.
    p.input = clip();
    p.output = out;
    p.fps = 10;
    p.max_duration = 10.0;
    p.filter.adaptive_colors = 16;
    double palette_seconds = 0, run_seconds = 0;
    for (auto _ : state) {
        // The sample from the key frames, or reading through.
        const auto start = std::chrono::steady_clock::now();
        const auto palette = choose_clip_palette(
            p, [] { return false; }, key_frames ? SampleWay::key_frames : SampleWay::read_through);
        palette_seconds += seconds_since(start);
        if (!palette) state.SkipWithError("no palette");
        // The palette goes into a copy, so `p` stays without one and each iteration chooses its
        // palette from the same settings.
        VideoRun run = p;
        run.filter.palette = palette;
        const auto run_start = std::chrono::steady_clock::now();
        if (!convert_video(run, {}).ok()) state.SkipWithError("the run failed");
        run_seconds += seconds_since(run_start);
    }
    // The sums become means per iteration. The share needs no such division: 0.5 s for the palette
    // and 4.5 s for the run give 10 %.
    const double n = static_cast<double>(state.iterations());
    state.counters["palette_s"] = palette_seconds / n;
    state.counters["run_s"] = run_seconds / n;
    state.counters["palette_share_%"] = 100.0 * palette_seconds / (palette_seconds + run_seconds);
    // Both benchmarks write to this same name, one after the other. Removing a file that is not
    // there is no error, so this also holds after a failed run.
    fs::remove(out);
}

// One fixed iteration keeps the library from repeating a long conversion until it has enough time;
// three repetitions show the spread instead.
BENCHMARK_CAPTURE(run_with_clip_palette, key_frames, true)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(run_with_clip_palette, read_through, false)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // Initialize has to come first: it takes the library's own flags out of argv, so whatever is
    // left can be reported as unrecognised.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
