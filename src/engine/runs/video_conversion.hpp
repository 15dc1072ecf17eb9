// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "engine/filter/pixelate.hpp"
#include "engine/formats/file_io.hpp"

namespace tilvane {

// Whether the external ffmpeg program can be started and works.
bool check_ffmpeg();

// Set once at start-up from check_ffmpeg(). Only the clip palette's frame
// sample asks it; conversions run in this process.
inline std::atomic<bool> FFMPEG_AVAILABLE{false};

// Whether a video has a sound track, read from the file's streams. A file
// that cannot be read as a video has none.
bool has_sound_track(const std::filesystem::path& video_path);

// Switches OpenCV's OpenCL use on when a device is there; returns whether
// it did.
bool enable_opencl();

// Smallest side of an output video: H.264 in 4:2:0 (odd sides cut to even)
// takes 2 but not 1. Smaller sides are raised to this before encoding.
inline constexpr int MIN_VIDEO_SIDE = 2;

struct VideoParams {
    std::filesystem::path input_path;
    std::filesystem::path output_path;
    // keep_existing: a file at the output, also one made during the run,
    // is never replaced (the run then fails).
    WriteMode mode = WriteMode::replace_existing;
    // output_size also sets the frame size. With adaptive colours and no
    // palette, the run first chooses one palette for the whole clip from a
    // sample of its frames (see sample_video), so colours never flicker; a
    // stop request is honoured while it samples.
    FilterSettings filter;
    std::optional<double> max_duration = 10.0;  // seconds; no value: all of it
    // The source's first sound track, copied as it is at volume 1.0 when MP4
    // takes its codec, else re-encoded as AAC; the video ends with the
    // shorter of its pictures and its sound.
    bool include_audio = true;
    std::optional<int> output_fps;  // no value or 0: the source's rate
    double volume = 1.0;
    // Called with 0-100, never decreasing, from the pipeline's writing stage
    // (one call at a time, not on the caller's thread), then once with 100.
    std::function<void(int)> progress_callback;
    // The caller's own stop request, checked alongside the processor's
    // cancel(); never written by the run.
    const std::atomic<bool>* cancel = nullptr;
};

struct VideoRunResult {
    enum class Status { done, cancelled, failed };
    Status status = Status::failed;
    std::string error;  // why it failed, in plain English, for the user
    // With adaptive colours: the one palette chosen for the whole clip.
    std::shared_ptr<const Palette> palette;
    bool ok() const { return status == Status::done; }
};

// The one palette of a run with adaptive colours and no palette set (null
// otherwise, or when `stop` said so or nothing could be read): chosen from
// a sample of the frames to be converted, key frames through ffmpeg when
// FFMPEG_AVAILABLE (see sample_video). Blocks; `stop` is asked while it
// samples. process_video calls this before its run.
std::shared_ptr<const Palette> choose_clip_palette(const VideoParams& params,
                                                   const std::function<bool()>& stop);

// Frame selection of a run: which source frames, at which rate.
struct VideoPlan {
    double source_rate = 30.0;
    double output_rate = 30.0;
    double step = 1.0;
    long long frames_to_read = 0;  // upper bound on frames read
    // Frames at the source's rate within the maximum duration (LLONG_MAX:
    // no maximum); frames placed at or past it by their time are not read.
    long long within_duration = LLONG_MAX;
    long long planned = 0;  // selected frames expected; 0 when unknown
};
VideoPlan plan_video(double source_rate_property, long long frame_count,
                     std::optional<int> output_fps, std::optional<double> max_duration);

// Reads, samples, filters in parallel and writes an H.264 MP4 with the
// source's sound, all in this process (libavformat, libavcodec): decoding,
// the filter on oneTBB's workers and libx264's encoding overlap. Frames
// stream through a bounded pipeline, so memory does not grow with the
// length of the video.
struct VideoSource;

class VideoProcessor {
  public:
    VideoProcessor() = default;
    VideoProcessor(const VideoProcessor&) = delete;
    VideoProcessor& operator=(const VideoProcessor&) = delete;

    // Blocks until the output is complete, the run was cancelled or it
    // failed. One run at a time per processor. No working file is left
    // behind, and the output is replaced only by a complete video.
    VideoRunResult process_video(const VideoParams& params);
    // Safe from any thread. A request made before a run starts stops that
    // run at once; the request is cleared when a run ends.
    void cancel() { cancel_flag = true; }

    std::atomic<bool> is_processing{false};
    std::atomic<int> progress{0};
    std::atomic<bool> cancel_flag{false};

  private:
    struct Streamed {
        bool cancelled = false;
        long long written = 0;
    };
    Streamed stream_frames(const VideoParams& p, VideoSource& s);
    VideoRunResult run(const VideoParams& p);
    bool stop_requested(const VideoParams& p) const {
        return cancel_flag || (p.cancel && p.cancel->load());
    }
};

}  // namespace tilvane
