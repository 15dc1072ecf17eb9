// SPDX-License-Identifier: GPL-3.0-or-later
// A few frames that stand for a video, for choosing one palette for a whole
// clip. Toolkit-free.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace tilvane {

struct VideoSample {
    std::vector<cv::Mat> frames;  // 8-bit BGR of the asked size
    bool stopped = false;         // `stop` said so; frames may be missing
};

// Up to `count` frames spread over the first `seconds` of a video (all of
// it with no value), each scaled to `size`. With ffmpeg they are the key
// frames (which encoders place at scene changes and at regular intervals),
// read without decoding the frames between them, so the sample costs little
// beside a conversion; without ffmpeg, or when it gives nothing, OpenCV
// reads the stretch and keeps evenly spaced frames. Runs on the caller's
// thread; `stop` is asked while ffmpeg runs and between frames.
VideoSample sample_video(const std::filesystem::path& video, std::optional<double> seconds,
                         cv::Size size, int count, bool use_ffmpeg,
                         const std::function<bool()>& stop);

}  // namespace tilvane
