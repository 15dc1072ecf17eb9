// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/runs/video_conversion.hpp"

#include "engine/choices.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#include <unistd.h>
#include <opencv2/core/ocl.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/filter/steady_dots.hpp"
#include "engine/runs/grid_redraw.hpp"
#include "engine/runs/stage_failure.hpp"
#include "engine/sync_annotations.hpp"
#include "engine/video/av_util.hpp"
#include "engine/video/dot_planes.hpp"
#include "engine/video/mp4_writer.hpp"
#include "engine/video/video_reader.hpp"
#include "engine/video/video_sample.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

void diagnostic(const std::string& prefix, const std::string& text) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cerr << prefix << text << std::endl;
}

// Working files carry the "_converting_" prefix that start-up clears, and a
// per-run suffix so that runs into the same folder never share a file.
fs::path working_file(const fs::path& dir, const char* stem) {
    static std::atomic<unsigned> counter{0};
    const std::string name = std::string(stem) + "_" + std::to_string(getpid()) + "_" +
                             std::to_string(counter++) + ".mp4";
    return dir / name;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Puts `from` at the output in one step (never over a file there with
// keep_existing, also one made meanwhile); the reason when that fails.
std::string move_into_place(const fs::path& from, const fs::path& to, WriteMode mode) {
    const std::string err = place_file(from, to, mode);
    return err.empty() ? err : "the video cannot be saved as " + to.string() + " (" + err + ")";
}

// Why nothing can be written into `dir`, tried by creating `probe` there; an
// empty string when it can.
std::string folder_problem(const fs::path& dir, const fs::path& probe) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return "the output folder does not exist: " + dir.string();
    errno = 0;
    const bool created = static_cast<bool>(std::ofstream(probe, std::ios::binary));
    const int err = errno;
    remove_quietly(probe);
    if (created) return {};
    return "the output folder cannot be written: " + dir.string() +
           (err ? " (" + std::string(std::strerror(err)) + ")" : std::string());
}

}  // namespace

bool has_sound_track(const fs::path& video_path) {
    const av::InputPtr input = av::open_input(video_path);
    return input && av::first_stream(*input, AVMEDIA_TYPE_VIDEO) >= 0 &&
           av::first_stream(*input, AVMEDIA_TYPE_AUDIO) >= 0;
}

bool enable_opencl() {
    try {
        if (!cv::ocl::haveOpenCL() || !cv::ocl::Device::getDefault().available()) return false;
        cv::ocl::setUseOpenCL(true);
        return cv::ocl::useOpenCL();
    } catch (const std::exception& e) {
        diagnostic("[GPU] Error: ", e.what());
        return false;
    }
}

VideoPlan plan_video(double source_rate_property, long long frame_count,
                     std::optional<int> output_fps, std::optional<double> max_duration) {
    VideoPlan plan;
    plan.source_rate = source_rate_property > 0 ? source_rate_property : 30.0;
    plan.output_rate = output_fps && *output_fps != 0 ? *output_fps : plan.source_rate;
    plan.step = plan.output_rate < plan.source_rate ? plan.source_rate / plan.output_rate : 1.0;
    const long long limit =
        max_duration ? static_cast<long long>(*max_duration * plan.source_rate) : LLONG_MAX;
    plan.within_duration = limit;
    // An unknown frame count is read to the end of the stream.
    plan.frames_to_read = frame_count > 0 ? std::min(frame_count, limit) : limit;
    if (plan.frames_to_read != LLONG_MAX) {
        // The k-th selected frame is the first index at or past k * step, so
        // the count is the number of k with ceil(k * step) < frames_to_read:
        // found from its estimate, not by counting (a damaged header may
        // claim billions of frames).
        const auto selected = [&](long long k) {
            return std::ceil(static_cast<double>(k) * plan.step) <
                   static_cast<double>(plan.frames_to_read);
        };
        long long k = static_cast<long long>(
                          std::floor(static_cast<double>(plan.frames_to_read - 1) / plan.step)) +
                      1;
        while (k > 0 && !selected(k - 1)) --k;
        while (selected(k)) ++k;
        plan.planned = k;
    }
    return plan;
}

// Marks the end of a pipeline stage for ThreadSanitizer (see sync_annotations).
struct StageEnd {
    const void* token;
    ~StageEnd() { synced_before(token); }
};

