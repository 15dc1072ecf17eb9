// SPDX-License-Identifier: GPL-3.0-or-later
// Animations read back by decoders other than the writers': libwebp's
// animation decoder for WebP, libavcodec's APNG decoder, the GIF reader.
#pragma once

#include <filesystem>
#include <vector>

#include <opencv2/core.hpp>

namespace tilvane::testing {

// Every frame as shown (BGRA, composed on the canvas) with its time in ms.
struct DecodedAnimation {
    std::vector<cv::Mat> frames;
    std::vector<int> durations_ms;
    int loop_count = -1;  // 0: forever; -1: the decoder does not say
};

// The same animation with each run of equal frames as one frame shown for
// their summed time: what a viewer shows at every moment, however a writer
// chose to split it (libwebp's encoder folds a repeated frame into the one
// before).
DecodedAnimation as_shown(const DecodedAnimation& animation);

// Throws std::runtime_error when the file cannot be decoded.
DecodedAnimation decode_webp_animation(const std::filesystem::path& path);
DecodedAnimation decode_apng(const std::filesystem::path& path);
DecodedAnimation decode_gif_animation(const std::filesystem::path& path);
// By the file's first bytes.
DecodedAnimation decode_animation(const std::filesystem::path& path);

}  // namespace tilvane::testing
