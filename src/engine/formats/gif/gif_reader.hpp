// SPDX-License-Identifier: GPL-3.0-or-later
// Reading GIFs: all frames at once, frame by frame, the first as a still,
// and the frame count and screen size without decoding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/formats/gif/gif.hpp"

namespace tilvane {

// Frames of an animated GIF and their display times in seconds (each > 0).
struct GifFrames {
    std::vector<cv::Mat> frames;
    std::vector<double> durations;
};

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
// The same read from the file's start, no further than the frames counted.
int count_gif_frames(const std::filesystem::path& path, int stop_after = 0);

// The logical screen's size from the file's header alone, before any
// picture memory is taken; no value when it is not a readable GIF.
std::optional<cv::Size> read_gif_screen_size(const std::filesystem::path& path);

// Logical screen size and frame count, without decoding pixels.
struct GifInfo {
    cv::Size size;
    int frames = 0;
};
std::optional<GifInfo> gif_info(const std::vector<unsigned char>& bytes);

// One composed frame of a GIF read frame by frame.
struct GifFrame {
    cv::Mat image;          // BGRA, the logical screen's size, owned by the caller
    double duration = 0.1;  // seconds, > 0
};

// Reads an animated GIF one composed frame at a time, holding only the
// canvas (and the picture under a "restore to previous" frame), so memory
// does not grow with the number of frames. Throws GifError for a file that
// cannot be opened or read, or whose screen is so large that one frame (with
// the canvas and the saved picture) needs more than `frame_budget` bytes.
// Not thread-safe: one thread at a time.
class GifStreamReader {
  public:
    explicit GifStreamReader(const std::filesystem::path& path,
                             std::uint64_t frame_budget = DEFAULT_GIF_MEMORY_BUDGET);
    // Reads from `bytes`, which must outlive the reader.
    explicit GifStreamReader(const std::vector<unsigned char>& bytes,
                             std::uint64_t frame_budget = DEFAULT_GIF_MEMORY_BUDGET);
    ~GifStreamReader();
    GifStreamReader(const GifStreamReader&) = delete;
    GifStreamReader& operator=(const GifStreamReader&) = delete;

    cv::Size screen_size() const;
    // The next frame composed over the earlier ones, or no value at the end.
    // Throws GifError on damaged data.
    std::optional<GifFrame> next_frame();
    // Passes over the next frame's data without decoding it; false at the end.
    bool skip_frame();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tilvane
