// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/video_processor.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#include <QCoreApplication>
#include <opencv2/core/ocl.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "engine/external.hpp"
#include "engine/media.hpp"
#include "engine/streaming_mux.hpp"
#include "engine/sync_annotations.hpp"
#include "engine/video_sample.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// Converts a video by reading its frames, filtering them in parallel and writing them in order to
// an H.264 or other MP4 file. process_video() guards a run and turns exceptions into a result,
// while run() settles the source, folder and palette and then streams the frames. With sound
// wanted and ffmpeg present, frames are piped into ffmpeg; if that fails, the source is opened
// again and a silent file is written through OpenCV. Both ways write to a working file that is
// renamed over the output at the end, so a failed or cancelled run leaves an existing output as it
// was.
void diagnostic(const std::string& prefix, const std::string& text) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << prefix << text << std::endl;
}

// Working files carry the "_converting_" prefix that start-up clears, and a
// per-run suffix so that runs into the same folder never share a file.
fs::path working_file(const fs::path& dir, const char* stem) {
    // Atomic, so concurrent calls in one process get different numbers, while the process id
    // separates two programs. The first file of process 4321 with stem "_converting_temp" is
    // "_converting_temp_4321_0.mp4".
    static std::atomic<unsigned> counter{0};
    const std::string name = std::string(stem) + "_" +
                             std::to_string(QCoreApplication::applicationPid()) + "_" +
                             std::to_string(counter++) + ".mp4";
    return dir / name;
}

// Reports nothing on failure, and a missing file is no error. Destructors call this, where an
// escaping exception would end the program.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// A path that cannot be examined counts as missing.
bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Replaces the output with `from` in one step; the reason when that fails.
std::string move_into_place(const fs::path& from, const fs::path& to) {
    // Both paths lie in the same folder, so this is a rename and not a copy between file systems.
    // On failure `from` stays where it was, for the caller's clean-up to remove.
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec ? "the video cannot be saved as " + to.string() + " (" + ec.message() + ")"
              : std::string();
}

// Why nothing can be written into `dir`, tried by creating `probe` there; an
// empty string when it can.
std::string folder_problem(const fs::path& dir, const fs::path& probe) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return "the output folder does not exist: " + dir.string();
    // The stream itself does not say why opening failed, so errno is cleared first and read
    // afterwards; a value left by an earlier call would give a false reason.
    errno = 0;
    // The temporary stream is closed at the end of this statement, before the probe is removed.
    // Opening truncates an existing file, so `probe` must be a name nobody else uses.
    const bool created = static_cast<bool>(std::ofstream(probe, std::ios::binary));
    // Saved before remove_quietly(), which may change errno.
    const int err = errno;
    remove_quietly(probe);
    if (created) return {};
    return "the output folder cannot be written: " + dir.string() +
           (err ? " (" + std::string(std::strerror(err)) + ")" : std::string());
}

}  // namespace

bool check_ffmpeg() {
    const auto r = run_program("ffmpeg", {"-version"}, 10000);
    return r.started && !r.timed_out && r.exit_code == 0;
}

// Gives an ffmpeg audio filter: 1.0 becomes the pass-through "anull", 0.5 becomes "volume=0.5" and
// 2.0 becomes "volume=2.0". to_chars() ignores the locale, so the decimal sign is a point even
// where the user's language writes a comma.
std::string volume_filter(double volume) {
    if (volume == 1.0) return "anull";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, volume);
    std::string text(buf, res.ptr);
    // A whole number such as "2" gets ".0" added. Text with a point or an exponent ("1e-05") is
    // left alone, and the "n" also catches "inf" and "nan".
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return "volume=" + text;
}

