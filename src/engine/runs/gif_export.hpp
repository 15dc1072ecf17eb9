// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/filter/pixelate.hpp"
#include "engine/formats/file_io.hpp"

namespace tilvane {

struct GifExportParams {
    std::filesystem::path input_path;
    std::filesystem::path output_path;
    // replace_existing: a file at the output is replaced; keep_existing: never
    // (also one made during the run: the export then fails).
    WriteMode mode = WriteMode::replace_existing;
    int duration = 5;  // seconds, 1-30
    int fps = 10;      // 10, 8 or 5
    // With adaptive colours and no palette, one palette is chosen from the
    // frames read, for the whole GIF.
    FilterSettings filter;
    // Called with 0-100, never decreasing, on the exporting thread as frames
    // are written (with adaptive colours, the first fifth while the frames
    // for the palette are read).
    std::function<void(int)> progress_callback;
    const std::atomic<bool>* cancel = nullptr;
};

enum class GifExportResult { written, not_opened, no_frames, cancelled };

// A failed export; the message says in plain words what went wrong, for
// the user.
class GifExportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads the start of a video, takes frames at the chosen rate, filters them
// in parallel and writes a looping GIF frame by frame (memory does not grow
// with the length), each frame shown 1000 / fps ms: 64 frames at 8 fps last
// exactly 8 s.
// Throws GifExportError when reading, filtering or writing fails; nothing
// is left at the output path then.
GifExportResult export_video_gif(const GifExportParams& params);

}  // namespace tilvane
