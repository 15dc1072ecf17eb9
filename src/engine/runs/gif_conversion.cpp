// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/runs/gif_conversion.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include "engine/filter/steady_dots.hpp"
#include "engine/formats/gif/gif_reader.hpp"
#include "engine/runs/stage_failure.hpp"
#include "engine/sync_annotations.hpp"

namespace tilvane {

namespace {

// Converts an animated GIF by streaming it, so that memory is bounded by the frames in flight and
// not by the length of the clip. convert reads the input in up to three passes: one counts frames,
// one samples them when adaptive colours are wanted, and the last feeds filter_frames_in_order.
// That function runs a pipeline whose reading, steady reduction and writing keep frame order while
// the heavy filtering runs in parallel. A stop flag and a failure holder are shared by all its
// stages. Errors travel as exceptions until convert_animated_gif turns them into an outcome.
struct StageEnd {
    const void* token;
    // Runs at the end of a stage's scope on every way out, so the synced_after at the stage's
    // start always gets its partner on the same token.
    ~StageEnd() { synced_before(token); }
};

// A frame in flight; an empty image ends the run. With steady dots the
// frame is first cut into its grid (in parallel), then reduced in order,
// then enlarged (in parallel again); without, the middle stage only passes
// it on.
struct Token {
    TimedFrame frame;
    // Filled only with steady dots, and emptied again once the frame has been enlarged.
    GriddedFrame gridded;
};

}  // namespace

bool filter_frames_in_order(const FilterSettings& filter,
                            const std::function<std::optional<TimedFrame>()>& read,
                            const std::function<void(TimedFrame&&)>& write,
                            const RunControl& control, size_t in_flight) {
    // The thread count may be reported as 0 when unknown, so at least 2 is assumed. With 8 threads
    // the default is 18 frames in flight, and with an unknown count it is 6.
    const int hw = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    if (in_flight == 0) in_flight = static_cast<size_t>(hw) * 2 + 2;
    const int sync = 0;
    std::atomic<bool> stopped{false};
    StageFailure failure;
    // A stop is remembered, so later stages see it even if the control is not asked again. A
    // failure also halts the work but leaves `stopped` false, which keeps the two apart in the
    // result. Parallel stages call this at the same time, so the control's stop check must bear
    // that.
    const auto stop_now = [&] {
        if (control.stop_requested()) stopped = true;
        return stopped.load() || failure.failed();
    };
    const bool steady = filter.steady != Steady::off;
    // One object serves the whole clip, which is why the stage using it must be serial and in
    // order.
    SteadyDots steady_dots(filter.steady);
    // Runs one stage's work on a frame unless the run was stopped.
    const auto stage = [&](tbb::filter_mode mode, auto work) {
        return tbb::make_filter<Token, Token>(mode, [&, work](Token t) {
            synced_after(&sync);
            const StageEnd end{&sync};
            // After a stop or a failure the frames already in flight still pass through, but no
            // more work is done on them, so the pipeline drains quickly.
            if (!stop_now()) failure.run([&] { work(t); });
            return t;
        });
    };
    tbb::task_arena arena(hw);
    arena.execute([&] {
        tbb::parallel_pipeline(
            in_flight,
            tbb::make_filter<void, Token>(
                tbb::filter_mode::serial_in_order,
                [&](tbb::flow_control& fc) -> Token {
                    synced_after(&sync);
                    const StageEnd end{&sync};
                    auto frame =
                        stop_now() ? std::nullopt : failure.run(read, std::optional<TimedFrame>());
                    // The end of the input and a stop both arrive as no frame. The token returned
                    // after fc.stop() is dropped by the pipeline.
                    if (!frame) {
                        fc.stop();
                        return {};
                    }
                    return Token{std::move(*frame), {}};
                }) &
                stage(tbb::filter_mode::parallel,
                      [&](Token& t) {
                          if (!steady) {
                              // Without steady dots this is the whole filter, and the two stages
                              // that follow do nothing to the frame.
                              t.frame.image = process_frame(FrameJob{t.frame.image, filter});
                              return;
                          }
                          t.gridded = grid_frame(FrameJob{t.frame.image, filter});
                      }) &
                stage(tbb::filter_mode::serial_in_order,
                      [&](Token& t) {
                          if (steady && !t.gridded.cells.empty())
                              steady_dots.reduce(t.gridded.cells, filter);
                      }) &
                stage(tbb::filter_mode::parallel,
                      [&](Token& t) {
                          if (!steady) return;
                          t.frame.image = finish_frame(t.gridded, filter);
                          // The frame may still wait its turn at the writer, so the grid's memory
                          // is given back now.
                          t.gridded = {};
                      }) &
                tbb::make_filter<Token, void>(tbb::filter_mode::serial_in_order, [&](Token t) {
                    synced_after(&sync);
                    const StageEnd end{&sync};
                    // Frames finish out of order in the parallel stages. This serial stage
                    // restores the source order, and `write` is never entered twice at once.
                    if (!stop_now()) failure.run([&] { write(std::move(t.frame)); });
                }));
    });
    synced_after(&sync);
    // A failure is thrown before the stop is returned, so a run that met both reports the failure.
    failure.rethrow();
    return stopped;
}

std::uint64_t gif_conversion_memory(cv::Size screen, cv::Size out, std::uint64_t in_flight) {
    // Widened before multiplying, so large sides do not overflow an int. For a 100x100 screen and
    // 200x200 output, a frame takes 40,000 bytes in and 160,000 out: 920,000 fixed and 360,000
    // more for each frame in flight.
    const std::uint64_t in_bytes = std::uint64_t(screen.width) * std::uint64_t(screen.height) * 4;
    const std::uint64_t out_bytes = std::uint64_t(out.width) * std::uint64_t(out.height) * 4;
    return 3 * in_bytes + 5 * out_bytes + in_flight * (in_bytes + 2 * out_bytes);
}

namespace {

// How many frames may be in flight within the budget.
size_t frames_in_flight(cv::Size screen, const GifConversionRun& c) {
    const cv::Size out = output_frame_size(screen, c.filter);
    const std::uint64_t fixed = gif_conversion_memory(screen, out, 0);
    const std::uint64_t per_frame = gif_conversion_memory(screen, out, 1) - fixed;
    const size_t most =
        static_cast<size_t>(std::max(2u, std::thread::hardware_concurrency())) * 2 + 2;
    // At least one frame must fit. With 920,000 bytes fixed and 360,000 per frame, a budget of
    // 2,000,000 allows 3 frames, and one below 1,280,000 is refused. The result is thus never 0,
    // which filter_frames_in_order would take as a request for its default.
    if (fixed + per_frame > c.memory_budget)
        throw RunError(FailureKind::too_large,
                       "cannot convert " + c.input.string() +
                           ": GIF too large: converting frames of " + std::to_string(screen.width) +
                           "x" + std::to_string(screen.height) + " needs " +
                           std::to_string((fixed + per_frame) >> 20) + " MiB");
    return static_cast<size_t>(
        std::min<std::uint64_t>(most, (c.memory_budget - fixed) / per_frame));
}

// Reading errors are the input's; the writer's are the output's.
[[noreturn]] void unreadable(const GifConversionRun& c, const std::exception& e) {
    throw RunError(FailureKind::unreadable, "cannot convert " + c.input.string() + ": " + e.what());
}

RunOutcome convert(const GifConversionRun& c, const RunControl& control) {
    // Only rising values are passed on, so progress never runs backwards between passes. Starting
    // at -1 lets a first 0 through.
    auto report = [&, last = -1](int value) mutable {
        if (value > last) {
            last = value;
            control.report(value);
        }
    };
    const auto read = [&](auto&& step) {
        try {
            return step();
        } catch (const GifError& e) {
            unreadable(c, e);
        }
    };
    // Kept apart from `read` so that the kind of failure tells whether the input or the output was
    // at fault.
    const auto write = [&](auto&& step) {
        try {
            step();
        } catch (const AnimationError& e) {
            throw RunError(FailureKind::write_failed,
                           "cannot convert " + c.input.string() + ": " + e.what());
        }
    };
    // A first pass counts the frames (for progress and the palette sample)
    // without decoding them.
    int count = 0;
    size_t in_flight = 0;
    cv::Size screen_size;
    {
        // The screen size from the header first: a GIF too large is refused
        // before a reader takes memory for its screen.
        if (const auto screen = read([&] { return read_gif_screen_size(c.input); }))
            frames_in_flight(*screen, c);
        auto counter =
            read([&] { return std::make_unique<GifStreamReader>(c.input, c.memory_budget); });
        screen_size = counter->screen_size();
        // The earlier call was made only for its refusal. This one keeps the number, and is the
        // first check when the header gave no size.
        in_flight = frames_in_flight(screen_size, c);
        while (read([&] { return counter->skip_frame(); })) {
            if (control.stop_requested()) return RunOutcome::cancelled();
            ++count;
        }
    }
    if (count == 0)
        throw RunError(FailureKind::no_frames,
                       "cannot convert " + c.input.string() + ": GIF has no frames");
    std::unique_ptr<AnimatedWriter> writer;
    // A writer supplied by the caller is opened before the palette is chosen and learns only the
    // frame count and size. The built-in one waits until the palette is known.
    if (c.open_writer) writer = c.open_writer(count, output_frame_size(screen_size, c.filter));

    FilterSettings filter = c.filter;
    filter.adaptive_colors = std::min(filter.adaptive_colors, MAX_GIF_ADAPTIVE_COLORS);
    if (filter.adaptive_colors > 0 && !filter.palette) {
        const int wanted = static_cast<int>(std::min<size_t>(CLIP_SAMPLE_FRAMES, size_t(count)));
        std::vector<int> picks;
        // Spreads the picks evenly: 4 wanted of 10 frames gives 0, 2, 5 and 7. The product is
        // formed in long long so that long clips do not overflow.
        for (int i = 0; i < wanted; ++i)
            picks.push_back(static_cast<int>(static_cast<long long>(i) * count / wanted));
        std::vector<cv::Mat> sample;
        auto sampler =
            read([&] { return std::make_unique<GifStreamReader>(c.input, c.memory_budget); });
        for (int i = 0; i < count && sample.size() < picks.size(); ++i) {
            if (control.stop_requested()) return RunOutcome::cancelled();
            // The picks rise, so only the next open one needs comparing. The loop ends once the
            // sample is full, which keeps this index in range.
            const bool take = picks[sample.size()] == i;
            if (!take) {
                // Composition needs every frame drawn, so none is skipped.
                if (!read([&] { return sampler->next_frame(); })) break;
                continue;
            }
            auto frame = read([&] { return sampler->next_frame(); });
            if (!frame) break;
            sample.push_back(std::move(frame->image));
            // Sampling owns the first 10 percent: after frame index 4 of 10 it reports 5.
            report(static_cast<int>(10 * (i + 1) / count));
        }
        filter = with_clip_palette(filter, sample);
    }

    if (!writer)
        write([&] { writer = open_animated_writer(c.format, c.output, c.mode, filter.palette); });
    // A fresh reader starts again at the first frame, as the earlier ones have moved through the
    // file.
    auto reader = read([&] { return std::make_unique<GifStreamReader>(c.input, c.memory_budget); });
    int written = 0;
    const bool stopped = filter_frames_in_order(
        filter,
        [&]() -> std::optional<TimedFrame> {
            auto frame = read([&] { return reader->next_frame(); });
            if (!frame) return std::nullopt;
            // The reader gives seconds and the writer takes milliseconds, so 0.04 becomes 40.
            return TimedFrame{std::move(frame->image), frame->duration * 1000.0};
        },
        [&](TimedFrame&& f) {
            write([&] { writer->add_frame(f.image, f.duration_ms); });
            // A plain int is enough, because only the serial write stage changes it while the
            // pipeline runs. With 5 of 10 frames written, progress is 10 + 45 = 55.
            ++written;
            report(10 + static_cast<int>(90LL * written / std::max(count, 1)));
        },
        control, in_flight);
    // Leaves before finish(), so a stopped run never completes its output.
    if (stopped) return RunOutcome::cancelled();
    // The first pass counted frames without decoding them, so the last one can still end up with
    // none.
    if (written == 0)
        throw RunError(FailureKind::no_frames,
                       "cannot convert " + c.input.string() + ": GIF has no frames");
    // Finishing goes through `write` too, so an error at the very end is still a write failure,
    // and 100 is reported only after it succeeds.
    write([&] { writer->finish(); });
    report(100);
    return RunOutcome::done();
}

}  // namespace

RunOutcome convert_animated_gif(const GifConversionRun& run, const RunControl& control) {
    try {
        // As in outcome_of, the handlers run from the specific to the general. cv::Exception and
        // std::bad_alloc both derive from std::exception and would lose their own messages behind
        // it.
        return convert(run, control);
    } catch (const RunError& e) {
        return RunOutcome::failed(e.kind, e.what());
    } catch (const cv::Exception& e) {
        return RunOutcome::failed(FailureKind::other, "cannot convert " + run.input.string() +
                                                          ": a frame could not be converted (" +
                                                          e.err + ")");
    } catch (const std::bad_alloc&) {
        return RunOutcome::failed(FailureKind::too_large,
                                  "cannot convert " + run.input.string() +
                                      ": there is not enough memory to convert the GIF");
    } catch (const std::exception& e) {
        return RunOutcome::failed(FailureKind::other,
                                  "cannot convert " + run.input.string() + ": " + e.what());
    }
}

}  // namespace tilvane