// Answers true when in doubt: if ffprobe fails or is too slow, the encoder is asked for the sound
// anyway, and should there be none, run() falls back to the silent way. A false answer would lose
// the sound without any error.
bool has_sound_track(const fs::path& video_path) {
    try {
        {
            // The inner block closes the capture before ffprobe is started on the same file.
            cv::VideoCapture cap(video_path.string(), cv::CAP_FFMPEG);
            if (!cap.isOpened()) return false;
            const double fps = cap.get(cv::CAP_PROP_FPS);
            // An unknown frame count (common for WebM) is no sign of silence.
            if (fps <= 0) return false;
        }
        // Prints one bare "audio" line for each sound stream and nothing for a silent file, so
        // searching for the word is enough.
        const auto r = run_program("ffprobe",
                                   {"-v", "quiet", "-select_streams", "a", "-show_entries",
                                    "stream=codec_type", "-of", "csv=p=0", video_path.string()},
                                   5000, nullptr, true);
        if (!r.started || r.timed_out || r.exit_code != 0) return true;
        return r.output.find("audio") != std::string::npos;
    } catch (const std::exception& e) {
        diagnostic("[Audio] check error: ", e.what());
        return true;
    }
}

bool enable_opencl() {
    try {
        if (!cv::ocl::haveOpenCL() || !cv::ocl::Device::getDefault().available()) return false;
        cv::ocl::setUseOpenCL(true);
        // Asks for the resulting state instead of assuming that the switch took effect.
        return cv::ocl::useOpenCL();
    } catch (const std::exception& e) {
        diagnostic("[GPU] Error: ", e.what());
        return false;
    }
}

// Works out which source frames are used. From 25 to 10 frames a second the step is 2.5, so frames
// 0, 3, 5, 8, 10 and so on are taken. A missing or zero `output_fps` keeps the source's rate, and
// an unknown source rate is taken as 30.
VideoPlan plan_video(double source_rate_property, long long frame_count,
                     std::optional<int> output_fps, std::optional<double> max_duration) {
    VideoPlan plan;
    plan.source_rate = source_rate_property > 0 ? source_rate_property : 30.0;
    plan.output_rate = output_fps && *output_fps != 0 ? *output_fps : plan.source_rate;
    plan.step = plan.output_rate < plan.source_rate ? plan.source_rate / plan.output_rate : 1.0;
    // The cast drops the fraction: 0.99 seconds at 25 frames a second is 24.75, so 24 frames are
    // read.
    const long long limit =
        max_duration ? static_cast<long long>(*max_duration * plan.source_rate) : LLONG_MAX;
    // An unknown frame count is read to the end of the stream.
    plan.frames_to_read = frame_count > 0 ? std::min(frame_count, limit) : limit;
    if (plan.frames_to_read != LLONG_MAX) {
        // The k-th selected frame is the first index at or past k * step.
        long long k = 0;
        // With step 2.5 and 10 frames to read, k = 0 to 3 give the indices 0, 3, 5 and 8, and k =
        // 4 gives 10, which is past the end, so 4 are planned. This must agree with the selection
        // in stream_frames(), or progress would be wrong.
        while (static_cast<long long>(std::ceil(static_cast<double>(k) * plan.step)) <
               plan.frames_to_read)
            ++k;
        plan.planned = k;
    }
    return plan;
}

// Marks the end of a pipeline stage for ThreadSanitizer (see sync_annotations).
struct StageEnd {
    const void* token;
    // As a destructor it covers each way out of a stage, and it runs after the stage's return
    // value has been built.
    ~StageEnd() { synced_before(token); }
};

// Good for one pass: stream_frames() moves the capture forward and releases it at the end, so a
// second pass needs a new open_source().
struct VideoSource {
    cv::VideoCapture cap;
    VideoPlan plan;
    cv::Size frame_size;    // of the result
    FilterSettings filter;  // the run's, sized to frame_size when a size is set
};

