// SPDX-License-Identifier: GPL-3.0-or-later
// Animated GIF conversion that streams: frames are decoded, filtered in
// parallel and written one by one, so memory does not grow with the length
// of the GIF. Toolkit-free.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <opencv2/core.hpp>

#include "engine/filter/pixelate.hpp"
#include "engine/formats/animation/animation_output.hpp"
#include "engine/formats/file_io.hpp"
#include "engine/formats/gif/gif.hpp"
#include "engine/runs/run_control.hpp"

namespace tilvane {

// A frame on its way through a pipeline, with its display time.
struct TimedFrame {
    cv::Mat image;
    double duration_ms = 100;
};

// Runs `process_frame` with `filter` over the frames `read` gives (no value:
// the end) on oneTBB's workers, at most `in_flight` frames at once (0: two
// per core and two more), and hands the results to `write` in their order.
// `read` and `write` run one call at a time. Unless `filter.steady` is off,
// the colour step runs in frame order through one SteadyDots. Exceptions
// from any stage end
// the run and come out of this call. Once `control` asks to stop, the
// frames in flight are dropped unfiltered and unwritten (at 8K each is
// seconds of work) and nothing more is read; returns whether that
// happened.
bool filter_frames_in_order(const FilterSettings& filter,
                            const std::function<std::optional<TimedFrame>()>& read,
                            const std::function<void(TimedFrame&&)>& write,
                            const RunControl& control, size_t in_flight = 0);

// An animated GIF to convert into another animation.
struct GifConversionRun {
    std::filesystem::path input;
    std::filesystem::path output;  // written atomically
    AnimatedFormat format = AnimatedFormat::gif;
    WriteMode mode = WriteMode::keep_existing;
    // With adaptive colours and no palette, one palette for the whole GIF is
    // chosen from a sample of its frames (a first pass over the file).
    FilterSettings filter;
    // The memory the run may take. Fewer frames are kept in flight for big
    // frames; refused (too_large) when even one frame's work cannot fit.
    std::uint64_t memory_budget = DEFAULT_GIF_MEMORY_BUDGET;
    // Set: the frames go to the writer this opens instead of a file of
    // `format` at `output`. It is called once the frames are counted
    // (`frames` of `size` pixels each), before any is filtered, and may
    // refuse them by throwing RunError.
    std::function<std::unique_ptr<AnimatedWriter>(long long frames, cv::Size size)> open_writer;
};

// The memory a conversion of frames of `screen` into frames of `out` takes
// with `in_flight` frames at once: the reader holds three pictures of the
// screen, the writer about five of the result, and each frame in flight its
// source, its result and the filter's working copy. With a 1 x 1 result and
// one frame in flight it is the least any settings need: past the budget,
// the GIF cannot be converted at all.
std::uint64_t gif_conversion_memory(cv::Size screen, cv::Size out, std::uint64_t in_flight);

// Converts an animated GIF frame by frame into `run.format`: every frame
// keeps its display time, and a palette (given or adaptive) is a GIF's one
// colour table. The frames are the same whatever the format.
// Runs on the calling thread plus oneTBB's workers; progress comes from one
// thread at a time, not always the caller's. Nothing is left at the output
// path unless it is done.
RunOutcome convert_animated_gif(const GifConversionRun& run, const RunControl& control);

}  // namespace tilvane
