// SPDX-License-Identifier: GPL-3.0-or-later
// Moving results written frame by frame, whatever the format: GIF, WebP, APNG.
#pragma once

#include <filesystem>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "engine/formats/file_io.hpp"

namespace tilvane {

// A writer's failure: bad frames, a full disk, a name that is taken.
class AnimationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class AnimatedFormat { gif, webp, apng };

// Takes the frames of one looping animation in their order and writes them
// into a temporary file beside the target, moved into place by `finish()`
// (never over a file with keep_existing, also one made meanwhile). Frames
// are 8-bit BGR or BGRA of one size, each with its display time in ms
// (above zero, need not be whole: times are kept as a running total, so no
// rounding error builds up). Destroyed unfinished, nothing is left behind.
// Throws AnimationError (or cv::Exception) on bad frames or a failed write.
class AnimatedWriter {
  public:
    virtual ~AnimatedWriter() = default;
    virtual void add_frame(const cv::Mat& frame, double duration_ms) = 0;
    virtual void finish() = 0;
};

// "GIF", "WebP" or "APNG", for messages.
const char* animated_format_name(AnimatedFormat format);

// For writers: throws AnimationError unless `frame` is 8-bit BGR or BGRA of
// the size of the frames before it (`size` empty: it sets it, up to
// `largest` on a side) and `duration_ms` is above zero and finite.
void check_animation_frame(const cv::Mat& frame, double duration_ms, cv::Size& size, int largest);

}  // namespace tilvane