namespace {

// No value when the file cannot be opened. The filter comes from the parameters as they stand, so
// a palette chosen for the clip has to be set by the caller afterwards.
std::optional<VideoSource> open_source(const VideoParams& p) {
    VideoSource s;
    if (!s.cap.open(p.input_path.string(), cv::CAP_FFMPEG)) return std::nullopt;
    s.plan = plan_video(s.cap.get(cv::CAP_PROP_FPS),
                        static_cast<long long>(s.cap.get(cv::CAP_PROP_FRAME_COUNT)), p.output_fps,
                        p.max_duration);
    const cv::Size source(static_cast<int>(s.cap.get(cv::CAP_PROP_FRAME_WIDTH)),
                          static_cast<int>(s.cap.get(cv::CAP_PROP_FRAME_HEIGHT)));
    // 4:2:0 needs even sides, and encoders refuse the smallest sizes: the
    // filter gives even sides of at least MIN_VIDEO_SIDE.
    s.filter = p.filter;
    s.filter.even_sides = true;
    if (s.filter.output_size)
        s.filter.output_size = OutputSize{std::max(MIN_VIDEO_SIDE, s.filter.output_size->width),
                                          std::max(MIN_VIDEO_SIDE, s.filter.output_size->height)};
    // Worked out from the adjusted filter, so it must come after the changes above. The encoder,
    // the writer and the final resize all rely on this size.
    s.frame_size = output_frame_size(source, s.filter);
    return s;
}

// ffmpeg reading raw frames on its standard input and writing H.264 (with
// the source's first sound track when there is one) to `out`.
std::vector<std::string> encoder_args(const VideoParams& p, const VideoSource& s, bool with_sound,
                                      const fs::path& out) {
    // Without -y ffmpeg would ask before overwriting, and its standard input carries frames, not
    // answers.
    std::vector<std::string> args = {"-y"};
    const auto raw = StreamingMux::raw_input_args(s.frame_size, s.plan.output_rate);
    args.insert(args.end(), raw.begin(), raw.end());
    // The order of inputs matters: the raw frames are input 0 and the source file is input 1,
    // which the -map options below refer to.
    if (with_sound) args.insert(args.end(), {"-i", p.input_path.string()});
    // 4:2:0 as players expect; from BGR input x264 would pick 4:4:4.
    args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    // The explicit maps keep ffmpeg from picking the source's own pictures over the filtered ones.
    // -shortest ends the file with the frames, as when 10 seconds are converted from a source with
    // 60 seconds of sound.
    if (with_sound)
        args.insert(args.end(), {"-map", "0:v:0", "-map", "1:a:0", "-af", volume_filter(p.volume),
                                 "-shortest"});
    args.push_back(out.string());
    return args;
}

}  // namespace

