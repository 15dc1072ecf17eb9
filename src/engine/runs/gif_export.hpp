// SPDX-License-Identifier: GPL-3.0-or-later
// The start of a video as a looping animated GIF.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "engine/filter/pixelate.hpp"
#include "engine/formats/animation/animation_output.hpp"
#include "engine/formats/file_io.hpp"
#include "engine/runs/run_control.hpp"

namespace tilvane {

struct GifExportRun {
    std::filesystem::path input;
    std::filesystem::path output;
    AnimatedFormat format = AnimatedFormat::gif;
    // replace_existing: a file at the output is replaced; keep_existing: never
    // (also one made during the run: the export then fails).
    WriteMode mode = WriteMode::replace_existing;
    // Seconds (1-30 from the window and export-gif); 0: the whole video.
    double duration = 5;
    // Frames a second (10, 8 or 5 from the window and export-gif); 0: the
    // source's own rate.
    double fps = 10;
    // With adaptive colours and no palette, one palette is chosen from the
    // frames read, for the whole GIF.
    FilterSettings filter;
    // Set: the output size is this percentage of the video's size as shown.
    std::optional<int> size_percent;
    // Set: the frames go to the writer this opens instead of a file of
    // `format` at `output`. It is called once the video is opened, before
    // any frame is read, with the frames the plan takes (0 when the video
    // does not tell its length) of `size` pixels each, and may refuse them
    // by throwing RunError.
    std::function<std::unique_ptr<AnimatedWriter>(long long frames, cv::Size size)> open_writer;
};

// Reads the start of a video, takes frames at the chosen rate, filters them
// in parallel and writes a looping GIF (or `run.format`) frame by frame (memory does not grow
// with the length), each frame shown 1000 / fps ms: 64 frames at 8 fps last
// exactly 8 s. The source is opened once (with adaptive colours it is read
// twice through: for the palette, then for the GIF).
// Progress goes 0-100, never decreasing, on the exporting thread as frames
// are written (with adaptive colours, the first fifth while the frames for
// the palette are read). Fails with FailureKind::unreadable when the video
// cannot be opened, no_frames when it gives none, write_failed when the GIF
// cannot be saved; nothing is left at the output path then.
RunOutcome export_video_gif(const GifExportRun& run, const RunControl& control);

}  // namespace tilvane
