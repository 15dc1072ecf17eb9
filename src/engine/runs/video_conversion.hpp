// SPDX-License-Identifier: GPL-3.0-or-later
// A video converted into a pixel-art H.264 MP4 with its sound, in this process.
#pragma once

#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "engine/filter/grid_finder.hpp"
#include "engine/filter/pixelate.hpp"
#include "engine/formats/file_io.hpp"
#include "engine/runs/run_control.hpp"
#include "engine/video/video_sample.hpp"

namespace tilvane {

// Whether a video has a sound track, read from the file's streams. A file
// that cannot be read as a video has none.
bool has_sound_track(const std::filesystem::path& video_path);

// Switches OpenCV's OpenCL use on when a device is there; returns whether
// it did.
bool enable_opencl();

// Smallest side of an output video: H.264 in 4:2:0 (odd sides cut to even)
// takes 2 but not 1. Smaller sides are raised to this before encoding.
inline constexpr int MIN_VIDEO_SIDE = 2;

// What one video conversion makes of which file.
struct VideoRun {
    std::filesystem::path input;
    std::filesystem::path output;
    // keep_existing: a file at the output, also one made during the run,
    // is never replaced (the run then fails).
    WriteMode mode = WriteMode::replace_existing;
    // output_size also sets the frame size. With adaptive colours and no
    // palette, the run first chooses one palette for the whole clip from a
    // sample of its frames (see sample_video), so colours never flicker; a
    // stop request is honoured while it samples.
    FilterSettings filter;
    // Set: every picture is redrawn on this dot grid of the source as shown
    // (see redraw_on_grid), one for the whole clip, and the dot size is not
    // read.
    std::optional<DotGrid> grid;
    // Set: the output size is this percentage of the video's size as shown,
    // and `filter.output_size` is not used.
    std::optional<int> size_percent;
    std::optional<double> max_duration = 10.0;  // seconds; no value: all of it
    std::optional<int> fps;                     // no value or 0: the source's rate
    double volume = 1.0;
    // The source's first sound track, copied as it is at volume 1.0 when MP4
    // takes its codec, else re-encoded as AAC; the video ends with the
    // shorter of its pictures and its sound.
    bool include_audio = true;
};

// The one palette of a run with adaptive colours and no palette set (null
// otherwise, or when `stop` said so or nothing could be read): chosen from
// a sample of the frames to be converted (see sample_video), read through
// `reader`, which is left at its start. Blocks; `stop` is asked while it
// samples. convert_video calls this before its run.
std::shared_ptr<const Palette> choose_clip_palette(av::VideoReader& reader,
                                                   const FilterSettings& filter,
                                                   std::optional<double> max_duration,
                                                   const std::function<bool()>& stop,
                                                   SampleWay way = SampleWay::key_frames);
// The same for a run's source, opened for it.
std::shared_ptr<const Palette> choose_clip_palette(const VideoRun& run,
                                                   const std::function<bool()>& stop,
                                                   SampleWay way = SampleWay::key_frames);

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
// length of the video. The source is opened once, for the palette's
// sample, the pictures and the sound alike.
//
// Blocks until the output is complete, the run was stopped or it failed.
// Progress goes 0-100, never decreasing, from the pipeline's writing stage
// (not on the caller's thread), then once more 100 for the finished file.
// No working file is left behind, and the output is replaced only by a
// complete video. With adaptive colours and no palette the palette chosen
// for the clip is put in `chosen_palette` when given.
RunOutcome convert_video(const VideoRun& run, const RunControl& control,
                         std::shared_ptr<const Palette>* chosen_palette = nullptr);

}  // namespace tilvane
