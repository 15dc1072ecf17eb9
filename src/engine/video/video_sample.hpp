// SPDX-License-Identifier: GPL-3.0-or-later
// A few frames that stand for a video, for choosing one palette for a whole
// clip.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace tilvane {

namespace av {
class VideoReader;
}

struct VideoSample {
    std::vector<cv::Mat> frames;  // 8-bit BGR of the asked size
    bool stopped = false;         // `stop` said so; frames may be missing
};

// How a sample is read: the key frames first (falling back to reading
// through when they are too few), or reading through at once.
enum class SampleWay { key_frames, read_through };

// Up to `count` frames spread over the first `seconds` of a video (all of
// it with no value), each upright and scaled to `size`. With key frames
// (which encoders place at scene changes and at regular intervals) only
// they are decoded, at least seconds / count apart, so the sample costs
// little beside a conversion; when they give fewer than two frames, or
// when asked, the stretch is read through and evenly spaced frames are
// kept. Reads `reader` from its start and leaves it rewound to its start
// (a run then reads its pictures from the same open file). Runs on the
// caller's thread; `stop` is asked between frames.
VideoSample sample_video(av::VideoReader& reader, std::optional<double> seconds, cv::Size size,
                         int count, SampleWay way, const std::function<bool()>& stop);

}  // namespace tilvane
