// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/file_io.hpp"
#include "engine/palette.hpp"

namespace tilvane {

// Frames of an animated GIF and their display times in seconds (each > 0).
struct GifFrames {
    std::vector<cv::Mat> frames;
    std::vector<double> durations;
};

class GifError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Decoded frames may not take more than this many bytes together.
inline constexpr std::uint64_t DEFAULT_GIF_MEMORY_BUDGET = std::uint64_t{2} << 30;

// Every frame composed over the logical screen by the earlier frames'
// disposal methods, as BGRA. Throws GifError for anything that is not a
// complete, readable GIF, or one whose frames would exceed the budget.
GifFrames decode_gif_frames(const std::filesystem::path& path,
                            std::uint64_t memory_budget = DEFAULT_GIF_MEMORY_BUDGET);
GifFrames decode_gif_frames(const std::vector<unsigned char>& bytes,
                            std::uint64_t memory_budget = DEFAULT_GIF_MEMORY_BUDGET);

// First frame as a still picture: BGRA when it has transparent pixels or
// leaves part of the screen uncovered, else BGR. No value if unreadable.
std::optional<cv::Mat> decode_gif_still(const std::vector<unsigned char>& bytes,
                                        std::int64_t max_pixels = std::int64_t{1} << 28);

// Number of frames, counting no further than `stop_after` (0: all). Frame
// data is skipped, not decoded. A damaged file gives the frames seen so far.
int count_gif_frames(const std::vector<unsigned char>& bytes, int stop_after = 0);

// Logical screen size and frame count, without decoding pixels.
struct GifInfo {
    cv::Size size;
    int frames = 0;
};
std::optional<GifInfo> gif_info(const std::vector<unsigned char>& bytes);

struct GifWriteOptions {
    // Off by default: error diffusion scatters noise over flat dots.
    bool dither = false;
    // The frames' colours: written as the global colour table (with one more
    // entry for transparency when a frame needs it), so frames drawn from it
    // keep their exact colours with no further quantisation.
    std::shared_ptr<const Palette> palette;
};

// Looping animated GIF (loop count 0, disposal "restore to background") of
// equally sized 8-bit BGR or BGRA frames; `durations_ms` holds one time per
// frame. Alpha below 128 becomes the transparent index. With a palette in
// the options, every frame whose opaque pixels are palette colours is
// written against the global table as it is; any other frame (and, with a
// full 256-colour palette, a frame that needs transparency) gets its own
// table of at most 256 colours, as every frame does without a palette.
// Times are rounded to centiseconds, never to 0. Throws GifError or
// cv::Exception on bad input.
std::vector<unsigned char> encode_animated_gif(const std::vector<cv::Mat>& frames,
                                               const std::vector<int>& durations_ms,
                                               const GifWriteOptions& options = {});

// Encodes and writes the file atomically; throws GifError on failure.
void write_animated_gif(const std::filesystem::path& path, const std::vector<cv::Mat>& frames,
                        const std::vector<int>& durations_ms, WriteMode mode,
                        const GifWriteOptions& options = {});

}  // namespace tilvane