// One palette for the whole clip, so that colours do not shift from frame to frame. Null when a
// palette is already given, when no adaptive colours are asked for, when the file cannot be
// opened, or when sampling was stopped; the caller has to ask `stop` again to tell these apart.
std::shared_ptr<const Palette> choose_clip_palette(const VideoParams& p,
                                                   const std::function<bool()>& stop) {
    if (p.filter.palette || p.filter.adaptive_colors <= 0) return nullptr;
    cv::Size source;
    // The stretch to sample: the part converted, as far as the video's
    // length (when known) goes, so that the sample spreads over all of it.
    std::optional<double> seconds = p.max_duration;
    {
        cv::VideoCapture cap(p.input_path.string(), cv::CAP_FFMPEG);
        if (!cap.isOpened()) return nullptr;
        source = {static_cast<int>(cap.get(cv::CAP_PROP_FRAME_WIDTH)),
                  static_cast<int>(cap.get(cv::CAP_PROP_FRAME_HEIGHT))};
        const double rate = cap.get(cv::CAP_PROP_FPS), count = cap.get(cv::CAP_PROP_FRAME_COUNT);
        // With 60 seconds asked for and 300 frames at 30 a second, the stretch becomes 10 seconds.
        // When the length is unknown, the asked duration stays, or no value for the whole video.
        if (rate > 0 && count > 0) seconds = std::min(seconds.value_or(count / rate), count / rate);
    }
    // The sample is read at twice the dot grid's size (at most SAMPLE_GRID
    // dots a side), so that a dot of 2 gives a grid like the run's.
    constexpr int SAMPLE_GRID = 480;
    // For 1920 x 1080 and a dot of 2 the grid is 960 x 540, shrunk by 0.5 to 480 x 270, and the
    // sample is read at 960 x 540. A dot of 4 gives 480 x 270 at once, with no shrinking.
    const int dot = std::max(2, p.filter.dot_size);
    cv::Size grid(std::max(1, source.width / dot), std::max(1, source.height / dot));
    const double shrink = std::min(1.0, double(SAMPLE_GRID) / std::max(grid.width, grid.height));
    grid = {std::max(1, static_cast<int>(grid.width * shrink)),
            std::max(1, static_cast<int>(grid.height * shrink))};
    const VideoSample sample =
        sample_video(p.input_path, seconds, grid * 2, static_cast<int>(CLIP_SAMPLE_FRAMES),
                     FFMPEG_AVAILABLE, stop);
    // Frames from a stopped sample may cover just the beginning, so no palette is made from them.
    if (sample.stopped) return nullptr;
    FilterSettings sampling = p.filter;
    // The sample is two pixels to a dot, whatever the run's dot size, and the run's output size
    // does not apply to these small pictures.
    sampling.dot_size = 2;
    sampling.output_size.reset();
    return with_clip_palette(sampling, sample.frames).palette;
}

VideoProcessor::Streamed VideoProcessor::stream_frames(
    const VideoParams& p, VideoSource& s, const std::function<void(const cv::Mat&)>& sink,
    bool report_progress) {
    // Read -> filter in parallel -> write in order, a few frames in flight.
    const int hw = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    // Plain variables are enough: `index`, `selected` and `next` belong to the reading stage and
    // `written` to the writing stage, each run by one thread at a time, and the totals are read
    // after the pipeline has ended.
    long long index = 0, selected = 0, written = 0;
    double next = 0.0;
    bool cancelled = false;
    int last_reported = -1;
    tbb::task_arena arena(hw);
    arena.execute([&] {
        tbb::parallel_pipeline(
            static_cast<size_t>(hw) * 2 + 2,
            tbb::make_filter<void, cv::Mat>(
                tbb::filter_mode::serial_in_order,
                [&](tbb::flow_control& fc) -> cv::Mat {
                    synced_after(&s);
                    const StageEnd stage_end{&s};
                    while (index < s.plan.frames_to_read) {
                        if (stop_requested(p)) {
                            cancelled = true;
                            break;
                        }
                        // Skipped frames are decoded but never converted.
                        const bool take = static_cast<double>(index) >= next;
                        cv::Mat frame;
                        // grab() moves on by one frame, and the costlier retrieve() is left to the
                        // frames taken. A failure of either ends the stream like its normal end;
                        // frames already read are still written.
                        if (!s.cap.grab()) break;
                        if (take && (!s.cap.retrieve(frame) || frame.empty())) break;
                        ++index;
                        if (take) {
                            ++selected;
                            // Multiplied afresh from the count instead of adding the step each
                            // time, so rounding errors do not pile up and the choice matches the
                            // one counted in plan_video().
                            next = static_cast<double>(selected) * s.plan.step;
                            return frame;
                        }
                    }
                    // Ends the input; the empty picture returned below is not passed on to the
                    // filter stage.
                    fc.stop();
                    return {};
                }) &
                tbb::make_filter<cv::Mat, cv::Mat>(
                    tbb::filter_mode::parallel,
                    [&](const cv::Mat& frame) {
                        synced_after(&s);
                        const StageEnd stage_end{&s};
                        const FrameJob job{frame.channels() == 3 ? frame : to_bgr8(frame),
                                           s.filter};
                        cv::Mat out = process_frame(job);
                        // The sink was opened for one fixed frame size, so a result of another
                        // size is brought to it here.
                        if (out.size() != s.frame_size)
                            cv::resize(out, out, s.frame_size, 0, 0, cv::INTER_AREA);
                        return out;
                    }) &
                tbb::make_filter<cv::Mat, void>(
                    tbb::filter_mode::serial_in_order, [&](const cv::Mat& out) {
                        synced_after(&s);
                        const StageEnd stage_end{&s};
                        // Called in source order and by one thread at a time, so the sink needs no
                        // lock, though the thread may differ between calls.
                        sink(out);
                        ++written;
                        if (report_progress && s.plan.planned > 0) {
                            const int value = static_cast<int>(
                                std::min<long long>(100, written * 100 / s.plan.planned));
                            // Reports just the changes of the whole percentage: with 400 planned,
                            // frames 148 to 151 all give 37 and cause one call. The callback runs
                            // on a pipeline thread.
                            if (value != last_reported) {
                                last_reported = value;
                                progress = value;
                                if (p.progress_callback) p.progress_callback(value);
                            }
                        }
                    }));
    });
    synced_after(&s);
    s.cap.release();
    return {cancelled, written};
}