struct VideoSource {
    std::unique_ptr<av::VideoReader> reader;
    av::Mp4Writer* writer = nullptr;  // the run's, while its frames stream
    VideoPlan plan;
    cv::Size frame_size;    // of the result
    FilterSettings filter;  // the run's, sized to frame_size when a size is set
    // With a found grid: the grid, and the filter of its true dots (see
    // true_dots_filter), which `filter` then only sizes.
    std::optional<DotGrid> grid;
    FilterSettings dots_filter;
};

namespace {

std::optional<VideoSource> open_source(const VideoRun& run) {
    VideoSource s;
    s.reader = av::VideoReader::open(run.input);
    if (!s.reader) return std::nullopt;
    s.plan = plan_video(s.reader->rate(), s.reader->frame_count(), run.fps, run.max_duration);
    // 4:2:0 needs even sides, and encoders refuse the smallest sizes: the
    // filter gives even sides of at least MIN_VIDEO_SIDE.
    s.filter = run.filter;
    if (run.size_percent)
        s.filter.output_size =
            percent_of(s.reader->size().width, s.reader->size().height, *run.size_percent);
    s.filter.even_sides = true;
    if (s.filter.output_size)
        s.filter.output_size = OutputSize{std::max(MIN_VIDEO_SIDE, s.filter.output_size->width),
                                          std::max(MIN_VIDEO_SIDE, s.filter.output_size->height)};
    s.frame_size = output_frame_size(s.reader->size(), s.filter);
    if (run.grid) {
        s.grid = run.grid;
        s.dots_filter = true_dots_filter(s.filter);
        // One pixel per true dot, or each dot as grid_scale pixels; else
        // the dots redrawn at the frame's size.
        if (s.filter.grid_scale > 0) {
            FilterSettings dots = s.filter;
            dots.dot_size = 1;
            s.frame_size = output_frame_size({run.grid->x.dots, run.grid->y.dots}, dots);
        } else {
            FilterSettings sized = s.filter;
            sized.grid_scale = 0;
            s.frame_size = output_frame_size(s.reader->size(), sized);
        }
        s.frame_size = {std::max(MIN_VIDEO_SIDE, s.frame_size.width),
                        std::max(MIN_VIDEO_SIDE, s.frame_size.height)};
    }
    return s;
}

}  // namespace

std::shared_ptr<const Palette> choose_clip_palette(av::VideoReader& reader,
                                                   const FilterSettings& filter,
                                                   std::optional<double> max_duration,
                                                   const std::function<bool()>& stop,
                                                   SampleWay way) {
    if (filter.palette || filter.adaptive_colors <= 0) return nullptr;
    const cv::Size source = reader.size();
    // The stretch to sample: the part converted, as far as the video's
    // length (when known) goes, so that the sample spreads over all of it.
    std::optional<double> seconds = max_duration;
    const double rate = reader.rate();
    const auto count = static_cast<double>(reader.frame_count());
    if (rate > 0 && count > 0) seconds = std::min(seconds.value_or(count / rate), count / rate);
    // The sample is read at twice the dot grid's size (at most SAMPLE_GRID
    // dots a side), so that a dot of 2 gives a grid like the run's.
    constexpr int SAMPLE_GRID = 480;
    const int dot = std::max(2, filter.dot_size);
    cv::Size grid(std::max(1, source.width / dot), std::max(1, source.height / dot));
    const double shrink = std::min(1.0, double(SAMPLE_GRID) / std::max(grid.width, grid.height));
    grid = {std::max(1, static_cast<int>(grid.width * shrink)),
            std::max(1, static_cast<int>(grid.height * shrink))};
    const VideoSample sample =
        sample_video(reader, seconds, grid * 2, static_cast<int>(CLIP_SAMPLE_FRAMES), way, stop);
    if (sample.stopped) return nullptr;
    FilterSettings sampling = filter;
    sampling.dot_size = 2;
    sampling.output_size.reset();
    return with_clip_palette(sampling, sample.frames).palette;
}

namespace {

// The one palette of a run on a found grid: chosen from the true dots of a
// sample of its pictures, as the run reads them.
std::shared_ptr<const Palette> choose_grid_palette(av::VideoReader& reader, const DotGrid& grid,
                                                   const FilterSettings& filter,
                                                   std::optional<double> max_duration,
                                                   const std::function<bool()>& stop) {
    if (filter.palette || filter.adaptive_colors <= 0) return nullptr;
    const VideoSample sample =
        sample_video(reader, max_duration, reader.size(), static_cast<int>(CLIP_SAMPLE_FRAMES),
                     SampleWay::key_frames, stop);
    if (sample.stopped) return nullptr;
    std::vector<cv::Mat> doubled;
    for (const cv::Mat& frame : sample.frames) doubled.push_back(doubled_true_dots(frame, grid));
    return with_clip_palette(true_dots_filter(filter), doubled).palette;
}

}  // namespace

