// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/formats/animation/animated_writer.hpp"

#include <cmath>
#include <string>

namespace tilvane {

// Names the formats for messages and holds the check a writer runs on a frame it is given, with
// the caller's `size` carrying the first frame's dimensions from call to call.
const char* animated_format_name(AnimatedFormat format) {
    switch (format) {
        case AnimatedFormat::webp:
            return "WebP";
        case AnimatedFormat::apng:
            return "APNG";
        case AnimatedFormat::gif:
            break;
    }
    return "GIF";
}

void check_animation_frame(const cv::Mat& frame, double duration_ms, cv::Size& size, int largest) {
    if (frame.empty() || frame.depth() != CV_8U || (frame.channels() != 3 && frame.channels() != 4))
        throw AnimationError("frames must be 8-bit BGR or BGRA");
    // Negated so that NaN, which fails every comparison, is refused along with zero and negatives;
    // infinity passes this comparison and needs the second test.
    if (!(duration_ms > 0) || !std::isfinite(duration_ms))
        throw AnimationError("a frame needs a time above zero");
    // `size` is set only after the other checks pass, so a refused first frame leaves it empty.
    if (size.empty()) {
        if (frame.cols > largest || frame.rows > largest)
            throw AnimationError("frames of " + std::to_string(frame.cols) + "x" +
                                 std::to_string(frame.rows) + " are too large for the format (" +
                                 std::to_string(largest) + " pixels a side at most)");
        size = frame.size();
    } else if (frame.size() != size) {
        throw AnimationError("all frames must have the same size");
    }
}

}  // namespace tilvane