VideoRunResult VideoProcessor::process_video(const VideoParams& p) {
    is_processing = true;
    progress = 0;
    // A request made before this point stops the run; none outlives it.
    struct RunEnd {
        VideoProcessor& self;
        ~RunEnd() {
            // The request is cleared before the run is shown as over. In the other order, a
            // request made for the next run could be wiped out here.
            self.cancel_flag = false;
            self.is_processing = false;
        }
    } run_end{*this};
    VideoRunResult result;
    try {
        // The specific exceptions are caught before std::exception, their common base, which would
        // otherwise take them first.
        result = run(p);
    } catch (const cv::Exception& e) {
        result.error = "the video could not be converted (" + e.err + ")";
    } catch (const std::bad_alloc&) {
        result.error = "there is not enough memory to convert the video";
    } catch (const std::exception& e) {
        result.error = std::string("the video could not be converted (") + e.what() + ")";
    }
    if (result.status == VideoRunResult::Status::failed) {
        if (result.error.empty()) result.error = "the video could not be converted";
        diagnostic("[Video] Processing error: ", result.error);
    }
    return result;
}

// Checks the input and the folder before the costly palette sampling and encoding, and asks for a
// stop between the long steps.
VideoRunResult VideoProcessor::run(const VideoParams& p) {
    using Status = VideoRunResult::Status;
    const VideoRunResult cancelled{Status::cancelled, {}};
    const auto failed = [](std::string why) {
        return VideoRunResult{Status::failed, std::move(why)};
    };
    if (stop_requested(p)) return cancelled;

    // A bare name such as "clip.mp4" has no parent path, so the current folder is used.
    const fs::path out_dir =
        p.output_path.parent_path().empty() ? fs::path(".") : p.output_path.parent_path();
    const fs::path temp = working_file(out_dir, "_converting_temp");
    const fs::path encoded = working_file(out_dir, "_converting_temp_audio");
    struct Cleanup {
        const fs::path &a, &b;
        // Runs on each return and on exceptions. After a successful rename the working name no
        // longer exists, so the finished output is not touched.
        ~Cleanup() {
            remove_quietly(a);
            remove_quietly(b);
        }
    } cleanup{temp, encoded};
    std::error_code ec;
    if (!fs::is_regular_file(p.input_path, ec))
        return failed("the video file does not exist: " + p.input_path.string());
    std::optional<VideoSource> source = open_source(p);
    if (!source) return failed("the video cannot be opened");
    if (std::string problem = folder_problem(out_dir, temp); !problem.empty())
        return failed(problem);
    std::shared_ptr<const Palette> palette = p.filter.palette;
    if (!palette && p.filter.adaptive_colors > 0) {
        palette = choose_clip_palette(p, [&] { return stop_requested(p); });
        // A null palette alone does not mean a stop: sampling may also have found no usable
        // source, and the run then goes on without a clip palette.
        if (stop_requested(p)) return cancelled;
    }
    source->filter.palette = palette;
    // Called after the output is in place, so the final 100 is also reported when fewer frames
    // arrived than planned. The callback may get 100 twice.
    const auto finished = [&] {
        progress = 100;
        if (p.progress_callback) p.progress_callback(100);
        return VideoRunResult{Status::done, {}, palette};
    };

    std::string encoder_error;
    if (p.include_audio && FFMPEG_AVAILABLE) {
        // The frames stream straight into ffmpeg, so H.264 encoding and the
        // sound mux overlap reading and filtering.
        const bool with_sound = has_sound_track(p.input_path);
        if (stop_requested(p)) return cancelled;
        StreamingMux mux("ffmpeg", encoder_args(p, *source, with_sound, encoded),
                         source->frame_size, [&] { return stop_requested(p); });
        const Streamed streamed = stream_frames(
            p, *source, [&](const cv::Mat& f) { mux.push(f); }, true);
        // Finished even after a cancelled stream, before the outcome is judged. A stop is checked
        // ahead of the outcome so that it is not reported as an encoder failure.
        const StreamingMux::Outcome outcome = mux.finish();
        if (streamed.cancelled || stop_requested(p)) return cancelled;
        if (streamed.written == 0) return failed("no frame could be read from the video");
        if (outcome.ok && file_exists(encoded)) {
            if (std::string err = move_into_place(encoded, p.output_path); !err.empty())
                return failed(err);
            return finished();
        }
        // A failed encoder may leave a partial file; never take it. The
        // silent video is made the plain way below.
        remove_quietly(encoded);
        encoder_error = outcome.error;
        diagnostic("[Audio] FFmpeg error: ", outcome.error);
        // The first pass used up the capture. The palette is set again, so the second pass keeps
        // the same colours without sampling anew.
        source = open_source(p);
        if (!source) return failed("the video cannot be opened again");
        source->filter.palette = palette;
    }

    cv::VideoWriter writer;
    // Tries the codes in turn and keeps the first that opens, since the encoders available differ
    // between OpenCV builds.
    for (const char* code : {"mp4v", "H264", "avc1"}) {
        const int fourcc = cv::VideoWriter::fourcc(code[0], code[1], code[2], code[3]);
        if (writer.open(temp.string(), fourcc, source->plan.output_rate, source->frame_size)) break;
        writer.release();
    }
    if (!writer.isOpened()) {
        std::string why = "no video writer could be opened for " +
                          std::to_string(source->frame_size.width) + " x " +
                          std::to_string(source->frame_size.height);
        if (!encoder_error.empty()) why += "; ffmpeg: " + encoder_error;
        return failed(why);
    }
    // When the ffmpeg attempt has already reported progress, this pass stays silent, so the shown
    // value does not jump back.
    const bool first_pass = progress == 0;
    const Streamed streamed = stream_frames(
        p, *source, [&](const cv::Mat& f) { writer.write(f); }, first_pass);
    // Closes the file, which completes it; its size is checked and it is renamed only after this.
    writer.release();
    if (streamed.cancelled) return cancelled;
    if (streamed.written == 0) return failed("no frame could be read from the video");
    std::error_code size_ec;
    // On an error file_size() returns the largest value and not 0, so the error code is tested as
    // well.
    if (fs::file_size(temp, size_ec) == 0 || size_ec)
        return failed("the video writer wrote nothing to " + out_dir.string());
    if (std::string err = move_into_place(temp, p.output_path); !err.empty()) return failed(err);
    return finished();
}

}  // namespace tilvane