std::shared_ptr<const Palette> choose_clip_palette(const VideoRun& run,
                                                   const std::function<bool()>& stop,
                                                   SampleWay way) {
    if (run.filter.palette || run.filter.adaptive_colors <= 0) return nullptr;
    const auto reader = av::VideoReader::open(run.input);
    if (!reader) return nullptr;
    if (run.grid)
        return choose_grid_palette(*reader, *run.grid, run.filter, run.max_duration, stop);
    return choose_clip_palette(*reader, run.filter, run.max_duration, stop, way);
}

namespace {

struct Streamed {
    bool cancelled = false;
    long long written = 0;
};

// Longest gap between two pictures that is filled by repeating the picture
// before it (a recorder's pause); a longer one is closed up.
constexpr double LONGEST_FILLED_GAP_SECONDS = 60.0;

Streamed stream_frames(const RunControl& control, VideoSource& s) {
    // Read -> filter in parallel -> encode in order, a few frames in flight.
    const int hw = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    long long index = -1, selected = 0, written = 0;
    double next = 0.0;
    std::optional<double> first_time;
    // Selected frames not yet handed on, each with the number of places it
    // takes (more than one after a gap), so a gap holds one frame, not one
    // per place.
    std::deque<std::pair<av::FramePtr, long long>> due;
    bool cancelled = false;
    // Set by the writing stage when the sound ended first; read by the
    // reading stage, which may run at the same time.
    std::atomic<bool> video_ended{false};
    int last_reported = -1;
    const int rotation = s.reader->rotation();
    tbb::enumerable_thread_specific<av::Scaler> scalers;
    // A frame between the stages: filtered whole, cut into its grid for the
    // steady colour step that runs in order, or (off a found grid) as its
    // dot picture, which goes to the encoder's planes without a full-size
    // BGR picture (its cells reduced in order when dots hold still).
    struct Gridded {
        cv::Mat done;
        GriddedFrame grid;
        DotPicture dots;
    };
    av::FramePool frame_pool;
    const bool steady = s.filter.steady != Steady::off;
    SteadyDots steady_dots(s.filter.steady);
    // Each picture's filter: on a found grid, its true dots one pixel each.
    const FilterSettings& filter = s.grid ? s.dots_filter : s.filter;
    const cv::Size source_size = s.reader->size();
    const auto on_found_grid = [&](const cv::Mat& dots) {
        if (s.filter.grid_scale <= 0) return dots_at_size(dots, *s.grid, source_size, s.frame_size);
        cv::Mat enlarged, out;
        const int n = s.filter.grid_scale;
        cv::resize(dots, enlarged, {}, n, n, cv::INTER_NEAREST);
        cv::copyMakeBorder(enlarged, out, 0, std::max(0, s.frame_size.height - enlarged.rows), 0,
                           std::max(0, s.frame_size.width - enlarged.cols), cv::BORDER_REPLICATE);
        return out;
    };
    StageFailure failure;
    // The next frame due in the output, repeated where the output's rate
    // gives it several places; stops the pipeline at the end.
    const auto next_due = [&](tbb::flow_control& fc) -> av::FramePtr {
        while (!video_ended) {
            if (!due.empty()) {
                auto& [frame, places] = due.front();
                if (--places > 0) return frame;
                av::FramePtr last = std::move(frame);
                due.pop_front();
                return last;
            }
            if (control.stop_requested()) {
                cancelled = true;
                break;
            }
            // Skipped frames are decoded but never converted.
            av::FramePtr frame = s.reader->next();
            if (!frame) break;
            // A frame's place counts source frames by its time, so
            // a source whose rate varies keeps its length: after a
            // gap the frame also takes the places the gap left
            // empty. At a steady rate this is the frame's number.
            // A gap longer than any pause a recorder makes is a
            // damaged or hostile time: the pictures after it
            // follow on as if it were not there.
            long long at = index + 1;
            if (const auto t = s.reader->time_of(*frame)) {
                if (!first_time) first_time = t;
                const double since = (*t - *first_time) * s.plan.source_rate;
                if (since - static_cast<double>(at) >
                    LONGEST_FILLED_GAP_SECONDS * s.plan.source_rate) {
                    *first_time += (since - static_cast<double>(at)) / s.plan.source_rate;
                } else {
                    at = std::max(at, std::llround(since));
                }
            }
            if (at >= s.plan.within_duration) break;
            index = at;
            long long places = 0;
            while (static_cast<double>(index) >= next) {
                ++places;
                ++selected;
                next = static_cast<double>(selected) * s.plan.step;
            }
            if (places > 0) due.emplace_back(std::move(frame), places);
        }
        fc.stop();
        return {};
    };
    tbb::task_arena arena(hw);
    arena.execute([&] {
        // Frames in flight: one per worker and two more keep both stages
        // and the encoder fed; more only held memory (1080p: -3 % peak).
        tbb::parallel_pipeline(
            static_cast<size_t>(hw) + 2,
            tbb::make_filter<void, av::FramePtr>(
                tbb::filter_mode::serial_in_order,
                [&](tbb::flow_control& fc) -> av::FramePtr {
                    synced_after(&s);
                    const StageEnd stage_end{&s};
                    if (failure.failed()) {
                        fc.stop();
                        return {};
                    }
                    return failure.run([&] { return next_due(fc); }, av::FramePtr());
                }) &
                tbb::make_filter<av::FramePtr, Gridded>(
                    tbb::filter_mode::parallel,
                    [&](const av::FramePtr& frame) {
                        synced_after(&s);
                        const StageEnd stage_end{&s};
                        // After a stop the frames in flight are dropped, not
                        // filtered and encoded: at 8K that is seconds of work.
                        if (!frame || control.stop_requested() || failure.failed())
                            return Gridded{};
                        return failure.run(
                            [&] {
                                av::Scaler& scaler = scalers.local();
                                cv::Mat picture = av::rotated(scaler.to_bgr(*frame), rotation);
                                if (s.grid) {
                                    const FrameJob job{doubled_true_dots(picture, *s.grid), filter};
                                    if (!steady) return Gridded{process_frame(job), {}, {}};
                                    return Gridded{{}, grid_frame(job), {}};
                                }
                                GriddedFrame g = grid_frame(FrameJob{picture, filter});
                                if (g.cells.empty())
                                    return Gridded{finish_frame(g, filter), {}, {}};
                                if (!steady) reduce_dot_grid(g.cells, filter);
                                return Gridded{{}, {}, dot_picture(std::move(g), filter)};
                            },
                            Gridded{});
                    }) &
                tbb::make_filter<Gridded, Gridded>(
                    tbb::filter_mode::serial_in_order,
                    [&](Gridded g) {
                        synced_after(&s);
                        const StageEnd stage_end{&s};
                        cv::Mat& cells = g.dots.cells.empty() ? g.grid.cells : g.dots.cells;
                        if (steady && !cells.empty() && !control.stop_requested() &&
                            !failure.failed())
                            failure.run([&] { steady_dots.reduce(cells, filter); });
                        return g;
                    }) &
                tbb::make_filter<Gridded, av::FramePtr>(
                    tbb::filter_mode::parallel,
                    [&](Gridded g) {
                        synced_after(&s);
                        const StageEnd stage_end{&s};
                        if (control.stop_requested() || failure.failed()) return av::FramePtr();
                        return failure.run(
                            [&] {
                                if (!g.dots.cells.empty()) {
                                    if (g.dots.size == s.frame_size && av::fits_dot_planes(g.dots))
                                        return av::dot_planes(g.dots, frame_pool);
                                    g.done = enlarge_dots(g.dots);
                                }
                                cv::Mat out = g.done;
                                if (out.empty() && !g.grid.source.empty())
                                    out = finish_frame(g.grid, filter);
                                if (out.empty()) return av::FramePtr();
                                if (s.grid) out = on_found_grid(out);
                                if (out.size() != s.frame_size)
                                    cv::resize(out, out, s.frame_size, 0, 0, cv::INTER_AREA);
                                return scalers.local().to_yuv420(out, frame_pool);
                            },
                            av::FramePtr());
                    }) &
                tbb::make_filter<av::FramePtr, void>(
                    tbb::filter_mode::serial_in_order, [&](const av::FramePtr& picture) {
                        synced_after(&s);
                        const StageEnd stage_end{&s};
                        if (video_ended || !picture || control.stop_requested() || failure.failed())
                            return;
                        bool wrote = false;
                        failure.run([&] { wrote = s.writer->write(*picture); });
                        if (!wrote) {
                            video_ended = true;
                            return;
                        }
                        ++written;
                        if (s.plan.planned > 0) {
                            const int value = static_cast<int>(
                                std::min<long long>(100, written * 100 / s.plan.planned));
                            if (value != last_reported) {
                                last_reported = value;
                                control.report(value);
                            }
                        }
                    }));
    });
    synced_after(&s);
    failure.rethrow();
    return {cancelled, written};
}

// Turns exceptions into a failed outcome; a stop request is never one.
RunOutcome run_conversion(const VideoRun& run, const RunControl& control,
                          std::shared_ptr<const Palette>& chosen) {
    const auto failed = [](FailureKind kind, std::string why) {
        return RunOutcome::failed(kind, std::move(why));
    };
    if (control.stop_requested()) return RunOutcome::cancelled();

    const fs::path out_dir =
        run.output.parent_path().empty() ? fs::path(".") : run.output.parent_path();
    const fs::path temp = working_file(out_dir, "_converting_temp");
    struct Cleanup {
        const fs::path& path;
        ~Cleanup() { remove_quietly(path); }
    } cleanup{temp};
    std::error_code ec;
    if (!fs::is_regular_file(run.input, ec))
        return failed(FailureKind::unreadable,
                      "the video file does not exist: " + run.input.string());
    std::optional<VideoSource> source = open_source(run);
    if (!source) return failed(FailureKind::unreadable, "the video cannot be opened");
    if (std::string problem = folder_problem(out_dir, temp); !problem.empty())
        return failed(FailureKind::write_failed, problem);
    av::VideoReader& reader = *source->reader;
    std::shared_ptr<const Palette> palette = run.filter.palette;
    if (!palette && run.filter.adaptive_colors > 0) {
        const auto stop = [&] { return control.stop_requested(); };
        palette = run.grid
                      ? choose_grid_palette(reader, *run.grid, run.filter, run.max_duration, stop)
                      : choose_clip_palette(reader, run.filter, run.max_duration, stop);
        if (control.stop_requested()) return RunOutcome::cancelled();
    }
    // The pictures (and the sound) are read from the start of the same open
    // file, which the palette's sample may have read on; opened anew only
    // when it cannot seek back.
    if (!reader.rewind()) {
        std::optional<VideoSource> again = open_source(run);
        if (!again) return failed(FailureKind::unreadable, "the video cannot be opened");
        source = std::move(again);
    }
    av::VideoReader& pictures = *source->reader;
    source->filter.palette = palette;
    source->dots_filter.palette = palette;
    const bool with_sound = run.include_audio && pictures.has_sound_stream();
    if (with_sound) pictures.keep_sound();

    {
        // Closed (and the working file with it) before the file is moved or
        // removed.
        av::Mp4Writer writer(source->frame_size, source->plan.output_rate);
        if (with_sound) {
            // A damaged sound track costs the sound, not the video.
            if (const std::string why =
                    writer.add_sound(pictures, run.volume, pictures.first_picture_time());
                !why.empty()) {
                pictures.drop_sound();
                control.warn("the sound of " + run.input.string() + " is left out: " + why);
            }
        }
        try {
            writer.open(temp);
        } catch (const av::Error& e) {
            // The working file is ours; the user knows the output's name.
            throw av::Error(naming_instead(e.what(), temp, run.output));
        }
        source->writer = &writer;
        const Streamed streamed = stream_frames(control, *source);
        if (streamed.cancelled || control.stop_requested()) return RunOutcome::cancelled();
        if (streamed.written == 0)
            return failed(FailureKind::no_frames, "no frame could be read from the video");
        writer.finish();
    }
    if (std::string err = move_into_place(temp, run.output, run.mode); !err.empty())
        return failed(FailureKind::write_failed, err);
    control.report(100);
    chosen = palette;
    return RunOutcome::done();
}

}  // namespace

RunOutcome convert_video(const VideoRun& run, const RunControl& control,
                         std::shared_ptr<const Palette>* chosen_palette) {
    RunOutcome outcome;
    std::shared_ptr<const Palette> chosen;
    try {
        outcome = run_conversion(run, control, chosen);
    } catch (const av::Error& e) {
        outcome = RunOutcome::failed(FailureKind::other, e.what());
    } catch (const cv::Exception& e) {
        outcome = RunOutcome::failed(FailureKind::other,
                                     "the video could not be converted (" + e.err + ")");
    } catch (const std::bad_alloc&) {
        outcome = RunOutcome::failed(FailureKind::too_large,
                                     "there is not enough memory to convert the video");
    } catch (const std::exception& e) {
        outcome = RunOutcome::failed(
            FailureKind::other, std::string("the video could not be converted (") + e.what() + ")");
    }
    if (outcome.status == RunOutcome::Status::failed && outcome.message.empty())
        outcome.message = "the video could not be converted";
    if (chosen_palette) *chosen_palette = outcome.ok() ? chosen : nullptr;
    return outcome;
}

}  // namespace tilvane
